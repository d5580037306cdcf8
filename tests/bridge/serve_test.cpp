// carvox-bridge against real players (mpv with mpv-mpris) on a real session bus and sound
// server, the test playing the module's end of the channel. The player's side is checked on
// its own, with busctl, playerctl and pactl. Each test has a desktop of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <map>

#include "fake_module.h"
#include "serve.h"
#include "support/real_desktop/real_desktop.h"
#include "support/tcp_table.h"

namespace carvox_test {
namespace {

// Runs the real bridge program as a child process on a desktop of the test's own, while module_
// plays the other end of the channel. A test starts its players, calls Connect for the greeting,
// sends requests with Ask and waits on module_ for the State that should follow. What really
// happened is then read through desktop_, without the bridge. Tests of a failed greeting skip
// Connect and take its steps by hand, then check the exit code and the log. The last tests run the
// program with --check, which uses no channel.
constexpr milliseconds kBound(10000);

class BridgeServe : public ::testing::Test {
 protected:
  void SetUp() override {
    CARVOX_START_REAL_DESKTOP(desktop);
    // The desktop must outlive SetUp, since it stops its players and servers when it is destroyed.
    desktop_ = std::move(desktop);
  }

  // Artist and album are built from the title, so a test that knows "Night Road" also knows to
  // expect "Night Road Artist" and "Night Road Album".
  std::string Track(const std::string& title, CoverKind cover = CoverKind::kPng) {
    std::string path = desktop_->MakeTrack({.title = title,
                                            .artist = title + " Artist",
                                            .album = title + " Album",
                                            .seconds = 120,
                                            .cover = cover});
    // An ASSERT cannot stand in a function that returns a value, so a failure is recorded here and
    // the caller goes on with the empty path.
    EXPECT_FALSE(path.empty()) << desktop_->last_error();
    return path;
  }

  pid_t Player(const std::vector<std::string>& files, const std::vector<std::string>& extra = {}) {
    pid_t pid = desktop_->StartPlayer(files, extra);
    EXPECT_GT(pid, 0) << desktop_->last_error();
    return pid;
  }

  pid_t StartBridge(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::vector<std::pair<std::string, std::string>> env = module_.Environment();
    // The extra variables go after the module's own, and ARefusedTokenEndsTheBridge counts on the
    // later of two entries with one name to win.
    env.insert(env.end(), extra.begin(), extra.end());
    env.emplace_back("CARVOX_BRIDGE_STDERR", "1");  // its lines stay in its log for a failure
    bridge_ = desktop_->Spawn({CARVOX_BRIDGE_PATH}, "bridge.log", env);
    return bridge_;
  }

  // The module's side of the greeting, then the first State.
  void Connect(uint32_t game_pid = 0,
               const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    ASSERT_TRUE(module_.listening());
    ASSERT_GT(StartBridge(extra), 0);
    const std::optional<channel::Hello> hello = module_.AcceptHello(kBound);
    ASSERT_TRUE(hello) << "the bridge did not connect and greet with the token: " << BridgeLog();
    EXPECT_EQ(hello->version, channel::kProtocolVersion);
    module_.Send(channel::Welcome{channel::kProtocolVersion, game_pid});
    ASSERT_TRUE(module_.WaitState([](const channel::State&) { return true; }))
        << "no State after the welcome";
  }

  bool WaitTitled(const std::string& title) {
    return module_.WaitState([&](const channel::State& s) { return PlayerTitled(s, title); });
  }
  // Looks only at the latest State, so wait for the title first. A title that is not there gives
  // 0, which is no player's id.
  uint32_t IdOf(const std::string& title) {
    const channel::Player* p = PlayerTitled(module_.state(), title);
    return p ? p->id : 0;
  }

  // The level counts for kSetVolume and the serial for kFetchArt; the other requests leave both at
  // 0. A State that arrives before the reply is kept in module_, so a test can still wait for it
  // afterwards.
  std::optional<channel::Reply> Ask(channel::RequestKind kind, uint32_t player, float level = 0,
                                    uint32_t serial = 0) {
    channel::Request request;
    request.kind = kind;
    request.player = player;
    request.level = level;
    request.art_serial = serial;
    return module_.Call(request);
  }

