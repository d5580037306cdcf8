// The controlled app's volume in the mixer: process keys, image keys and the walk over the
// default device's audio sessions. Test thread.
#include "media/mixer_volume.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <string>

#include "media_fixture.h"
#include "platform/audio_mixer.h"
#include "platform/system.h"

namespace carvox_test {
namespace {

using carvox::LookupMixerVolume;
using carvox::platform::ToUtf8;
namespace sim = carvox::sim;

struct KeyCase {
  const char* name;
  std::u16string input;
  std::u16string expected;
};

// ProcessKey works on the string alone, so plain TEST is enough. The rows pin the cut after the
// last backslash or exclamation mark, then the loss of a trailing .exe unless nothing would be
// left. Spotify names are the exception: "spotify" in the part before the mark beats the "app"
// after it, while "spotifast" counts only after the separator, so "spotifast.pkg!main" gives
// "main".
TEST(ProcessKey, ReducesAppIdsToProgramNames) {
  const KeyCase cases[] = {
      {"PathWithExe", u"c:\\apps\\foo.exe", u"foo"},
      {"PackagedId", u"vendor.package_x1!app", u"app"},
      {"OneLetterExe", u"x.exe", u"x"},
      {"BareExeStays", u".exe", u".exe"},
      {"NoSeparator", u"chrome", u"chrome"},
      {"SpotifastAfterSeparator", u"c:\\x\\myspotifastclient.exe", u"spotifast"},
      {"SpotifyOnlyBeforeBang", u"spotifyab.spotifymusic_zpdnekdrzrea0!app", u"spotify"},
      {"SpotifyInName", u"spotify.exe", u"spotify"},
      {"SpotifastOnlyBeforeBangIsSpotifyFree", u"spotifast.pkg!main", u"main"},
      {"Empty", u"", u""},
      {"TrailingSeparator", u"c:\\apps\\", u""},
  };
  for (const KeyCase& c : cases)
    EXPECT_EQ(ToUtf8(carvox::ProcessKey(c.input)), ToUtf8(c.expected)) << c.name;
}

class MixerTest : public MediaTest {};

// ImageKey lowers only ASCII letters here, so the capital É survives, and drops one .exe at most:
// Tool.exe.exe gives "tool.exe". It also lacks ProcessKey's Spotify shortcut. SpotifyHelper stays
// "spotifyhelper", and the lookup reaches such helpers through its prefix match instead.
TEST_F(MixerTest, ImageKeyIsLoweredProgramName) {
  const KeyCase cases[] = {
      {"ExeInCapitals", u"C:\\Program Files\\Foo\\Foo.EXE", u"foo"},
      {"OnlyOneExeDropped", u"C:\\x\\Tool.exe.exe", u"tool.exe"},
      {"BareExe", u"C:\\x\\.exe", u".exe"},
      {"NoFolder", u"Player.exe", u"player"},
      {"NonAsciiKept", u"C:\\x\\\u00c9cho.exe", u"\u00c9cho"},
      {"NoSpotifyRule", u"C:\\x\\SpotifyHelper.exe", u"spotifyhelper"},
  };
  uint32_t pid = 500;
  for (const KeyCase& c : cases) {
    // The increment comes first, so the cases use pids 501 to 506 and none reads a path registered
    // by an earlier one.
    sim::AddProcess(++pid, c.input);
    EXPECT_EQ(ToUtf8(carvox::ImageKey(pid)), ToUtf8(c.expected)) << c.name;
  }
}

TEST_F(MixerTest, ImageKeyOfUnreadableProcessIsEmpty) {
  EXPECT_TRUE(carvox::ImageKey(4242).empty());
  sim::AddProcess(4243, u"C:\\x\\a.exe");
  // Pid 4243 does exist, unlike 4242 above, so the empty key here comes from the failed path query
  // and not from a missing process.
  sim::InjectFault("System.QueryProcessImagePath", {});
  EXPECT_TRUE(carvox::ImageKey(4243).empty());
}

// Spotify with two processes, Firefox with two sessions in one process and one in another,
// the game, and the addon's own process under a name that would otherwise match.
struct MixerScene {
  // These are the handles AddAudioSession returns, for use with AudioLevel, not process ids.
  int spotify, spotify_helper, firefox_a, firefox_b, firefox_c, game, own, system_sounds;
};

// The order of the AddAudioSession calls matters: a lookup reports the first matching session it
// can read, so the tests expect 40 for Spotify and 25 for Firefox. The sessions that must stay
// untouched come first, at 0.9, a level no matching session starts with.
MixerScene BuildScene() {
  sim::AddProcess(10, u"C:\\Users\\p\\AppData\\Roaming\\Spotify\\Spotify.exe");
  sim::AddProcess(11, u"C:\\Users\\p\\AppData\\Roaming\\Spotify\\SpotifyWebHelper.exe");
  sim::AddProcess(20, u"C:\\Program Files\\Mozilla Firefox\\firefox.exe");
  sim::AddProcess(21, u"C:\\Program Files\\Mozilla Firefox\\firefox.exe");
  sim::AddProcess(30, u"D:\\Games\\Victory\\Victory.exe");
  const uint32_t own = carvox::platform::CurrentProcessId();
  sim::AddProcess(own, u"D:\\Games\\firefox.exe");
  MixerScene s;
  // Pid 0 has no AddProcess entry, so this session has no program name to match.
  s.system_sounds = sim::AddAudioSession(0, 0.9f);
  s.own = sim::AddAudioSession(own, 0.9f);
  s.game = sim::AddAudioSession(30, 0.9f);
  s.spotify = sim::AddAudioSession(10, 0.40f);
  s.spotify_helper = sim::AddAudioSession(11, 0.70f);
  s.firefox_a = sim::AddAudioSession(20, 0.25f);
  s.firefox_b = sim::AddAudioSession(20, 0.60f);
  s.firefox_c = sim::AddAudioSession(21, 0.80f);
  return s;
}

// The desktop's processes are made up: one that happens to carry the real pid of the program
// running the module is still an app, not the addon's own process.
TEST_F(MixerTest, AnAppWhoseIdIsTheRealPidIsStillAnApp) {
  const auto real_pid = static_cast<uint32_t>(getpid());
  // Were the two ids equal, the session below would count as the addon's own and the lookup would
  // fail for a reason this test is not about.
  ASSERT_NE(real_pid, carvox::platform::CurrentProcessId());
  sim::AddProcess(real_pid, u"C:\\Users\\p\\AppData\\Roaming\\Spotify\\Spotify.exe");
  sim::AddAudioSession(real_pid, 0.80f);
  // A request of -1 only reads; 0 to 100 sets the level first.
  EXPECT_EQ(LookupMixerVolume(u"spotify", -1), 80);
}

TEST_F(MixerTest, RequestSetsEveryMatchingSessionAndReadsBack) {
  MixerScene s = BuildScene();
  EXPECT_EQ(LookupMixerVolume(u"firefox", 55), 55);
  for (int session : {s.firefox_a, s.firefox_b, s.firefox_c})
    EXPECT_FLOAT_EQ(sim::AudioLevel(session), 0.55f) << session;
  EXPECT_FLOAT_EQ(sim::AudioLevel(s.own), 0.9f);
  EXPECT_FLOAT_EQ(sim::AudioLevel(s.system_sounds), 0.9f);
  EXPECT_FLOAT_EQ(sim::AudioLevel(s.spotify), 0.40f);
}

TEST_F(MixerTest, KeyMatchesByPrefixAndFirstReadBackWins) {
  MixerScene s = BuildScene();
  EXPECT_EQ(LookupMixerVolume(u"spotify", -1), 40);
  EXPECT_EQ(LookupMixerVolume(u"firefox", -1), 25);
  // Both Spotify sessions are set although the first one already supplies the answer, so the walk
  // must not stop at its first read-back.
  EXPECT_EQ(LookupMixerVolume(u"spotify", 10), 10);
  EXPECT_FLOAT_EQ(sim::AudioLevel(s.spotify_helper), 0.10f);
  // The match runs one way: the process name must begin with the key, and "firefox" does not begin
  // with "firefoxes".
  EXPECT_EQ(LookupMixerVolume(u"firefoxes", -1), -1);
}

// The key must begin the process name: a key found further inside a name is another program.
TEST_F(MixerTest, KeyInsideANameMatchesNothing) {
  MixerScene s = BuildScene();
  for (const char16_t* key : {u"fox", u"irefox", u"helper", u"webhelper", u"ify"}) {
    EXPECT_EQ(LookupMixerVolume(key, 5), -1) << ToUtf8(key);
    // No session in the scene starts at 0.05, so finding that level would mean the request of 5
    // was applied.
    for (int session : {s.firefox_a, s.firefox_b, s.firefox_c, s.spotify, s.spotify_helper})
      EXPECT_NE(sim::AudioLevel(session), 0.05f) << ToUtf8(key) << " set session " << session;
  }
}

// Every request reads back as itself, although most percentages are no exact float level
// (0.53f is a little under 0.53); a level set elsewhere reads as the nearest percent.
TEST_F(MixerTest, ReadBackRoundsToTheNearestPercent) {
  sim::AddProcess(20, u"C:\\x\\firefox.exe");
  int session = sim::AddAudioSession(20, 0.25f);
  for (int32_t request = 0; request <= 100; ++request)
    EXPECT_EQ(LookupMixerVolume(u"firefox", request), request) << "request " << request;
  // The rows tell rounding from truncation: cutting off the fraction would turn 0.536, 0.587 and
  // 0.996 into 53, 58 and 99.
  const std::pair<float, int32_t> levels[] = {
      {0.534f, 53}, {0.536f, 54}, {0.587f, 59}, {0.004f, 0}, {0.996f, 100}};
  for (const auto& [level, percent] : levels) {
    sim::SetAudioLevel(session, level);
    EXPECT_EQ(LookupMixerVolume(u"firefox", -1), percent) << "level " << level;
  }
}

TEST_F(MixerTest, GameAndOwnProcessAreNeverTouched) {
  MixerScene s = BuildScene();
  // The key equals the game's own program name, so the name match alone would let this request
  // through.
  EXPECT_EQ(LookupMixerVolume(u"victory", 5), -1);
  EXPECT_EQ(LookupMixerVolume(u"vic", 5), -1);
  EXPECT_FLOAT_EQ(sim::AudioLevel(s.game), 0.9f);
  // An empty string is a prefix of every name, so without a rule of its own this key would set all
  // the sessions.
  EXPECT_EQ(LookupMixerVolume(u"", 5), -1);
  EXPECT_FLOAT_EQ(sim::AudioLevel(s.own), 0.9f);
}

TEST_F(MixerTest, FailedStepSkipsOnlyThatSession) {
  // Each of these calls is made for one session at a time. With a single fault the first session
  // loses that step, and the second must still be set and supply the 30.
  const char* per_session[] = {"Mixer.GetSession",
                               "Mixer.QueryControl2",
                               "Mixer.GetProcessId",
                               "System.QueryProcessImagePath",
                               "Mixer.QuerySimpleAudioVolume",
                               "Mixer.GetMasterVolume"};
  for (const char* call : per_session) {
    sim::ResetDesktop();
    sim::AddProcess(20, u"C:\\x\\firefox.exe");
    sim::AddAudioSession(20, 0.25f);
    int second = sim::AddAudioSession(20, 0.60f);
    sim::InjectFault(call, {.times = 1});
    EXPECT_EQ(LookupMixerVolume(u"firefox", 30), 30) << call;
    EXPECT_FLOAT_EQ(sim::AudioLevel(second), 0.30f) << call;
  }
}

TEST_F(MixerTest, FailedSetStillReadsTheRealVolume) {
  MixerScene s = BuildScene();
  sim::InjectFault("Mixer.SetMasterVolume", {});
  // The result is the level read back, never an echo of the request: 40, not 90.
  EXPECT_EQ(LookupMixerVolume(u"spotify", 90), 40);
  EXPECT_FLOAT_EQ(sim::AudioLevel(s.spotify), 0.40f);
}

TEST_F(MixerTest, NoMixerGivesNoVolume) {
  // These calls come before any session is reached, so a failure in one ends the whole lookup with
  // -1 and leaves the levels as they were.
  const char* before_loop[] = {"Mixer.CreateDeviceEnumerator", "Mixer.GetDefaultRenderEndpoint",
                               "Mixer.ActivateSessionManager", "Mixer.GetSessionEnumerator",
                               "Mixer.GetCount"};
  for (const char* call : before_loop) {
    sim::ResetDesktop();
    MixerScene s = BuildScene();
    sim::InjectFault(call, {});
    EXPECT_EQ(LookupMixerVolume(u"spotify", 70), -1) << call;
    EXPECT_FLOAT_EQ(sim::AudioLevel(s.spotify), 0.40f) << call;
  }
  sim::ResetDesktop();
  BuildScene();
  sim::SetAudioDevicePresent(false);
  EXPECT_EQ(LookupMixerVolume(u"spotify", -1), -1);
}

TEST_F(MixerTest, NonsenseLevelIsNoReadBack) {
  sim::AddProcess(20, u"C:\\x\\firefox.exe");
  // NaN has no nearest percent, and converting it to an integer is undefined in C++, so this
  // session must give no answer. The next one, at 1.5, is capped to 100.
  sim::AddAudioSession(20, std::nanf(""));
  sim::AddAudioSession(20, 1.5f);
  EXPECT_EQ(LookupMixerVolume(u"firefox", -1), 100);
}

TEST_F(MixerTest, MixerVolumeLooksUpTheAppsProcessKey) {
  BuildScene();
  // The packaged id reduces to "spotify" and the path below to "firefox", which are then looked up
  // like the bare keys in the tests above.
  EXPECT_EQ(carvox::MixerVolume(u"spotifyab.spotifymusic_zpdnekdrzrea0!spotify", -1), 40);
  EXPECT_EQ(carvox::MixerVolume(u"c:\\program files\\mozilla firefox\\firefox.exe", 55), 55);
}

}  // namespace
}  // namespace carvox_test
