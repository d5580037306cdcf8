// carvox-bridge as the player's zip ships it, run inside the Debian 11 root of
// scripts/bullseye-root (glibc 2.31 and that release's own libdbus-1 and libpulse, as in Steam's
// runtime for Proton), serving a real player of the test desktop whose bus and sound server
// reach the root through the desktop's folder, as the host's do in Steam's container. Skips
// until that root and that build exist (the package stage of scripts/windows-check makes both
// and runs these with CARVOX_OLD_SYSTEM=required). The test's thread.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "fake_module.h"
#include "support/real_desktop/real_desktop.h"

namespace carvox_test {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kBound(20000);

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The bridge under test: the one CARVOX_OLD_SYSTEM_BRIDGE names (the zip's), else the shipped
// build's place.
std::string OldSystemBridge() {
  std::string named = Env("CARVOX_OLD_SYSTEM_BRIDGE");
  return named.empty() ? std::string(CARVOX_SOURCE_DIR) + "/build/bullseye/carvox-bridge" : named;
}

std::string Folder(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return "";
  std::string full = resolved;
  return full.substr(0, full.rfind('/'));
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class OldSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    const std::string script = std::string(CARVOX_SOURCE_DIR) + "/scripts/bullseye-root";
    if (geteuid() != 0)
      missing = "the Debian 11 root needs root";
    else if (std::system((script + " --ready").c_str()) != 0)
      missing = "no Debian 11 root (scripts/bullseye-root --make)";
    else if (access(OldSystemBridge().c_str(), X_OK) != 0)
      missing = "no bridge built there (" + OldSystemBridge() +
                "; scripts/bullseye-root --build-bridge build/bullseye)";
    if (!missing.empty()) {
      if (Env("CARVOX_OLD_SYSTEM") == "required") FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    script_ = script;
    CARVOX_START_REAL_DESKTOP(desktop);
    desktop_ = std::move(desktop);
  }

  // The bridge inside the root, with the desktop's folder (its bus and sound sockets) and the
  // bridge's own mounted at their paths; it has the spawned pid (the script execs into it).
  void Connect() {
    ASSERT_TRUE(module_.listening());
    std::vector<std::pair<std::string, std::string>> env = module_.Environment();
    env.emplace_back("CARVOX_BRIDGE_STDERR", "1");
    const std::string bridge = OldSystemBridge();
    bridge_ = desktop_->Spawn(
        {script_, "--bind", desktop_->dir(), "--bind", Folder(bridge), "--", bridge}, "bridge.log",
        env);
    ASSERT_GT(bridge_, 0);
    ASSERT_TRUE(module_.Accept(kBound)) << "the bridge did not connect: " << Log();
    std::optional<channel::Message> hello = module_.Read(kBound);
    ASSERT_TRUE(hello && std::holds_alternative<channel::Hello>(*hello)) << Log();
    EXPECT_EQ(std::get<channel::Hello>(*hello).token, module_.token());
    module_.Send(channel::Welcome{channel::kProtocolVersion, 0});
  }

  std::string Log() { return ReadAll(desktop_->dir() + "/bridge.log"); }

  std::string script_;
  std::unique_ptr<RealDesktop> desktop_;
  FakeModule module_;
  pid_t bridge_ = 0;
};

TEST_F(OldSystem, TheShippedBridgeServesAPlayerWithTheRootsOwnLibraries) {
  std::string track = desktop_->MakeTrack(
      {.title = "Bullseye Road", .artist = "Old Band", .album = "Eleven", .seconds = 120});
  ASSERT_FALSE(track.empty()) << desktop_->last_error();
  pid_t mpv = desktop_->StartPlayer({track});
  ASSERT_GT(mpv, 0) << desktop_->last_error();
  const std::string name = desktop_->PlayerName(mpv);
  Connect();
  if (HasFatalFailure()) return;

  // The title, and the player's stream matched in the mixer through the root's libpulse.
  ASSERT_TRUE(module_.WaitState([&](const channel::State& s) {
    const channel::Player* p = PlayerTitled(s, "Bullseye Road");
    return p && (p->flags & channel::kPlayerHasMixer) && (s.flags & channel::kDesktopHasBus);
  })) << "no player with its stream: "
      << Log();
  const channel::Player player = *PlayerTitled(module_.state(), "Bullseye Road");
  EXPECT_EQ(player.artist, "Old Band");
  EXPECT_EQ(player.pid, static_cast<uint32_t>(mpv));
  EXPECT_EQ(player.status, channel::PlayerStatus::kPaused);

  // It is the root's system that serves: the bridge's root is the Debian 11 one, and the
  // libraries it has mapped are that root's files.
  char root[PATH_MAX] = {};
  ssize_t length =
      readlink(("/proc/" + std::to_string(bridge_) + "/root").c_str(), root, sizeof root - 1);
  ASSERT_GT(length, 0);
  const std::string root_dir = std::string(root, static_cast<size_t>(length));
  EXPECT_NE(root_dir, "/");
  std::string maps = ReadAll("/proc/" + std::to_string(bridge_) + "/maps");
  for (const char* library : {"/libdbus-1.so.3", "/libpulse.so.0", "/libc-2.31.so"}) {
    size_t at = maps.find(library);
    ASSERT_NE(at, std::string::npos) << library << " is not mapped";
    size_t line = maps.rfind('\n', at) + 1;
    EXPECT_NE(maps.find(root_dir + "/", line), std::string::npos) << library;
    EXPECT_LT(maps.find(root_dir + "/", line), at) << library << " is not the root's";
  }

  // Play and pause reach the player, and its state comes back.
  for (auto [kind, want, status] :
       {std::tuple{channel::RequestKind::kPlay, channel::PlayerStatus::kPlaying, "Playing"},
        std::tuple{channel::RequestKind::kPause, channel::PlayerStatus::kPaused, "Paused"}}) {
    channel::Request request;
    request.kind = kind;
    request.player = player.id;
    std::optional<channel::Reply> reply = module_.Call(request);
    ASSERT_TRUE(reply) << Log();
    EXPECT_EQ(reply->code, channel::kReplyDone);
    EXPECT_TRUE(reply->accepted);
    EXPECT_TRUE(RealDesktop::WaitFor([&] { return desktop_->Status(name) == status; })) << status;
    EXPECT_TRUE(module_.WaitState([&](const channel::State& s) {
      const channel::Player* p = PlayerTitled(s, "Bullseye Road");
      return p && p->status == want;
    })) << status;
  }

  // It ends with the module, as with the game.
  module_.Close();
  EXPECT_TRUE(desktop_->WaitForExit(bridge_, kBound)) << Log();
}

// The player's own look, --check, works there too: it lists the player, its cover and its stream.
TEST_F(OldSystem, TheShippedBridgesCheckListsThePlayer) {
  std::string track = desktop_->MakeTrack({.title = "Check Road", .seconds = 60});
  ASSERT_FALSE(track.empty()) << desktop_->last_error();
  pid_t mpv = desktop_->StartPlayer({track});
  ASSERT_GT(mpv, 0) << desktop_->last_error();
  const std::string bridge = OldSystemBridge();
  RunResult check = desktop_->Run(
      {script_, "--bind", desktop_->dir(), "--bind", Folder(bridge), "--", bridge, "--check"},
      kBound);
  ASSERT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("title: Check Road"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("cover.png (readable"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("mixer streams: #"), std::string::npos) << check.out;
}

}  // namespace
}  // namespace carvox_test