  // Asks the sound server, not the bridge, so it can confirm what a reply claims. A process
  // without a stream gives -1, which equals no expected percentage. If a process has several
  // streams, the first one listed counts.
  int VolumeOf(pid_t pid) {
    for (const SinkInput& input : desktop_->SinkInputs())
      if (input.pid == pid) return input.volume_percent;
    return -1;
  }

  std::string BridgeLog() {
    std::ifstream in(desktop_->dir() + "/bridge.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Declared before module_ and so destroyed after it: the channel is closed first, then the
  // desktop goes down.
  std::unique_ptr<RealDesktop> desktop_;
  FakeModule module_;
  pid_t bridge_ = 0;
};

TEST_F(BridgeServe, PublishesAPlayersTrackStatusArtAndStream) {
  pid_t mpv = Player({Track("Night Road")});
  Connect();
  // The mixer and the player's pid may come a little after its track.
  ASSERT_TRUE(module_.WaitState([&](const channel::State& s) {
    const channel::Player* p = PlayerTitled(s, "Night Road");
    return p && (p->flags & channel::kPlayerHasMixer) && p->pid != 0 &&
           (s.flags & channel::kDesktopHasMixer);
  })) << "the player's stream was not matched: "
      << BridgeLog();
  EXPECT_TRUE(module_.state().flags & channel::kDesktopHasBus);
  // A reference into the latest State, which the next message may replace. The checks that use it
  // all come before the next wait.
  const channel::Player& p = *PlayerTitled(module_.state(), "Night Road");
  EXPECT_EQ(p.app_id, "mpv");
  EXPECT_EQ(p.pid, static_cast<uint32_t>(mpv));
  EXPECT_EQ(p.artist, "Night Road Artist");
  EXPECT_EQ(p.album, "Night Road Album");
  // The track lasts 120 seconds and the length is in microseconds, so 120 * 1000000.
  EXPECT_EQ(p.length_us, 120000000);
  EXPECT_EQ(p.status, channel::PlayerStatus::kPaused);
  EXPECT_TRUE(p.flags & channel::kPlayerHasArt);
  // 0 is the serial of a player without art.
  EXPECT_NE(p.art_serial, 0u);
  // It has not played yet, but as the only player it is current all the same.
  EXPECT_EQ(module_.state().current_player, p.id);

  // A play from the player's own side reaches the State, and its position is read anew.
  const std::string name = desktop_->PlayerName(mpv);
  ASSERT_EQ(desktop_->Command(name, "Play"), true);
  EXPECT_TRUE(module_.WaitState([&](const channel::State& s) {
    const channel::Player* q = PlayerTitled(s, "Night Road");
    return q && q->status == channel::PlayerStatus::kPlaying && q->read_at_unix_us > 0 &&
           q->position_us >= 0;
  }));
}

TEST_F(BridgeServe, TransportRequestsReachThePlayer) {
  pid_t mpv = Player({Track("First"), Track("Second")});
  const std::string name = desktop_->PlayerName(mpv);
  Connect();
  ASSERT_TRUE(WaitTitled("First"));
  const uint32_t id = IdOf("First");

  auto play = Ask(channel::RequestKind::kPlay, id);
  ASSERT_TRUE(play);
  EXPECT_EQ(play->code, carvox::bridge_channel::kReplyDone);
  EXPECT_TRUE(play->accepted);
  EXPECT_TRUE(RealDesktop::WaitFor([&] { return desktop_->Status(name) == "Playing"; }));

  auto next = Ask(channel::RequestKind::kNext, id);
  ASSERT_TRUE(next && next->accepted);
  EXPECT_TRUE(RealDesktop::WaitFor([&] { return desktop_->Title(name) == "Second"; }));
  // The same player, its new track.
  ASSERT_TRUE(WaitTitled("Second"));
  EXPECT_EQ(IdOf("Second"), id);

  auto previous = Ask(channel::RequestKind::kPrevious, id);
  ASSERT_TRUE(previous && previous->accepted);
  EXPECT_TRUE(WaitTitled("First"));

  auto toggle = Ask(channel::RequestKind::kToggle, id);
  ASSERT_TRUE(toggle && toggle->accepted);
  EXPECT_TRUE(RealDesktop::WaitFor([&] { return desktop_->Status(name) == "Paused"; }));
  EXPECT_TRUE(module_.WaitState([&](const channel::State& s) {
    const channel::Player* p = PlayerTitled(s, "First");
    return p && p->status == channel::PlayerStatus::kPaused;
  }));

  auto unknown = Ask(channel::RequestKind::kPlay, id + 100);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->code, carvox::bridge_channel::kReplyNotFound);
}

TEST_F(BridgeServe, TheCurrentPlayerIsTheOneThatMostRecentlyStartedPlaying) {
  // The title finds the player in a State, the name addresses it on the bus for commands, and the
  // id is what current_player is compared with.
  struct Seen {
    std::string title, name;
    uint32_t id;
  };
  pid_t a = Player({Track("Alpha")});
  pid_t b = Player({Track("Beta")});
  Connect();
  ASSERT_TRUE(WaitTitled("Alpha") && WaitTitled("Beta"));
  Seen first{"Alpha", desktop_->PlayerName(a), IdOf("Alpha")};
  Seen second{"Beta", desktop_->PlayerName(b), IdOf("Beta")};
  // Before either plays, the one seen first is current; the other one plays first, so that
  // only its start can make it current.
  ASSERT_NE(module_.state().current_player, 0u);
  // If Alpha is current, the swap makes Beta the first to play. Otherwise the first Play would go
  // to the player that is current anyway, and the check after it would prove nothing.
  if (module_.state().current_player == first.id) std::swap(first, second);
  ASSERT_EQ(module_.state().current_player, second.id);
  // A command's reply comes before the player's signal of its new status, and one player's
  // signal may overtake another's: each step waits for the bridge to have seen the status it
  // caused, and the State that first shows it must already name the right current player.
  auto shows = [&](const Seen& player, channel::PlayerStatus status) {
    return module_.WaitState([&](const channel::State& s) {
      const channel::Player* p = PlayerTitled(s, player.title);
      return p && p->status == status;
    });
  };
  using channel::PlayerStatus;

  ASSERT_EQ(desktop_->Command(first.name, "Play"), true);
  ASSERT_TRUE(shows(first, PlayerStatus::kPlaying));
  EXPECT_EQ(module_.state().current_player, first.id);
  ASSERT_EQ(desktop_->Command(second.name, "Play"), true);
  ASSERT_TRUE(shows(second, PlayerStatus::kPlaying));
  EXPECT_EQ(module_.state().current_player, second.id);
  // The first one's pause leaves the second one current; so does the second one's own pause.
  ASSERT_EQ(desktop_->Command(first.name, "Pause"), true);
  ASSERT_TRUE(shows(first, PlayerStatus::kPaused));
  EXPECT_EQ(module_.state().current_player, second.id);
  ASSERT_EQ(desktop_->Command(second.name, "Pause"), true);
  ASSERT_TRUE(shows(second, PlayerStatus::kPaused));
  EXPECT_EQ(module_.state().current_player, second.id);
  // Playing again makes the first one current again.
  ASSERT_EQ(desktop_->Command(first.name, "Play"), true);
  ASSERT_TRUE(shows(first, PlayerStatus::kPlaying));
  EXPECT_EQ(module_.state().current_player, first.id);
}

TEST_F(BridgeServe, APlayerThatQuitsAndReturnsIsANewPlayer) {
  // The only player here, so that its exit must leave an empty list and no current player.
  pid_t first = Player({Track("Leaving")});
  Connect();
  ASSERT_TRUE(WaitTitled("Leaving"));
  const uint32_t old_id = IdOf("Leaving");
  ASSERT_TRUE(desktop_->Stop(first));
  EXPECT_TRUE(module_.WaitState(
      [](const channel::State& s) { return s.players.empty() && s.current_player == 0; }));
  Player({Track("Back")});
  ASSERT_TRUE(WaitTitled("Back"));
  // An id is not handed on to a later player, so a request that still carries the old id cannot
  // reach the new one.
  EXPECT_NE(IdOf("Back"), old_id);
  EXPECT_EQ(module_.state().current_player, IdOf("Back"));
}

TEST_F(BridgeServe, SetsTheVolumeOfThePlayersStreamsOnly) {
  pid_t mpv = Player({Track("Loud")});
  pid_t other = Player({Track("Other")});
  // A stream that belongs to no player: mpv without its MPRIS plugin.
  pid_t stranger = desktop_->Spawn({"mpv", "--no-config", "--ao=pulse", "--vo=null", "--pause",
                                    "--no-terminal", Track("Stranger")},
                                   "stranger.log");
  ASSERT_TRUE(RealDesktop::WaitFor(
      [&] { return VolumeOf(mpv) == 100 && VolumeOf(other) == 100 && VolumeOf(stranger) == 100; }));
  Connect();
  ASSERT_TRUE(module_.WaitState([&](const channel::State& s) {
    const channel::Player* p = PlayerTitled(s, "Loud");
    return p && (p->flags & channel::kPlayerHasMixer);
  }));
  const uint32_t id = IdOf("Loud");

  auto set = Ask(channel::RequestKind::kSetVolume, id, 0.3f);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->code, carvox::bridge_channel::kReplyDone);
  EXPECT_NEAR(set->level, 0.3f, 0.01f);
  EXPECT_EQ(VolumeOf(mpv), 30);
  EXPECT_EQ(VolumeOf(other), 100);
  EXPECT_EQ(VolumeOf(stranger), 100);
  // The device's own volume stays where it was.
  EXPECT_NE(desktop_->Run({"pactl", "get-sink-volume", "null"}).out.find("100%"),
            std::string::npos);

