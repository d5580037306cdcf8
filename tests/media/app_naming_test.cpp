// Display names of apps from their app ids: the known-app table and the name cut from the id.
// Test thread.
#include "media/app_naming.h"

#include <gtest/gtest.h>

#include <string>

namespace carvox_test {
namespace {

// One id and the name it must give. The result holds one narrow character per UTF-16 unit, so an
// emoji stored as a surrogate pair comes out as two question marks.
struct NameCase {
  const char* name;
  std::u16string app_id;
  std::string expected;
};

// The rows pin the order of the rules. A table key found anywhere in the id, in either case, wins
// first: "Cooperative.exe" contains "opera" and gives Opera. Otherwise the text after the last
// backslash or bang is kept, then a final ".exe" is dropped if something stands before it, so
// "C:\a!b\Tune.exe" gives "Tune". An empty remainder becomes "media app". The NUL row passes its
// length, since a string built from the bare literal would end at the NUL.
const NameCase kNameCases[] = {
    {"SpotifyExe", u"Spotify.exe", "Spotify"},
    {"SpotifastInCapitals", u"C:\\APPS\\SPOTIFAST\\SPOTIFAST.EXE", "Spotifast"},
    {"SpotifastBeforeSpotify", u"spotify.spotifast!app", "Spotifast"},
    {"TableBeforeBangRule", u"Acme.ZuneMusic_1a2b!Player", "Media Player"},
    {"EdgeByPackageName", u"Microsoft.MicrosoftEdge.Stable_8wekyb3d8bbwe!App", "Edge"},
    {"KeyInsideLongerWord", u"Cooperative.exe", "Opera"},
    {"PathLosesFolderAndExe", u"C:\\Tools\\Player\\NiceTunes.EXE", "NiceTunes"},
    {"PackagedEntryName", u"Vendor.App_x1!Main", "Main"},
    {"LastOfBothSeparators", u"C:\\a!b\\Tune.exe", "Tune"},
    {"BareExeStays", u".exe", ".exe"},
    {"OneLetterBeforeExe", u"a.exe", "a"},
    {"ExeOnlyAtTheEnd", u"Tool.exe.bak", "Tool.exe.bak"},
    {"EmptyId", u"", "media app"},
    {"BackslashAlone", u"\\", "media app"},
    {"NothingAfterBang", u"Vendor.App!", "media app"},
    {"SixtyCharactersCutToForty",
     u"Vendor!ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz01234567",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"},
    {"NonAsciiUnitsBecomeQuestionMarks", u"Caf\u00e9Radio.exe", "Caf?Radio"},
    {"SurrogateHalvesEachBecomeOne", u"Beat\U0001F3B5.exe", "Beat??"},
    {"CutCountsUnits", std::u16string(45, u'\u00e9'), std::string(40, '?')},
    {"NulUnitIsForeign", std::u16string(u"ab\0cd", 5), "ab?cd"},
};

TEST(AppDisplayName, NamesKnownAppsAndCutsTheRest) {
  // EXPECT lets the loop go on after a mismatch, and the row's name tells which one failed.
  for (const NameCase& c : kNameCases)
    EXPECT_EQ(carvox::AppDisplayName(c.app_id), c.expected) << c.name;
}

// A Linux player names itself (its MPRIS Identity): that name stands in for the one cut from
// the id, but never for a table name, and obeys the same cut.
struct GivenNameCase {
  const char* name;
  std::u16string app_id;
  // Empty means the player gave none, so the id is cut as usual.
  std::u16string given_name;
  std::string expected;
};

const GivenNameCase kGivenNameCases[] = {
    {"UnknownAppTakesItsOwnName", u"chromium", u"Chromium", "Chromium"},
    {"LowerCaseIdGetsItsCapitals", u"audacious", u"Audacious", "Audacious"},
    {"TableNameWins", u"vlc", u"VLC media player", "VLC"},
    {"TableNameWinsForSpotify", u"spotify", u"Spotify Premium", "Spotify"},
    {"NoGivenNameCutsTheId", u"mpv", u"", "mpv"},
    {"GivenNameIsNotSplitAtBang", u"tool", u"Tunes!Pro", "Tunes!Pro"},
    {"GivenNameCutToForty", u"x", std::u16string(60, u'n'), std::string(40, 'n')},
    {"GivenNameNonAsciiBecomesQuestionMarks", u"x", u"Caf\u00e9", "Caf?"},
    {"GivenNameNulIsForeign", u"x", std::u16string(u"a\0b", 3), "a?b"},
};

TEST(AppDisplayName, AGivenNameStandsInForTheCutNameOnly) {
  for (const GivenNameCase& c : kGivenNameCases)
    EXPECT_EQ(carvox::AppDisplayName(c.app_id, c.given_name), c.expected) << c.name;
}

// "Vendor!" goes first, then the 300 units left are cut to 40.
TEST(AppDisplayName, CutNameFitsTheSnapshotField) {
  std::u16string id = u"Vendor!" + std::u16string(300, u'x');
  EXPECT_EQ(carvox::AppDisplayName(id).size(), 40u);
}

}  // namespace
}  // namespace carvox_test
