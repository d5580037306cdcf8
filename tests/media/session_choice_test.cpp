// Which session the worker controls: Player setting, the game's own sessions, playing media,
// the app last seen playing and the system's current session. Test thread.
#include "media/session_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_fixture.h"
#include "platform/system.h"
#include "shared/media_state.h"

namespace carvox_test {
namespace {

using carvox::ChooseSession;
using carvox::platform::PlatformError;

// Apps are opened in the order listed, so an index into a case's sessions is also the place in the
// manager's list.
struct Listed {
  std::u16string app_id;
  bool playing;
};

struct ChoiceCase {
  const char* name;
  std::vector<Listed> sessions;
  // With 0 an app of any name but the game's own sessions qualifies; 1 takes Spotify and refuses
  // Spotifast, 2 takes Spotifast, even when the id holds both names.
  int player_choice;
  // A lower-case key: "b.exe" picks the app listed as "B.exe". The empty string is a key too and
  // matches an app whose id is empty.
  std::u16string last_playing;
  int current;        // index into sessions, -1 for no current session
  // Since the call fails a single time, the failure hits the first session asked: with A and B
  // both playing, A then counts as not playing and B is chosen.
  const char* fault;  // a call that fails once, or null
  int expected;       // index into sessions, -1 for none
};

const ChoiceCase kChoiceCases[] = {
    {"PlayingSecondBeatsFirst", {{u"A.exe", false}, {u"B.exe", true}}, 0, u"", -1, nullptr, 1},
    {"FirstPlayingWins", {{u"A.exe", true}, {u"B.exe", true}}, 0, u"", -1, nullptr, 0},
    {"PlayingBeatsLastPlaying", {{u"A.exe", false}, {u"B.exe", true}}, 0, u"a.exe", -1, nullptr, 1},
    {"LastPlayingBeatsCurrent", {{u"A.exe", false}, {u"B.exe", false}}, 0, u"b.exe", 0, nullptr, 1},
    {"CurrentBeatsFirst", {{u"A.exe", false}, {u"B.exe", false}}, 0, u"", 1, nullptr, 1},
    {"GameCurrentFallsToFirst",
     {{u"Studio.VICTORY_x1!Game", true}, {u"A.exe", false}, {u"B.exe", false}},
     0,
     u"",
     0,
     nullptr,
     1},
    {"OnlyGameSessions",
     {{u"LARP.exe", true}, {u"Ravo_Duvirode!App", false}, {u"C:\\DarNer\\run.exe", false}},
     0,
     u"",
     -1,
     nullptr,
     -1},
    {"NoSessions", {}, 0, u"", -1, nullptr, -1},
    {"SpotifyDesktopIgnoresSpotifast", {{u"Spotifast.exe", true}}, 1, u"", -1, nullptr, -1},
    {"SpotifyDesktopOverPlayingBrowser",
     {{u"Chrome", true}, {u"Spotify.exe", false}},
     1,
     u"",
     -1,
     nullptr,
     1},
    {"SpotifastTakesKeyWithBothNames",
     {{u"Spotify.exe", false}, {u"Spotify.Spotifast!App", false}},
     2,
     u"",
     -1,
     nullptr,
     1},
    {"SpotifyDesktopRefusesKeyWithBothNames",
     {{u"Spotify.Spotifast!App", false}, {u"Spotify.exe", false}},
     1,
     u"",
     -1,
     nullptr,
     1},
    {"CapitalSpotifyIsSpotify",
     {{u"Chrome", false}, {u"SPOTIFY.EXE", false}},
     1,
     u"",
     -1,
     nullptr,
     1},
    {"CurrentOnlyForAnyApp",
     {{u"Spotify.exe", false}, {u"SpotifyBeta.exe", false}},
     1,
     u"",
     1,
     nullptr,
     0},
    {"EmptyIdIsPreviousForEmptyLast", {{u"Chrome", false}, {u"", false}}, 0, u"", -1, nullptr, 1},
    {"PlayingReadFailureIsNotPlaying",
     {{u"A.exe", true}, {u"B.exe", true}},
     0,
     u"",
     -1,
     "PlaybackInfo.PlaybackStatus",
     1},
    {"PlaybackInfoFailureIsNotPlaying",
     {{u"A.exe", true}, {u"B.exe", true}},
     0,
     u"",
     -1,
     "Session.GetPlaybackInfo",
     1},
    {"CurrentFailureFallsToFirst",
     {{u"A.exe", false}, {u"B.exe", false}},
     0,
     u"",
     1,
     "Manager.GetCurrentSession",
     0},
};

class ChooseSessionTest : public MediaTest {};

TEST_F(ChooseSessionTest, FollowsPlayerPlayingLastPlayingAndCurrent) {
  for (const ChoiceCase& c : kChoiceCases) {
    carvox::sim::ResetDesktop();
    // Ids that OpenApp returned, kept because SetCurrentSession takes an app id while the case
    // gives an index.
    std::vector<int> apps;
    for (const Listed& s : c.sessions) apps.push_back(OpenApp(s.app_id, s.playing));
    if (c.current >= 0) carvox::sim::SetCurrentSession(apps[c.current]);
    // The player setting and the last playing key are shared state, so each case writes both, zero
    // and empty included, and nothing carries over from the case before.
    carvox::player_choice.store(c.player_choice);
    carvox::SetLastPlayingApp(c.last_playing);
    auto manager = NewManager();
    // Injected once the manager exists, right before the choice, so that the single failure is
    // spent inside ChooseSession and not on the setup.
    if (c.fault != nullptr) carvox::sim::InjectFault(c.fault, {.times = 1});

    auto chosen = ChooseSession(*manager);

    if (c.expected < 0) {
      EXPECT_EQ(chosen, nullptr) << c.name;
    } else {
      // An assertion rather than an expectation, because chosen is dereferenced next; a null ends
      // the whole test and the remaining cases do not run.
      ASSERT_NE(chosen, nullptr) << c.name;
      // Ids are distinct within each case, so comparing them is enough to tell which index was
      // chosen.
      EXPECT_EQ(carvox::platform::ToUtf8(chosen->SourceAppUserModelId()),
                carvox::platform::ToUtf8(c.sessions[c.expected].app_id))
          << c.name;
    }
  }
}

// Unlike a failed playback or current-session read, which the table shows being absorbed, a
// failure to list the sessions or to read an id leaves ChooseSession as an exception.
TEST_F(ChooseSessionTest, ListingFailuresAreThrown) {
  for (const char* call : {"Manager.GetSessions", "SessionList.Size", "SessionList.GetAt",
                           "Session.SourceAppUserModelId"}) {
    carvox::sim::ResetDesktop();
    // One app must be listed, or the calls that fetch an entry and read its id would never be
    // reached.
    OpenApp(u"A.exe", true);
    auto manager = NewManager();
    carvox::sim::InjectFault(call, {});
    EXPECT_THROW(ChooseSession(*manager), PlatformError) << call;
  }
}

// The setting is read at each choice, not kept by the manager: the same manager yields Chrome
// under the default and null once 1 admits Spotify alone.
TEST_F(ChooseSessionTest, PlayerChangeTakesEffectAtNextChoice) {
  OpenApp(u"Chrome", true);
  auto manager = NewManager();
  EXPECT_NE(ChooseSession(*manager), nullptr);
  carvox::player_choice.store(1);
  EXPECT_EQ(ChooseSession(*manager), nullptr);
}

// A is listed first and plays, so one playback read settles the choice: B and C are not asked, and
// the current session is not fetched.
TEST_F(ChooseSessionTest, StopsAskingPlaybackOnceOneSessionPlays) {
  OpenApp(u"A.exe", true);
  OpenApp(u"B.exe", true);
  OpenApp(u"C.exe", false);
  auto manager = NewManager();
  carvox::sim::ClearCallCounts();
  ChooseSession(*manager);
  EXPECT_EQ(carvox::sim::CallCount("Session.GetPlaybackInfo"), 1);
  EXPECT_EQ(carvox::sim::CallCount("Manager.GetCurrentSession"), 0);
}

TEST_F(ChooseSessionTest, LastPlayingMatchesTheWholeKeyUpToItsBound) {
  // All units are equal, so the long keys below agree in their first kLastPlayingUnits units and
  // differ in length alone. A match therefore has to compare the full length too, even where the
  // units past the bound are not compared.
  const std::u16string long_key(carvox::kLastPlayingUnits + 500, u'a');
  struct Case {
    const char* name;
    std::u16string set, asked;
    bool matches;
  } cases[] = {
      {"the same key", u"spotify.exe", u"spotify.exe", true},
      {"a shorter key", u"spotify.exe", u"spotify.ex", false},
      {"a longer key", u"spotify.exe", u"spotify.exe2", false},
      {"one unit differs", u"spotify.exe", u"spotifY.exe", false},
      {"two empty keys", u"", u"", true},
      {"empty against a key", u"", u"a.exe", false},
      {"a key past the bound", long_key, long_key, true},
      {"the bound's prefix of it", long_key, long_key.substr(0, carvox::kLastPlayingUnits), false},
      {"one unit shorter", long_key, long_key.substr(1), false},
  };
  for (const Case& c : cases) {
    carvox::SetLastPlayingApp(c.set);
    EXPECT_EQ(carvox::IsLastPlayingApp(c.asked), c.matches) << c.name;
  }
  // The second key is shorter than the first, so units left over from "vlc.exe" must not count
  // once "mpv" is set.
  carvox::SetLastPlayingApp(u"vlc.exe");
  carvox::SetLastPlayingApp(u"mpv");
  EXPECT_FALSE(carvox::IsLastPlayingApp(u"vlc.exe")) << "a new key replaces the old";
  EXPECT_TRUE(carvox::IsLastPlayingApp(u"mpv"));
}

}  // namespace
}  // namespace carvox_test