  // A change made in the mixer is what the next read gives.
  for (const SinkInput& input : desktop_->SinkInputs()) {
    if (input.pid == mpv)
      desktop_->Run({"pactl", "set-sink-input-volume", std::to_string(input.index), "55%"});
  }
  ASSERT_TRUE(RealDesktop::WaitFor([&] {
    auto get = Ask(channel::RequestKind::kGetVolume, id);
    return get && get->code == carvox::bridge_channel::kReplyDone &&
           std::fabs(get->level - 0.55f) < 0.01f;
  }));
}

TEST_F(BridgeServe, AStreamOfAPlayersChildProcessIsThePlayers) {
  // As a browser does: the process that owns the player's name plays nothing itself, its
  // child plays. The shell starts the child, then becomes the player (exec keeps its pid).
  const std::string wav = desktop_->dir() + "/child.wav";
  ASSERT_EQ(
      desktop_->Run({"sox", "-n", "-r", "22050", "-c", "2", wav, "synth", "120", "sine", "300"})
          .exit_code,
      0);
  const std::string track = Track("Parent");
  pid_t player = desktop_->Spawn(
      {"bash", "-c",
       "paplay \"$0\" & exec mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null "
       "--vo=null --pause --no-terminal \"$1\"",
       wav, track},
      "parent.log");
  ASSERT_GT(player, 0);
  pid_t child = 0;
  ASSERT_TRUE(RealDesktop::WaitFor([&] {
    for (const SinkInput& input : desktop_->SinkInputs())
      if (input.pid != player) child = input.pid;
    return child > 0 && !desktop_->PlayerName(player).empty();
  })) << "no stream of the child, or no player";
  Connect();
  ASSERT_TRUE(module_.WaitState([&](const channel::State& s) {
    const channel::Player* p = PlayerTitled(s, "Parent");
    return p && (p->flags & channel::kPlayerHasMixer);
  })) << "the child's stream was not taken for the player's";
  auto set = Ask(channel::RequestKind::kSetVolume, IdOf("Parent"), 0.4f);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->code, carvox::bridge_channel::kReplyDone);
  EXPECT_EQ(VolumeOf(child), 40);
}

TEST_F(BridgeServe, NeverTouchesTheGamesStream) {
  pid_t game = Player({Track("Game")});
  ASSERT_TRUE(RealDesktop::WaitFor([&] { return VolumeOf(game) == 100; }));
  // The module names its process; here that is the player's, so its stream is the game's.
  Connect(static_cast<uint32_t>(game));
  ASSERT_TRUE(WaitTitled("Game"));
  const channel::Player* p = PlayerTitled(module_.state(), "Game");
  EXPECT_FALSE(p->flags & channel::kPlayerHasMixer);
  auto set = Ask(channel::RequestKind::kSetVolume, p->id, 0.2f);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->code, carvox::bridge_channel::kReplyNotFound);
  EXPECT_EQ(VolumeOf(game), 100);
}

