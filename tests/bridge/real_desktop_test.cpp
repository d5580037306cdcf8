// The real test desktop itself: what the bridge tests take for granted about real players,
// read through the players' own tools (playerctl, busctl, pactl). The test's thread.
#include "support/real_desktop/real_desktop.h"
#include "support/real_desktop/sound_setups.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

namespace carvox_test {
namespace {

using std::chrono::milliseconds;

// Runs both tests once for each entry of kSoundSetups, each time on a desktop of its own started
// with that entry's sound server. A test makes a track, starts a player on it with the entry's
// audio output argument, then compares what playerctl and the sink input list report with what was
// put in. Changes that pass through other processes are polled with WaitFor, since they show up
// some time after the command returns. The second test destroys the desktop and looks for
// leftovers.
class RealDesktopOn : public ::testing::TestWithParam<SoundSetup> {};
// The entry's name becomes the suffix of the test's name, so gtest needs it unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(SoundServers, RealDesktopOn, ::testing::ValuesIn(kSoundSetups),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RealDesktopOn, PlayerPublishesItsTagsCoverAndStream) {
  CARVOX_START_REAL_DESKTOP_WITH(desktop, {.sound_server = GetParam().server});
  EXPECT_EQ(desktop->sound_server(), GetParam().server);
  std::string track = desktop->MakeTrack(
      {.title = "Night Road", .artist = "The Band", .album = "Lights", .seconds = 90});
  ASSERT_FALSE(track.empty()) << desktop->last_error();
  pid_t mpv = desktop->StartPlayer({track}, {GetParam().AoArgument()});
  ASSERT_GT(mpv, 0) << desktop->last_error();
  std::string name = desktop->PlayerName(mpv);
  // Searching backwards from position 0 can match only there, so this is a prefix test: a name
  // with more after "mpv" passes too.
  ASSERT_EQ(name.rfind("mpv", 0), 0u) << name;

  auto meta = [&](const char* key) {
    return desktop->Run({"playerctl", "-p", name, "metadata", key}).out;
  };
  EXPECT_EQ(meta("xesam:title"), "Night Road\n");
  EXPECT_EQ(meta("xesam:artist"), "The Band\n");
  EXPECT_EQ(meta("xesam:album"), "Lights\n");
  // MPRIS gives lengths in microseconds: 90 s is 90000000. The newline is playerctl's own.
  EXPECT_EQ(meta("mpris:length"), "90000000\n");
  EXPECT_NE(meta("mpris:artUrl").find("cover.png"), std::string::npos);
  EXPECT_EQ(desktop->Status(name), "Paused");
  EXPECT_EQ(desktop->Title(name), "Night Road");

  // A native PipeWire stream names its process only in its client's record.
  const bool native = GetParam().Native();
  ASSERT_TRUE(RealDesktop::WaitFor([&] {
    // Both ways count: a native setup must have the pid from the client's record, any other must
    // not.
    for (const SinkInput& input : desktop->SinkInputs())
      if (input.pid == mpv && input.pid_from_client == native) return true;
    return false;
  })) << "no sink input of the player";

  // A level set in the mixer is the one listed.
  for (const SinkInput& input : desktop->SinkInputs())
    if (input.pid == mpv)
      desktop->Run({"pactl", "set-sink-input-volume", std::to_string(input.index), "35%"});
  EXPECT_TRUE(RealDesktop::WaitFor([&] {
    for (const SinkInput& input : desktop->SinkInputs())
      if (input.pid == mpv && input.volume_percent == 35) return true;
    return false;
  })) << "the player's sink input does not show the level set";

  EXPECT_EQ(desktop->Run({"playerctl", "-p", name, "play"}).exit_code, 0);
  EXPECT_TRUE(RealDesktop::WaitFor([&] { return desktop->Status(name) == "Playing"; }));
  // The status is only the player's word; an uncorked stream shows that the sound server has it
  // running too.
  EXPECT_TRUE(RealDesktop::WaitFor([&] {
    for (const SinkInput& input : desktop->SinkInputs())
      if (input.pid == mpv && !input.corked) return true;
    return false;
  })) << "the playing player's stream stays corked";
}

TEST_P(RealDesktopOn, StopsWhatItStartedAndRemovesItsFolder) {
  CARVOX_START_REAL_DESKTOP_WITH(desktop, {.sound_server = GetParam().server});
  std::string track = desktop->MakeTrack({.seconds = 30, .cover = CoverKind::kJpeg});
  pid_t mpv = desktop->StartPlayer({track}, {GetParam().AoArgument()});
  ASSERT_GT(mpv, 0) << desktop->last_error();
  std::string dir = desktop->dir();
  std::vector<pid_t> started = desktop->sound_server_pids();
  EXPECT_EQ(started.size(), GetParam().server == SoundServer::kPipeWire ? 3u : 1u);
  // A pid listed twice does no harm, as each is only probed.
  started.insert(started.end(), {mpv, desktop->bus_pid(), desktop->sound_server_pid()});
  // The folder and pids were copied above because the desktop is gone after this. Signal 0 sends
  // nothing but still succeeds on a zombie, so the loop below also fails for a child that ended
  // without being waited for.
  desktop.reset();
  // Reaped children: their pids no longer name them (a reused pid would be a stranger's).
  for (pid_t pid : started) EXPECT_NE(kill(pid, 0), 0) << pid;
  struct stat st;
  EXPECT_NE(stat(dir.c_str(), &st), 0) << dir;
}

}  // namespace
}  // namespace carvox_test
