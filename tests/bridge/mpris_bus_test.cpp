// carvox-bridge's MPRIS side on a real private bus (dbus-daemon of the test desktop): a
// connection of many names is one player, a hostile 20 MB signal costs little and delays no
// real player, a bus that restarts is found again. The test plays the module (fake_module) and
// a hostile player (mpris_peer). The test's thread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <sstream>

#include "fake_module.h"
#include "mpris_peer.h"
#include "support/real_desktop/real_desktop.h"

namespace carvox_test {
namespace {

constexpr milliseconds kBound(10000);

// The bridge's peak memory bound through a 20 MB signal. A sanitizer's runtime (built alike for
// the bridge and the test) keeps freed buffers and shadow memory of its own; its bound still
// catches a copy of the signal per name, which costs a gigabyte.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kPeakBoundKib = 320 * 1024;
#else
constexpr long kPeakBoundKib = 64 * 1024;
#endif

// The peak resident memory of a running process in KiB (VmHWM), or -1.
long PeakKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class MprisBus : public ::testing::Test {
 protected:
  void SetUp() override {
    CARVOX_START_REAL_DESKTOP(desktop);
    desktop_ = std::move(desktop);
  }

  // The bridge, greeted, its first State read.
  void Connect(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    ASSERT_TRUE(module_.listening());
    std::vector<std::pair<std::string, std::string>> env = module_.Environment();
    env.insert(env.end(), extra.begin(), extra.end());
    env.emplace_back("CARVOX_BRIDGE_STDERR", "1");
    bridge_ = desktop_->Spawn({CARVOX_BRIDGE_PATH}, "bridge.log", env);
    ASSERT_GT(bridge_, 0);
    ASSERT_TRUE(module_.Accept(kBound)) << "the bridge did not connect";
    std::optional<channel::Message> hello = module_.Read(kBound);
    ASSERT_TRUE(hello && std::holds_alternative<channel::Hello>(*hello)) << BridgeLog();
    module_.Send(channel::Welcome{channel::kProtocolVersion, 0});
    ASSERT_TRUE(module_.WaitState([](const channel::State&) { return true; }));
  }

  std::unique_ptr<MprisPeer> Peer(const std::vector<std::string>& names, const std::string& title,
                                  const std::string& identity = "Test Peer") {
    std::string error;
    auto peer = MprisPeer::Start({desktop_->bus_address(), names, title, identity}, &error);
    EXPECT_TRUE(peer) << error;
    return peer;
  }

  size_t CountTitled(const std::string& title) {
    size_t count = 0;
    for (const channel::Player& p : module_.state().players) count += p.title == title;
    return count;
  }

  std::string BridgeLog() {
    std::ifstream in(desktop_->dir() + "/bridge.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::unique_ptr<RealDesktop> desktop_;
  FakeModule module_;
  pid_t bridge_ = 0;
};

// VLC owns "org.mpris.MediaPlayer2.vlc" and ".instance<pid>" on one connection: one player,
// named by its plain name, with its Identity; in --check too. Its names going one by one
// leave it until the last.
TEST_F(MprisBus, AConnectionOfTwoNamesIsOnePlayer) {
  Connect();
  auto vlc = Peer({"org.mpris.MediaPlayer2.vlc", "org.mpris.MediaPlayer2.vlc.instance4242"},
                  "Twin Song", "VLC media player");
  ASSERT_TRUE(vlc);
  ASSERT_TRUE(module_.WaitState([&](const channel::State& s) {
    const channel::Player* p = PlayerTitled(s, "Twin Song");
    return p && p->identity == "VLC media player";
  })) << BridgeLog();
  EXPECT_EQ(CountTitled("Twin Song"), 1u);
  EXPECT_EQ(PlayerTitled(module_.state(), "Twin Song")->app_id, "vlc");

  RunResult check = desktop_->Run({CARVOX_BRIDGE_PATH, "--check"});
  size_t entries = 0;
  std::istringstream lines(check.out);
  for (std::string line; std::getline(lines, line);)
    entries += line.rfind("player org.mpris.MediaPlayer2.vlc", 0) == 0;
  EXPECT_EQ(entries, 1u) << check.out;
  EXPECT_NE(check.out.find("identity: VLC media player"), std::string::npos) << check.out;
}

// One connection owning 50 player names sends one 20 MB PropertiesChanged. The bridge reads it
// once, keeps only what the channel carries, and a real mpv's change still comes through.
TEST_F(MprisBus, AHugeSignalOfAManyNamedPeerCostsLittle) {
  std::string track = desktop_->MakeTrack({.title = "Real Song", .seconds = 60});
  ASSERT_FALSE(track.empty()) << desktop_->last_error();
  pid_t mpv = desktop_->StartPlayer({track}, {"--ao=null"});
  ASSERT_GT(mpv, 0) << desktop_->last_error();
  Connect();
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i)
    names.push_back("org.mpris.MediaPlayer2.hostile.n" + std::to_string(i));
  auto hostile = Peer(names, "Hostile Song");
  ASSERT_TRUE(hostile);
  ASSERT_TRUE(module_.WaitState([&](const channel::State& s) {
    return PlayerTitled(s, "Real Song") && PlayerTitled(s, "Hostile Song");
  })) << BridgeLog();
  EXPECT_EQ(CountTitled("Hostile Song"), 1u) << "50 names, one connection: one player";
  const long before_kib = PeakKib(bridge_);

  // 10 MB of title and 10 MB of artists in 100-byte pieces.
  const std::string title(10u << 20, 'T');
  const std::vector<std::string> artists(100000, std::string(100, 'A'));
  ASSERT_TRUE(hostile->EmitPlayerChange([&](DBusMessageIter* dict) {
    MprisPeer::Entry(dict, "Metadata", "a{sv}", [&](DBusMessageIter* v) {
      DBusMessageIter metadata, list;
      dbus_message_iter_open_container(v, DBUS_TYPE_ARRAY, "{sv}", &metadata);
      MprisPeer::Entry(&metadata, "xesam:title", "s",
                       [&](DBusMessageIter* t) { MprisPeer::Text(t, title); });
      MprisPeer::Entry(&metadata, "xesam:artist", "as", [&](DBusMessageIter* a) {
        dbus_message_iter_open_container(a, DBUS_TYPE_ARRAY, "s", &list);
        for (const std::string& artist : artists) MprisPeer::Text(&list, artist);
        dbus_message_iter_close_container(a, &list);
      });
      dbus_message_iter_close_container(v, &metadata);
    });
  }));
  const std::string name = desktop_->PlayerName(mpv);
  ASSERT_TRUE(desktop_->Command(name, "Play"));
  ASSERT_TRUE(module_.WaitState([&](const channel::State& s) {
    const channel::Player* real = PlayerTitled(s, "Real Song");
    bool cut = false;
    for (const channel::Player& p : s.players)
      cut = cut || (p.title.size() == channel::kMaxTextBytes && p.title[0] == 'T' &&
                    p.artist.size() <= channel::kMaxTextBytes);
    return real && real->status == channel::PlayerStatus::kPlaying && cut;
  })) << BridgeLog();
  const long peak_kib = PeakKib(bridge_);
  ASSERT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, kPeakBoundKib) << "before the signal: " << before_kib << " KiB";
  EXPECT_EQ(module_.state().players.size(), 2u);
}

// dbus-daemon is stopped and started again on the same address: the bridge connects again and
// a player that comes after is published.
TEST_F(MprisBus, ABusThatRestartsIsFoundAgain) {
  Connect();
  auto before = Peer({"org.mpris.MediaPlayer2.before"}, "Before Restart");
  ASSERT_TRUE(before);
  ASSERT_TRUE(module_.WaitState([&](const channel::State& s) {
    return PlayerTitled(s, "Before Restart");
  })) << BridgeLog();
  before.reset();

  ASSERT_TRUE(desktop_->Stop(desktop_->bus_pid()));
  ASSERT_TRUE(module_.WaitState([](const channel::State& s) {
    return !(s.flags & channel::kDesktopHasBus) && s.players.empty();
  })) << BridgeLog();
  pid_t bus = desktop_->Spawn(
      {"dbus-daemon", "--config-file=" + desktop_->dir() + "/bus.conf", "--nofork", "--nopidfile"},
      "bus-again.log");
  ASSERT_GT(bus, 0);
  // The same path; the desktop's address names the first daemon's guid, which this one has not.
  const std::string address = "unix:path=" + desktop_->dir() + "/bus";
  ASSERT_TRUE(RealDesktop::WaitFor([&] {
    return desktop_
               ->Run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                      "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"},
                     milliseconds(2000), {{"DBUS_SESSION_BUS_ADDRESS", address}})
               .exit_code == 0;
  })) << "the bus did not come back";