TEST_F(BridgeServe, APlayerWithoutArtOrStreamSaysSo) {
  Player({Track("Bare", CoverKind::kNone)}, {"--ao=null"});
  Connect();
  ASSERT_TRUE(WaitTitled("Bare"));
  const channel::Player* p = PlayerTitled(module_.state(), "Bare");
  EXPECT_EQ(p->flags & (channel::kPlayerHasArt | channel::kPlayerHasMixer), 0);
  EXPECT_EQ(p->art_serial, 0u);
  const uint32_t id = p->id;
  auto art = Ask(channel::RequestKind::kFetchArt, id, 0, 1);
  ASSERT_TRUE(art);
  EXPECT_EQ(art->code, carvox::bridge_channel::kReplyNotFound);
  EXPECT_TRUE(art->art.empty());
  auto set = Ask(channel::RequestKind::kSetVolume, id, 0.5f);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->code, carvox::bridge_channel::kReplyNotFound);
  auto get = Ask(channel::RequestKind::kGetVolume, id);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->code, carvox::bridge_channel::kReplyNotFound);
}

TEST_F(BridgeServe, ArtComesByItsSerialAsTheFileHoldsIt) {
  pid_t mpv = Player({Track("Covered"), Track("Next Cover", CoverKind::kJpeg)});
  Connect();
  ASSERT_TRUE(WaitTitled("Covered"));
  const channel::Player first = *PlayerTitled(module_.state(), "Covered");
  const std::string url =
      desktop_->Run({"playerctl", "-p", desktop_->PlayerName(mpv), "metadata", "mpris:artUrl"}).out;
  ASSERT_EQ(url.rfind("file://", 0), 0u) << url;
  std::ifstream in(url.substr(7, url.size() - 8), std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  ASSERT_FALSE(file.empty());
  auto art = Ask(channel::RequestKind::kFetchArt, first.id, 0, first.art_serial);
  ASSERT_TRUE(art);
  EXPECT_EQ(art->code, carvox::bridge_channel::kReplyDone);
  EXPECT_EQ(art->art, file);

  // The next track's cover has a serial of its own; the old serial no longer answers.
  ASSERT_TRUE(Ask(channel::RequestKind::kNext, first.id));
  ASSERT_TRUE(WaitTitled("Next Cover"));
  const channel::Player second = *PlayerTitled(module_.state(), "Next Cover");
  EXPECT_NE(second.art_serial, first.art_serial);
  auto stale = Ask(channel::RequestKind::kFetchArt, first.id, 0, first.art_serial);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->code, carvox::bridge_channel::kReplyNotFound);
  EXPECT_TRUE(stale->art.empty());
  auto fresh = Ask(channel::RequestKind::kFetchArt, second.id, 0, second.art_serial);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->code, carvox::bridge_channel::kReplyDone);
  ASSERT_GT(fresh->art.size(), 3u);
  EXPECT_EQ(fresh->art[0], 0xFF);  // a JPEG
  EXPECT_EQ(fresh->art[1], 0xD8);
}

