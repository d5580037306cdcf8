// The real test desktop itself: what the bridge tests take for granted about real players,
// read through the players' own tools (playerctl, busctl, pactl). The test's thread.
#include "support/real_desktop/real_desktop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

namespace carvox_test {
namespace {

using std::chrono::milliseconds;

TEST(RealDesktop, PlayerPublishesItsTagsCoverAndStream) {
  CARVOX_START_REAL_DESKTOP(desktop);
  std::string track = desktop->MakeTrack(
      {.title = "Night Road", .artist = "The Band", .album = "Lights", .seconds = 90});
  ASSERT_FALSE(track.empty()) << desktop->last_error();
  pid_t mpv = desktop->StartPlayer({track});
  ASSERT_GT(mpv, 0) << desktop->last_error();
  std::string name = desktop->PlayerName(mpv);
  ASSERT_EQ(name.rfind("mpv", 0), 0u) << name;

  auto meta = [&](const char* key) {
    return desktop->Run({"playerctl", "-p", name, "metadata", key}).out;
  };
  EXPECT_EQ(meta("xesam:title"), "Night Road\n");
  EXPECT_EQ(meta("xesam:artist"), "The Band\n");
  EXPECT_EQ(meta("xesam:album"), "Lights\n");
  EXPECT_EQ(meta("mpris:length"), "90000000\n");
  EXPECT_NE(meta("mpris:artUrl").find("cover.png"), std::string::npos);
  EXPECT_EQ(desktop->Status(name), "Paused");

  ASSERT_TRUE(RealDesktop::WaitFor([&] {
    for (const SinkInput& input : desktop->SinkInputs())
      if (input.pid == mpv) return true;
    return false;
  })) << "no sink input of the player";

  EXPECT_EQ(desktop->Run({"playerctl", "-p", name, "play"}).exit_code, 0);
  EXPECT_TRUE(RealDesktop::WaitFor([&] { return desktop->Status(name) == "Playing"; }));
  EXPECT_TRUE(RealDesktop::WaitFor([&] {
    for (const SinkInput& input : desktop->SinkInputs())
      if (input.pid == mpv && !input.corked) return true;
    return false;
  })) << "the playing player's stream stays corked";
}

TEST(RealDesktop, StopsWhatItStartedAndRemovesItsFolder) {
  CARVOX_START_REAL_DESKTOP(desktop);
  std::string track = desktop->MakeTrack({.seconds = 30, .cover = CoverKind::kJpeg});
  pid_t mpv = desktop->StartPlayer({track});
  ASSERT_GT(mpv, 0) << desktop->last_error();
  std::string dir = desktop->dir();
  pid_t bus = desktop->bus_pid(), sound = desktop->sound_server_pid();
  desktop.reset();
  // Reaped children: their pids no longer name them (a reused pid would be a stranger's).
  for (pid_t pid : {mpv, bus, sound}) EXPECT_NE(kill(pid, 0), 0) << pid;
  struct stat st;
  EXPECT_NE(stat(dir.c_str(), &st), 0) << dir;
}

}  // namespace
}  // namespace carvox_test
