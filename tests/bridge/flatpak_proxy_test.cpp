// carvox-bridge behind Flatpak's bus filter: xdg-dbus-proxy with --filter between it and the
// test desktop's session bus, as Flatpak Steam puts one between the game and the desktop.
// Without a rule no player gets through; with the one that the player's README gives
// (--talk=org.mpris.MediaPlayer2.*, what `flatpak override --talk-name=...` sets) the bridge
// sees and controls mpv, players that come later too. The test's thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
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
constexpr milliseconds kBound(15000);
constexpr const char* kMprisRule = "--talk=org.mpris.MediaPlayer2.*";

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    if (access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

class FlatpakProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("xdg-dbus-proxy")) {
      if (RealDesktop::Required()) FAIL() << "xdg-dbus-proxy is not installed";
      GTEST_SKIP() << "xdg-dbus-proxy is not installed";
    }
    CARVOX_START_REAL_DESKTOP(desktop);
    desktop_ = std::move(desktop);
  }

  // The filtering proxy on the desktop's bus with these rules; false when its socket does not
  // come up within the bound.
  bool StartProxy(const std::vector<std::string>& rules) {
    const std::string socket = desktop_->dir() + "/proxy-" + std::to_string(++proxies_);
    std::vector<std::string> argv = {"xdg-dbus-proxy", desktop_->bus_address(), socket, "--filter"};
    argv.insert(argv.end(), rules.begin(), rules.end());
    if (desktop_->Spawn(argv, "proxy.log") <= 0) return false;
    proxy_address_ = "unix:path=" + socket;
    struct stat st;
    return RealDesktop::WaitFor(
        [&] { return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode); });
  }
  std::vector<std::pair<std::string, std::string>> BehindProxy() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", proxy_address_}};
  }

  pid_t Player(const std::string& title) {
    std::string track =
        desktop_->MakeTrack({.title = title, .artist = "Sandbox Band", .seconds = 120});
    EXPECT_FALSE(track.empty()) << desktop_->last_error();
    pid_t pid = desktop_->StartPlayer({track});
    EXPECT_GT(pid, 0) << desktop_->last_error();
    return pid;
  }

  // `wrapper` goes before the bridge on its command line.
  void Connect(const std::vector<std::string>& wrapper = {}) {
    ASSERT_TRUE(module_.listening());
    std::vector<std::pair<std::string, std::string>> env = module_.Environment();
    env.emplace_back("CARVOX_BRIDGE_STDERR", "1");
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", proxy_address_);
    std::vector<std::string> argv = wrapper;
    argv.push_back(CARVOX_BRIDGE_PATH);
    ASSERT_GT(desktop_->Spawn(argv, "bridge.log", env), 0);
    ASSERT_TRUE(module_.Accept(kBound)) << "the bridge did not connect";
    std::optional<channel::Message> hello = module_.Read(kBound);
    ASSERT_TRUE(hello && std::holds_alternative<channel::Hello>(*hello));
    module_.Send(channel::Welcome{channel::kProtocolVersion, 0});
  }

  bool Ask(channel::RequestKind kind, uint32_t player) {
    channel::Request request;
    request.kind = kind;
    request.player = player;
    std::optional<channel::Reply> reply = module_.Call(request);
    return reply && reply->code == channel::kReplyDone && reply->accepted;
  }

  std::string Log() {
    std::ifstream in(desktop_->dir() + "/bridge.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::unique_ptr<RealDesktop> desktop_;
  FakeModule module_;
  std::string proxy_address_;
  int proxies_ = 0;
};

// What --check lists behind the proxy, by rule: only talking to the MPRIS names lets the player
// through with its tags and its stream; seeing them is not enough to read them.
TEST_F(FlatpakProxy, OnlyTheTalkRuleLetsThePlayersThrough) {
  pid_t mpv = Player("Sandbox Road");
  const struct {
    std::vector<std::string> rules;
    bool seen;
  } cases[] = {
      {{}, false},
      {{"--see=org.mpris.MediaPlayer2.*"}, false},
      {{"--talk=org.mpris.MediaPlayer2.mpv"}, true},
      {{kMprisRule}, true},
  };
  for (const auto& c : cases) {
    const std::string rule = c.rules.empty() ? "no rule" : c.rules[0];
    ASSERT_TRUE(StartProxy(c.rules)) << rule;
    RunResult check = desktop_->Run({CARVOX_BRIDGE_PATH, "--check"}, kBound, BehindProxy());
    // 0 with a player on the bus, 1 without.
    ASSERT_EQ(check.exit_code, c.seen ? 0 : 1) << rule << "\n" << check.out << check.err;
    EXPECT_NE(check.out.find("session bus: " + proxy_address_), std::string::npos) << rule;
    EXPECT_EQ(check.out.find("title: Sandbox Road") != std::string::npos, c.seen) << rule << "\n"
                                                                                  << check.out;
    EXPECT_EQ(check.out.find("no media players on the session bus") != std::string::npos, !c.seen)
        << rule << "\n"
        << check.out;
    // Where the player is seen, the bus names its pid and the mixer's stream is matched to it.
    if (c.seen) {
      EXPECT_NE(check.out.find("mixer streams: #"), std::string::npos) << rule << "\n" << check.out;
    }
    EXPECT_NE(check.out.find("(pid " + std::to_string(mpv)), std::string::npos) << check.out;
  }
}

// With the rule the bridge serves through the proxy: the title, play and pause reaching the
// player, and a player started afterwards (its name's arrival passes the filter too).
TEST_F(FlatpakProxy, WithTheRuleTheBridgeSeesAndControlsPlayers) {
  pid_t first = Player("Sandbox Road");
  const std::string first_name = desktop_->PlayerName(first);
  ASSERT_TRUE(StartProxy({kMprisRule}));
  Connect();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(module_.WaitState([](const channel::State& s) {
    const channel::Player* p = PlayerTitled(s, "Sandbox Road");
    return p && (p->flags & channel::kPlayerHasMixer);
  })) << Log();
  const uint32_t id = PlayerTitled(module_.state(), "Sandbox Road")->id;
  ASSERT_TRUE(Ask(channel::RequestKind::kPlay, id)) << Log();
  EXPECT_TRUE(RealDesktop::WaitFor([&] { return desktop_->Status(first_name) == "Playing"; }));
  ASSERT_TRUE(Ask(channel::RequestKind::kPause, id)) << Log();
  EXPECT_TRUE(RealDesktop::WaitFor([&] { return desktop_->Status(first_name) == "Paused"; }));

  pid_t second = Player("Late Arrival");
  const std::string second_name = desktop_->PlayerName(second);
  ASSERT_TRUE(module_.WaitState([](const channel::State& s) {
    return PlayerTitled(s, "Late Arrival") != nullptr;
  })) << Log();
  ASSERT_TRUE(Ask(channel::RequestKind::kPlay, PlayerTitled(module_.state(), "Late Arrival")->id));
  EXPECT_TRUE(RealDesktop::WaitFor([&] { return desktop_->Status(second_name) == "Playing"; }));
}

// In a pid namespace of its own, as in Flatpak's sandbox, the bridge cannot see the desktop's
// processes: a player that plays from its own process keeps its stream and its volume (a
// browser, whose child processes play, has none there).
TEST_F(FlatpakProxy, InAPidNamespaceOfItsOwnAPlayersOwnStreamIsStillItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root here";
  pid_t mpv = Player("Sandbox Road");
  ASSERT_TRUE(RealDesktop::WaitFor([&] {
    for (const SinkInput& input : desktop_->SinkInputs())
      if (input.pid == mpv) return true;
    return false;
  }));
  ASSERT_TRUE(StartProxy({kMprisRule}));
  Connect({"unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(module_.WaitState([](const channel::State& s) {
    const channel::Player* p = PlayerTitled(s, "Sandbox Road");
    return p && (p->flags & channel::kPlayerHasMixer);
  })) << "the player's own stream was not matched: "
      << Log();
  channel::Request request;
  request.kind = channel::RequestKind::kSetVolume;
  request.player = PlayerTitled(module_.state(), "Sandbox Road")->id;
  request.level = 0.3f;
  std::optional<channel::Reply> reply = module_.Call(request);
  ASSERT_TRUE(reply) << Log();
  EXPECT_EQ(reply->code, channel::kReplyDone);
  int percent = -1;
  for (const SinkInput& input : desktop_->SinkInputs())
    if (input.pid == mpv) percent = input.volume_percent;
  EXPECT_EQ(percent, 30);
}

// Without it the bridge still has a bus, and no player on it: a player that plays is not seen.
TEST_F(FlatpakProxy, WithoutTheRuleTheBridgeSeesNoPlayer) {
  pid_t mpv = Player("Sandbox Road");
  ASSERT_TRUE(desktop_->Command(desktop_->PlayerName(mpv), "Play"));
  ASSERT_TRUE(StartProxy({}));
  Connect();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(module_.WaitState([](const channel::State& s) {
    return (s.flags & channel::kDesktopHasBus) && (s.flags & channel::kDesktopHasMixer);
  })) << Log();
  EXPECT_TRUE(module_.state().players.empty());
  EXPECT_EQ(module_.state().current_player, 0u);
}

}  // namespace
}  // namespace carvox_test