// A player can name any file as its art: a FIFO (reading one waits for a writer that never
// comes) or a file past the bound. Neither is sent, and the bridge goes on answering.
TEST_F(BridgeServe, ArtThatIsAFifoOrTooLargeIsRefusedAndTheBridgeGoesOn) {
  const std::string fifo_track = Track("Fifo Cover");
  const std::string big_track = Track("Big Cover", CoverKind::kNone);
  auto folder = [](const std::string& path) { return path.substr(0, path.rfind('/')); };
  {
    std::ofstream big(folder(big_track) + "/cover.png", std::ios::binary);
    big.seekp((8 << 20) + 1);
    big.put('x');
  }
  Player({fifo_track});
  // Not loaded by mpv as a picture track of its own: probing 8 MiB slows its start on a busy
  // machine, and mpv-mpris finds the cover by its name all the same.
  Player({big_track}, {"--cover-art-auto=no"});
  // mpv itself would wait on a FIFO cover, so the FIFO takes the cover's place once mpv has
  // published its address.
  const std::string fifo = folder(fifo_track) + "/cover.png";
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Connect();
  ASSERT_TRUE(module_.WaitState([&](const channel::State& s) {
    const channel::Player* a = PlayerTitled(s, "Fifo Cover");
    const channel::Player* b = PlayerTitled(s, "Big Cover");
    return a && b && a->art_serial && b->art_serial;
  })) << "the players did not publish their art";
  for (const char* title : {"Fifo Cover", "Big Cover"}) {
    const channel::Player p = *PlayerTitled(module_.state(), title);
    auto art = Ask(channel::RequestKind::kFetchArt, p.id, 0, p.art_serial);
    ASSERT_TRUE(art) << title << ": no answer";
    EXPECT_EQ(art->code, carvox::bridge_channel::kReplyFailed) << title;
    EXPECT_TRUE(art->art.empty()) << title;
    auto play = Ask(channel::RequestKind::kPlay, p.id);
    ASSERT_TRUE(play) << title;
    EXPECT_TRUE(play->accepted) << title;
  }
}