  // A real player after the restart: mpv with mpv-mpris, on the new daemon's address (the
  // desktop's own StartPlayer would name the first daemon's).
  const std::string track = desktop_->MakeTrack({.title = "After Restart", .seconds = 60});
  ASSERT_FALSE(track.empty()) << desktop_->last_error();
  pid_t mpv =
      desktop_->Spawn({"mpv", "--no-config", "--script=/usr/lib/mpv-mpris/mpris.so", "--ao=null",
                       "--vo=null", "--pause", "--idle=no", "--no-terminal", track},
                      "mpv-after.log", {{"DBUS_SESSION_BUS_ADDRESS", address}});
  ASSERT_GT(mpv, 0);
  EXPECT_TRUE(module_.WaitState([&](const channel::State& s) {
    const channel::Player* p = PlayerTitled(s, "After Restart");
    return (s.flags & channel::kDesktopHasBus) && p && p->app_id == "mpv";
  })) << BridgeLog();
  EXPECT_TRUE(desktop_->Stop(mpv));
  EXPECT_TRUE(desktop_->Stop(bus));
}

// A socket that takes the connection and never says a word, where the bus should be: the
// bridge greets the module and serves it all the same, and counts the bus as lost.
TEST_F(MprisBus, ABusThatNeverAnswersHoldsNothingUp) {
  const std::string path = desktop_->dir() + "/mute-bus";
  const int mute = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(mute, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(mute, 8), 0);  // never accepted: the connection waits in the backlog

  Connect({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path}});
  channel::Request play;
  play.kind = channel::RequestKind::kPlay;
  play.player = 1;
  const std::optional<channel::Reply> reply = module_.Call(play);
  ASSERT_TRUE(reply) << BridgeLog();
  EXPECT_NE(reply->code, 0u);
  EXPECT_TRUE(module_.WaitState([&](const channel::State& s) {
    for (const std::string& notice : module_.notices())
      if (notice.find("the session bus closed the connection") != std::string::npos)
        return !(s.flags & channel::kDesktopHasBus);
    return false;
  })) << BridgeLog();
  close(mute);
}

// A player that signals without answering: one read of its properties at a time, however many
// signals ask for one, and once it answers it is published.
TEST_F(MprisBus, APlayerThatSignalsButDoesNotAnswerIsReadOnceAtATime) {
  Connect();
  std::string error;
  auto peer = MprisPeer::Start({.address = desktop_->bus_address(),
                                .names = {"org.mpris.MediaPlayer2.hung"},
                                .title = "Hung Song",
                                .answer_player = false},
                               &error);
  ASSERT_TRUE(peer) << error;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(peer->EmitPlayerChange([](DBusMessageIter* dict) {
      MprisPeer::Entry(dict, "PlaybackStatus", "s",
                       [](DBusMessageIter* v) { MprisPeer::Text(v, "Playing"); });
    }));
  }
  peer->AnswerPlayer(true);
  ASSERT_TRUE(module_.WaitState([&](const channel::State& s) {
    return PlayerTitled(s, "Hung Song");
  })) << BridgeLog();
  // The first read, the one after it for the signals meanwhile, and one more should a signal
  // have come after that one went out: never one per signal.
  EXPECT_LE(peer->player_reads(), 4) << "reads for 100 signals";
}

// A player that seeks hundreds of times in a row: the States may be fewer than the seeks, but
// the last position always arrives, and a status change behind the seeks is not held back.
TEST_F(MprisBus, ASeekStormEndsAtItsLastPosition) {
  Connect();
  auto peer = Peer({"org.mpris.MediaPlayer2.seeker"}, "Seek Song");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(module_.WaitState([&](const channel::State& s) {
    return PlayerTitled(s, "Seek Song");
  })) << BridgeLog();
  auto position_is = [&](int64_t seconds) {
    return [&, seconds](const channel::State& s) {
      const channel::Player* p = PlayerTitled(s, "Seek Song");
      return p && p->position_us == seconds * 1'000'000;
    };
  };
  for (int64_t i = 1; i <= 300; ++i) ASSERT_TRUE(peer->EmitSeeked(i * 1'000'000));
  EXPECT_TRUE(module_.WaitState(position_is(300)))
      << "last position: " << PlayerTitled(module_.state(), "Seek Song")->position_us;

  // More seeks, then a play: the play comes, with the position they left.
  for (int64_t i = 301; i <= 350; ++i) ASSERT_TRUE(peer->EmitSeeked(i * 1'000'000));
  peer->SetPosition(350'000'000);
  ASSERT_TRUE(peer->EmitPlayerChange([](DBusMessageIter* dict) {
    MprisPeer::Entry(dict, "PlaybackStatus", "s",
                     [](DBusMessageIter* v) { MprisPeer::Text(v, "Playing"); });
  }));
  EXPECT_TRUE(module_.WaitState([&](const channel::State& s) {
    const channel::Player* p = PlayerTitled(s, "Seek Song");
    return p && p->status == channel::PlayerStatus::kPlaying && position_is(350)(s);
  })) << BridgeLog();
}

}  // namespace
}  // namespace carvox_test