// A player can name a private file as its art, or the bridge's own environment (which held
// the token and holds the bus address). What is no picture is never sent.
TEST_F(BridgeServe, ArtThatIsNoPictureNeverLeavesTheBridge) {
  const std::string secret_track = Track("Secret Cover");
  const std::string environ_track = Track("Environ Cover");
  auto cover = [](const std::string& track) {
    return track.substr(0, track.rfind('/')) + "/cover.png";
  };
  Player({secret_track});
  Player({environ_track});
  // As with the FIFO: the covers change once mpv has published their addresses.
  ASSERT_EQ(unlink(cover(secret_track).c_str()), 0);
  {
    std::ofstream secret(cover(secret_track), std::ios::binary);
    secret << "ssh passphrase: correct horse battery staple\n";
  }
  ASSERT_EQ(chmod(cover(secret_track).c_str(), 0600), 0);
  ASSERT_EQ(unlink(cover(environ_track).c_str()), 0);
  ASSERT_EQ(symlink("/proc/self/environ", cover(environ_track).c_str()), 0);
  Connect();
  ASSERT_TRUE(module_.WaitState([&](const channel::State& s) {
    const channel::Player* a = PlayerTitled(s, "Secret Cover");
    const channel::Player* b = PlayerTitled(s, "Environ Cover");
    return a && b && a->art_serial && b->art_serial;
  })) << "the players did not publish their art";
  for (const char* title : {"Secret Cover", "Environ Cover"}) {
    const channel::Player p = *PlayerTitled(module_.state(), title);
    auto art = Ask(channel::RequestKind::kFetchArt, p.id, 0, p.art_serial);
    ASSERT_TRUE(art) << title << ": no answer";
    EXPECT_EQ(art->code, carvox::bridge_channel::kReplyFailed) << title;
    EXPECT_TRUE(art->art.empty()) << title;
  }
  int refused = 0;
  for (const std::string& notice : module_.notices())
    refused += notice.find("is not a picture") != std::string::npos;
  EXPECT_EQ(refused, 2) << BridgeLog();
}

// /proc/PID/environ shows the environment block a process started with, whatever unsetenv
// did to `environ`: the token's bytes must be gone from the block itself.
TEST_F(BridgeServe, TheTokenIsWipedFromTheBridgesOwnEnvironment) {
  Connect();  // past the Hello: the bridge has read its token
  std::ifstream in("/proc/" + std::to_string(bridge_) + "/environ", std::ios::binary);
  const std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The block was read, and is the bridge's: its port is still there.
  ASSERT_NE(
      environ.find(std::string(channel::kPortVariable) + "=" + std::to_string(module_.port())),
      std::string::npos);
  EXPECT_EQ(environ.find(channel::TokenToHex(module_.token())), std::string::npos);
  EXPECT_EQ(environ.find(channel::kTokenVariable), std::string::npos);
}

TEST_F(BridgeServe, ExitsWhenTheModuleClosesTheConnection) {
  Player({Track("Any")});
  Connect();
  module_.Close();
  int status = -1;
  ASSERT_TRUE(desktop_->WaitForExit(bridge_, kBound, &status)) << "the bridge outlived the module";
  // A module that closes the channel is the normal end, so the code is 0. A failed greeting gives
  // 1.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(BridgeServe, ExitsWhenTheModuleNeverAnswers) {
  ASSERT_GT(StartBridge(), 0);
  ASSERT_TRUE(module_.Accept(kBound));
  ASSERT_TRUE(module_.Read(kBound));  // its Hello; no Welcome follows
  int status = -1;
  // Longer than kBound, because the bridge first waits for its Welcome until its own time runs
  // out, and only then exits.
  ASSERT_TRUE(desktop_->WaitForExit(bridge_, milliseconds(20000), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(BridgeLog().find("did not answer"), std::string::npos) << BridgeLog();
}

TEST_F(BridgeServe, ExitsWhenNobodyListens) {
  // The socket is closed but the port number is kept, so the bridge is still told of a port where
  // nobody answers.
  module_.StopListening();
  ASSERT_GT(StartBridge(), 0);
  int status = -1;
  ASSERT_TRUE(desktop_->WaitForExit(bridge_, kBound, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(BridgeLog().find("cannot reach Carvox on 127.0.0.1"), std::string::npos) << BridgeLog();
}

TEST_F(BridgeServe, ARefusedTokenEndsTheBridge) {
  // The letter a is a hex digit, so the bridge can read this value and sends it in its Hello. It
  // fails only when the module compares it.
  ASSERT_GT(StartBridge({{channel::kTokenVariable, std::string(32, 'a')}}), 0);
  ASSERT_TRUE(module_.Accept(kBound));
  std::optional<channel::Message> hello = module_.Read(kBound);
  ASSERT_TRUE(hello && std::holds_alternative<channel::Hello>(*hello));
  // Not the token this module made: the module refuses, as Carvox does.
  EXPECT_FALSE(channel::TokensEqual(std::get<channel::Hello>(*hello).token, module_.token()));
  module_.Send(
      channel::Refused{channel::RefusedReason::kToken, channel::kProtocolVersion, "wrong token"});
  int status = -1;
  ASSERT_TRUE(desktop_->WaitForExit(bridge_, kBound, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(BridgeLog().find("refused this bridge's token"), std::string::npos) << BridgeLog();
}

TEST_F(BridgeServe, AnOlderModuleGetsAClearLine) {
  ASSERT_GT(StartBridge(), 0);
  ASSERT_TRUE(module_.Accept(kBound));
  ASSERT_TRUE(module_.Read(kBound));
  // The number is the version that the module speaks, and the bridge must repeat it in its log so
  // that the user can tell which side is older.
  module_.Send(channel::Refused{channel::RefusedReason::kVersion, 99, "version"});
  int status = -1;
  ASSERT_TRUE(desktop_->WaitForExit(bridge_, kBound, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(BridgeLog().find("Carvox speaks channel version 99"), std::string::npos) << BridgeLog();
}

TEST_F(BridgeServe, AMessageOnlyTheBridgeSendsEndsTheBridge) {
  Connect();
  // After the welcome a module sends requests only; anything else breaks the channel.
  module_.Send(channel::Notice{"the module sends no notices"});
  int status = -1;
  ASSERT_TRUE(desktop_->WaitForExit(bridge_, kBound, &status));
  // The greeting had succeeded by then, yet the code is 1, unlike the 0 for a module that just
  // closes the connection.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST_F(BridgeServe, ConnectsOnlyTo127001AndListensNowhere) {
  Player({Track("Net")});
  Connect();
  EXPECT_EQ(module_.peer().sin_family, AF_INET);
  // The peer's address is the one the bridge connected from, so this checks its own end of the
  // connection too.
  EXPECT_EQ(ntohl(module_.peer().sin_addr.s_addr), INADDR_LOOPBACK);
  ASSERT_TRUE(WaitTitled("Net"));
  const std::map<std::string, TcpEntry> sockets = TcpSocketsOf(bridge_);
  // Gathered before the count is checked, so that a failure shows each socket the bridge holds.
  std::string held;
  for (const auto& [inode, socket] : sockets)
    held += " " + socket.local + "->" + socket.remote + " state " + socket.state;
  ASSERT_EQ(sockets.size(), 1u) << "the bridge holds one TCP socket, its channel; it holds" << held;
  const TcpEntry& channel_socket = sockets.begin()->second;
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", module_.port());
  EXPECT_EQ(channel_socket.remote, std::string("0100007F") + port);
  EXPECT_EQ(channel_socket.local.substr(0, 8), "0100007F");
  // 0A is the listening state in that table.
  EXPECT_NE(channel_socket.state, "0A");
}

TEST_F(BridgeServe, WithoutABusOrAMixerItSaysSoAndStillServes) {
  Connect(0, {{"DBUS_SESSION_BUS_ADDRESS", ""},
              {"PULSE_SERVER", "unix:" + desktop_->dir() + "/no-such-socket"}});
  auto said = [&](const std::string& part) {
    for (const std::string& notice : module_.notices())
      if (notice.find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(module_.WaitState([&](const channel::State&) {
    return said("no session bus") && said("no mixer");
  })) << "notices: "
      << ::testing::PrintToString(module_.notices());
  EXPECT_EQ(module_.state().flags, 0);
  EXPECT_TRUE(module_.state().players.empty());
  auto play = Ask(channel::RequestKind::kPlay, 1);
  ASSERT_TRUE(play);
  EXPECT_EQ(play->code, carvox::bridge_channel::kReplyNotFound);
}

TEST_F(BridgeServe, ABusWithNoPlayersIsNamed) {
  Connect();
  EXPECT_TRUE(module_.WaitState([&](const channel::State&) {
    for (const std::string& notice : module_.notices())
      if (notice.find("no media players on the session bus") != std::string::npos) return true;
    return false;
  }));
  // Compared whole, not bit by bit: a bus without players still counts as a bus.
  EXPECT_EQ(module_.state().flags, channel::kDesktopHasBus | channel::kDesktopHasMixer);
}

TEST_F(BridgeServe, WithoutAChannelItPointsToCheck) {
  // Started without module_.Environment(), so it has no port and no token.
  bridge_ = desktop_->Spawn({CARVOX_BRIDGE_PATH}, "bridge.log");
  int status = -1;
  ASSERT_TRUE(desktop_->WaitForExit(bridge_, kBound, &status));
  // 2 sets a start without a channel apart from the 1 of a channel that failed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_NE(BridgeLog().find("carvox-bridge --check"), std::string::npos) << BridgeLog();
}

TEST_F(BridgeServe, CheckListsThePlayersAndTheirStreams) {
  pid_t mpv = Player({Track("Checked")});
  // Gives the lines for missing things: no artwork and no mixer stream. The lines for a cover and
  // a stream come from the other player.
  Player({Track("Silent", CoverKind::kNone)}, {"--ao=null"});
  ASSERT_TRUE(desktop_->Command(desktop_->PlayerName(mpv), "Play"));
  // The command may return before the player reports its new status, and --check must find it
  // playing.
  ASSERT_TRUE(RealDesktop::WaitFor(
      [&] { return desktop_->Status(desktop_->PlayerName(mpv)) == "Playing"; }));
  RunResult check = desktop_->Run({CARVOX_BRIDGE_PATH, "--check"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  const std::string& out = check.out;
  EXPECT_NE(out.find("mixer: pulseaudio"), std::string::npos) << out;
  EXPECT_NE(out.find("title: Checked"), std::string::npos) << out;
  EXPECT_NE(out.find("title: Silent"), std::string::npos) << out;
  EXPECT_NE(out.find("app id: mpv"), std::string::npos) << out;
  EXPECT_NE(out.find("status: Playing"), std::string::npos) << out;
  EXPECT_NE(out.find("(current: the one that most recently started playing)"), std::string::npos)
      << out;
  EXPECT_NE(out.find("cover.png (readable"), std::string::npos) << out;
  EXPECT_NE(out.find("art: none (the player publishes no artwork)"), std::string::npos) << out;
  EXPECT_NE(out.find("mixer streams: #"), std::string::npos) << out;
  EXPECT_NE(out.find("mixer streams: none"), std::string::npos) << out;
}

TEST_F(BridgeServe, CheckNamesAMissingBusAndMixer) {
  // A session bus may also be found through XDG_RUNTIME_DIR, so that is pointed at a folder inside
  // the test's desktop.
  RunResult check = desktop_->Run({CARVOX_BRIDGE_PATH, "--check"}, kBound,
                                  {{"DBUS_SESSION_BUS_ADDRESS", ""},
                                   {"XDG_RUNTIME_DIR", desktop_->dir() + "/home"},
                                   {"PULSE_SERVER", "unix:" + desktop_->dir() + "/none"}});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.out.find("no session bus"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("no mixer"), std::string::npos) << check.out;
}

TEST_F(BridgeServe, CheckNamesAnEmptyBus) {
  RunResult check = desktop_->Run({CARVOX_BRIDGE_PATH, "--check"});
  // The bus and the mixer are there, but without a player the check still counts as failed.
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.out.find("no media players on the session bus"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("Flatpak"), std::string::npos) << check.out;
}

}  // namespace
}  // namespace carvox_test
