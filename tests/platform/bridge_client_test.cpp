// The bridge client against a fake bridge on a real loopback connection: the greeting and its
// refusals, the listener on 127.0.0.1 until the bridge is in (the real carvox-bridge past a
// stalled racer), the mirrored desktop and its change events, requests matched to replies by
// id, the mixer and the art, a lost or hostile bridge, a bounded stop, and a notice flood into
// an error stream nobody reads. Linux only (bridge_admission_test.cpp runs on both builds).
// Test thread, the client's reader thread and the fake's.
#include "platform/bridge/bridge_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/bridge/bridge_os.h"
#include "shared/await.h"
#include "support/fake_bridge.h"
#include "support/module_state.h"
#include "support/tcp_table.h"
#include "support/thread_census.h"

namespace carvox_test {
namespace {

namespace bc = carvox::bridge_channel;
using carvox::platform::BridgeClient;
using carvox::platform::BridgeStartOptions;
using carvox::platform::PlatformError;

// The values are picked so that tests can derive them from the id: player 2 gets pid 5002 and
// artist "Band 2". Times are in microseconds, so each player is 200 s long and stands at 10 s. The
// mixer flag is set by default, and a test that wants a player without a stream has to clear it.
bc::Player MakePlayer(uint32_t id, const std::string& app, bc::PlayerStatus status,
                      const std::string& title) {
  bc::Player p;
  p.id = id;
  p.pid = 5000 + id;
  p.status = status;
  p.flags = bc::kPlayerHasMixer | bc::kPlayerCanPlay | bc::kPlayerCanPause;
  p.app_id = app;
  p.title = title;
  p.artist = "Band " + std::to_string(id);
  p.length_us = 200'000'000;
  p.position_us = 10'000'000;
  // A fixed read time makes two calls of TwoPlayers() give equal states, so a pushed desktop
  // differs just in the fields that a test changes.
  p.read_at_unix_us = 0;
  return p;
}

// Index and id differ by one here: players[0] has id 1, is paused and has no art; players[1] has
// id 2, is playing and has art with serial 3. Tests reach sessions by index, while current_player
// and requests carry the id.
bc::State TwoPlayers() {
  bc::State s;
  s.flags = bc::kDesktopHasBus | bc::kDesktopHasMixer;
  s.players = {MakePlayer(1, "mpv", bc::PlayerStatus::kPaused, "First"),
               MakePlayer(2, "spotify", bc::PlayerStatus::kPlaying, "Second")};
  s.players[1].flags |= bc::kPlayerHasArt;
  s.players[1].art_serial = 3;
  s.current_player = 2;
  return s;
}

// Polls the condition with a generous bound: the reader thread applies what the fake sends.
bool WaitUntil(const std::function<bool()>& condition) {
  // The steady clock keeps the bound right if the system time is set meanwhile. The condition is
  // tested before the clock, so one that already holds returns without a sleep.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Returns the error code of a PlatformError, or 0 when the call returns normally, so a comparison
// with an expected code also fails if nothing was thrown. An exception of another type passes
// through and fails the test.
uint32_t ThrownCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const PlatformError& error) {
    return error.code();
  }
  return 0;
}

class BridgeClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetModuleState(); }
  void TearDown() override {
    // The client stops before the fake closes, so the end of a test is a stop and not a lost
    // bridge. The pointer is null in tests that keep no client, and the test of Stop has already
    // stopped its client by now, so a second Stop has to be harmless.
    if (client) client->Stop();
    fake.Close();
    ResetModuleState();
  }

  // The options as a normal start needs them: launch notes the port and lets the fixture's fake
  // connect with the token. Both lambdas hold this, so neither may be called after the fixture is
  // gone. Tests replace single fields of the returned copy.
  BridgeStartOptions Options(uint32_t bound_ms = 5000) {
    BridgeStartOptions options;
    options.connect_bound_ms = bound_ms;
    options.launch = [this](uint16_t port, const bc::Token& token) {
      listening_port = port;
      fake.Launch(port, token);
    };
    options.log = [this](const std::string& line) {
      // Lines may be logged from a thread other than the test's, so writing here and copying in
      // Log() take the same lock.
      std::lock_guard guard(log_lock);
      log.push_back(line);
    };
    return options;
  }
  void StartClient() {
    // The state has to be in place before Start, because launch sets the fake going from within
    // that call. The same goes for fake.answer in the tests that set it.
    fake.first_state = TwoPlayers();
    client = BridgeClient::Start(Options());
  }
  std::vector<std::string> Log() {
    std::lock_guard guard(log_lock);
    return log;
  }

  // Members are destroyed in reverse order, so log and log_lock go before client does. The Stop in
  // TearDown comes earlier than both, which keeps a running client from logging into a destroyed
  // vector.
  FakeBridge fake;
  std::unique_ptr<BridgeClient> client;
  uint16_t listening_port = 0;
  std::mutex log_lock;
  std::vector<std::string> log;
};

TEST_F(BridgeClientTest, GreetingIsAnsweredWithTheWelcomeAndTheGamesProcess) {
  StartClient();
  ASSERT_TRUE(fake.WaitForReceived(1));
  const std::vector<bc::Message> received = fake.Received();
  const auto* welcome = std::get_if<bc::Welcome>(&received[0]);
  // get_if gives null when the first message is of another type, so this has to end the test
  // before the pointer is used.
  ASSERT_NE(welcome, nullptr);
  EXPECT_EQ(welcome->version, bc::kProtocolVersion);
  // Client and fake run inside the test process, so the pid in the welcome is the test's own.
  EXPECT_EQ(welcome->game_pid, static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(client->Connected());
}

TEST_F(BridgeClientTest, RefusedGreetings) {
  struct Case {
    const char* name;
    std::function<void(FakeBridge&)> setup;
    uint32_t code;
    std::optional<bc::RefusedReason> refusal;
  };
  bc::Token wrong{};
  wrong[0] = 1;
  const Case cases[] = {
      {"wrong token", [&](FakeBridge& f) { f.token_override = wrong; },
       carvox::platform::kErrorAccessDenied, bc::RefusedReason::kToken},
      {"older bridge", [](FakeBridge& f) { f.version = bc::kProtocolVersion - 1; },
       carvox::platform::kErrorBridgeVersion, bc::RefusedReason::kVersion},
      {"newer bridge", [](FakeBridge& f) { f.version = bc::kProtocolVersion + 1; },
       carvox::platform::kErrorBridgeVersion, bc::RefusedReason::kVersion},
      {"another program", [](FakeBridge& f) { f.greeting_bytes = {'H', 'T', 'T', 'P', '/', 1}; },
       carvox::platform::kErrorFail, std::nullopt},
      {"a request first",
       [](FakeBridge& f) {
         f.greeting_bytes = bc::EncodeFrame(bc::Request{1, bc::RequestKind::kPlay, 1, 0, 0});
       },
       carvox::platform::kErrorFail, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge peer;
    c.setup(peer);
    // The door stays open for the real bridge until the bound; then the start says why not.
    BridgeStartOptions options = Options(600);
    options.launch = [&peer](uint16_t port, const bc::Token& token) { peer.Launch(port, token); };
    EXPECT_EQ(ThrownCode([&] { BridgeClient::Start(options); }), c.code);
    if (c.refusal) {
      ASSERT_TRUE(peer.WaitForReceived(1));
      const std::vector<bc::Message> received = peer.Received();
      const auto* refused = std::get_if<bc::Refused>(&received[0]);
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->reason, *c.refusal);
    }
    EXPECT_TRUE(peer.WaitForClosed());
    for (const bc::Message& m : peer.Received())
      EXPECT_FALSE(std::holds_alternative<bc::Welcome>(m));
  }
  // The version line says what to do.
  bool said = false;
  for (const std::string& line : Log())
    said = said || line.find("speaks protocol") != std::string::npos;
  EXPECT_TRUE(said);
}

TEST_F(BridgeClientTest, NoConnectionAndAStopEndTheStart) {
  BridgeStartOptions options = Options(300);
  // Nothing is started, so nobody connects and the start has to run into its 300 ms bound.
  options.launch = [](uint16_t, const bc::Token&) {};
  EXPECT_EQ(ThrownCode([&] { BridgeClient::Start(options); }), carvox::platform::kErrorTimeout);

  std::atomic<bool> stop{false};
  // With a bound of 60 s, an end by timeout would give the other code and a long wait. A quick
  // kErrorCancelled can therefore come from nothing but cut_short.
  options.connect_bound_ms = 60000;
  options.cut_short = [&stop] { return stop.load(); };
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.store(true);
  });
  EXPECT_EQ(ThrownCode([&] { BridgeClient::Start(options); }), carvox::platform::kErrorCancelled);
  stopper.join();
}

// The listening socket exists only until the bridge is in, and only on 127.0.0.1.
TEST_F(BridgeClientTest, ListensOnLoopbackOnlyAndUntilTheBridgeIsIn) {
  fake.first_state = TwoPlayers();
  BridgeStartOptions options = Options();
  std::string listening;
  options.launch = [&](uint16_t port, const bc::Token& token) {
    listening_port = port;
    char wanted[8];
    std::snprintf(wanted, sizeof(wanted), ":%04X", port);
    for (const auto& [inode, socket] : carvox_test::TcpTable("/proc/self")) {
      const std::string& local = socket.local;
      if (socket.state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted)
        listening = local;
    }
    fake.Launch(port, token);
  };
  client = BridgeClient::Start(options);
  EXPECT_EQ(
      listening, "0100007F" + std::string(":") + [&] {
        char hex[5];
        std::snprintf(hex, sizeof(hex), "%04X", listening_port);
        return std::string(hex);
      }());

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listening_port);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
}

TEST_F(BridgeClientTest, SessionsMirrorThePushedDesktop) {
  StartClient();
  auto manager = client->Manager();
  auto list = manager->GetSessions();
  // The list keeps the order of the pushed state, so index 0 is player 1. The current session is
  // found by id and is the second entry.
  ASSERT_EQ(list->Size(), 2u);
  EXPECT_EQ(list->GetAt(0)->SourceAppUserModelId(), u"mpv");
  auto current = manager->GetCurrentSession();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->SourceAppUserModelId(), u"spotify");
  EXPECT_EQ(current->GetPlaybackInfo()->PlaybackStatus(), carvox::platform::kPlaybackPlaying);
  auto properties = carvox::AwaitResult(*current->TryGetMediaPropertiesAsync());
  EXPECT_EQ(properties->Title(), u"Second");
  EXPECT_EQ(properties->Artist(), u"Band 2");
  EXPECT_TRUE(properties->Thumbnail());
  EXPECT_FALSE(carvox::AwaitResult(*list->GetAt(0)->TryGetMediaPropertiesAsync())->Thumbnail());

  auto timeline = current->GetTimelineProperties();
  // Sessions count time in units of 100 ns, ten to a microsecond: 200'000'000 us becomes
  // 2'000'000'000, and the position of 10 s becomes 100'000'000.
  EXPECT_EQ(timeline->EndTime() - timeline->StartTime(), 2'000'000'000);
  EXPECT_GE(timeline->Position(), 100'000'000);  // read at 10 s, moved on while playing

  // A later desktop: the session object sees its player's new state; a player that left
  // reads as closed, with its last texts.
  bc::State later = TwoPlayers();
  // Player 2 is changed at index 1 before the erase, which moves it to index 0. The objects
  // current and first were handed out earlier and must follow their player's id, not its place in
  // the list.
  later.players[1].status = bc::PlayerStatus::kPaused;
  later.players[1].title = "Third";
  later.players.erase(later.players.begin());
  auto first = list->GetAt(0);
  ASSERT_TRUE(fake.Send(later));
  // Waiting for the status is enough: the new title and the missing player came in the same state,
  // so the checks below read them without another wait.
  ASSERT_TRUE(WaitUntil([&] {
    return current->GetPlaybackInfo()->PlaybackStatus() == carvox::platform::kPlaybackPaused;
  }));
  EXPECT_EQ(carvox::AwaitResult(*current->TryGetMediaPropertiesAsync())->Title(), u"Third");
  EXPECT_EQ(first->GetPlaybackInfo()->PlaybackStatus(), carvox::platform::kPlaybackClosed);
  EXPECT_EQ(first->SourceAppUserModelId(), u"mpv");
  EXPECT_EQ(manager->GetSessions()->Size(), 1u);
}

// Every listing hands out objects of its own, but one player of the bridge is one session while
// it lives: the worker tells a player of the same app, or one that came back, by this.
TEST_F(BridgeClientTest, OnePlayerIsOneSessionAndCarriesTheNameItGivesItself) {
  bc::State first = TwoPlayers();
  first.players[0].identity = "mpv Media Player";
  first.players[1].app_id = "mpv";  // a second player of the same app
  fake.first_state = first;
  client = BridgeClient::Start(Options());
  auto manager = client->Manager();
  auto one = manager->GetSessions();
  auto two = manager->GetSessions();
  ASSERT_EQ(one->Size(), 2u);
  EXPECT_TRUE(one->GetAt(0)->SameSession(*two->GetAt(0)));
  EXPECT_TRUE(one->GetAt(1)->SameSession(*two->GetAt(1)));
  EXPECT_FALSE(one->GetAt(0)->SameSession(*two->GetAt(1))) << "two players of one app";
  EXPECT_EQ(one->GetAt(0)->DisplayName(), u"mpv Media Player");
  EXPECT_EQ(one->GetAt(1)->DisplayName(), u"");

  // The first player quits and a player of that app comes back: a new id, another session.
  auto before = one->GetAt(0);
  bc::State later = TwoPlayers();
  later.players[0].id = 7;
  ASSERT_TRUE(fake.Send(later));
  ASSERT_TRUE(WaitUntil([&] {
    auto now = manager->GetSessions();
    return now->Size() == 2 && !before->SameSession(*now->GetAt(0));
  }));
  EXPECT_FALSE(before->SameSession(*manager->GetSessions()->GetAt(0)));
}

// Each change raises the events a system would: the manager's for the list and the current
// player, the session's for its status, texts and timeline; a removed handler never runs.
TEST_F(BridgeClientTest, ChangesRaiseTheirEvents) {
  StartClient();
  auto manager = client->Manager();
  auto session = manager->GetSessions()->GetAt(1);  // player 2
  // The handlers run on the client's reader thread while the test thread reads the counts, hence
  // the atomics.
  struct Counts {
    std::atomic<int> sessions{0}, current{0}, playback{0}, properties{0}, timeline{0};
  } counts;
  auto handler = [](std::atomic<int>& n) {
    // A handler is a plain function pointer with a context pointer, so the lambda captures nothing
    // and gets its counter through the context. The counters live on this stack, so the handlers
    // are removed before the test ends.
    return carvox::platform::EventHandler{
        [](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }, &n};
  };
  auto t1 = manager->AddSessionsChanged(handler(counts.sessions));
  auto t2 = manager->AddCurrentSessionChanged(handler(counts.current));
  auto t3 = session->AddPlaybackInfoChanged(handler(counts.playback));
  auto t4 = session->AddMediaPropertiesChanged(handler(counts.properties));
  auto t5 = session->AddTimelinePropertiesChanged(handler(counts.timeline));

  struct Step {
    const char* name;
    std::function<void(bc::State&)> change;
    std::atomic<int>* raised;
  };
  const Step steps[] = {
      {"status", [](bc::State& s) { s.players[1].status = bc::PlayerStatus::kPaused; },
       &counts.playback},
      {"title", [](bc::State& s) { s.players[1].title = "New"; }, &counts.properties},
      {"art", [](bc::State& s) { s.players[1].art_serial = 4; }, &counts.properties},
      {"seek", [](bc::State& s) { s.players[1].position_us = 1; }, &counts.timeline},
      {"player joins",
       [](bc::State& s) {
         s.players.push_back(MakePlayer(9, "vlc", bc::PlayerStatus::kStopped, "x"));
       },
       &counts.sessions},
      {"current moves", [](bc::State& s) { s.current_player = 1; }, &counts.current},
  };
  // One desktop is changed step by step and keeps the earlier changes, so each push differs from
  // the one before by that step alone.
  bc::State desktop = TwoPlayers();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Read before the send, since the event may arrive before Send returns. A count taken later
    // could already include it, and the wait would then run out.
    const int before = step.raised->load();
    step.change(desktop);
    ASSERT_TRUE(fake.Send(desktop));
    EXPECT_TRUE(WaitUntil([&] { return step.raised->load() > before; }));
  }
  // The same desktop again raises nothing; a sentinel change after it shows it was read.
  const int properties = counts.properties.load(), playback = counts.playback.load();
  ASSERT_TRUE(fake.Send(desktop));
  desktop.players[1].position_us = 2;
  const int timeline = counts.timeline.load();
  ASSERT_TRUE(fake.Send(desktop));
  EXPECT_TRUE(WaitUntil([&] { return counts.timeline.load() > timeline; }));
  // Messages on one connection are read in order, so once the sentinel's timeline event has come,
  // the repeated desktop before it has been handled as well, and these counts are final.
  EXPECT_EQ(counts.properties.load(), properties);
  EXPECT_EQ(counts.playback.load(), playback);

  // Removed while desktops stream in: after the remove returns, the handler never runs.
  std::atomic<bool> streaming{true};
  std::thread pusher([&] {
    bc::State s = desktop;
    for (int64_t i = 0; streaming.load() && i < 100000; ++i) {
      // Each push has a new position, as an unchanged desktop would raise nothing. The cap on the
      // loop ends the thread even if streaming is never cleared.
      s.players[1].position_us = 100 + i;
      if (!fake.Send(s)) break;
    }
  });
  // Several events must have come through first, so that the remove happens while the stream is
  // really running.
  EXPECT_TRUE(WaitUntil([&] { return counts.timeline.load() > timeline + 3; }));
  session->RemoveTimelinePropertiesChanged(t5);
  const int after_remove = counts.timeline.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // desktops keep coming meanwhile
  EXPECT_EQ(counts.timeline.load(), after_remove);
  streaming.store(false);
  pusher.join();
  manager->RemoveSessionsChanged(t1);
  manager->RemoveCurrentSessionChanged(t2);
  session->RemovePlaybackInfoChanged(t3);
  session->RemoveMediaPropertiesChanged(t4);
}

TEST_F(BridgeClientTest, RequestsAreMatchedToRepliesById) {
  std::mutex lock;
  std::vector<bc::Request> held;  // answered later, in reverse order
  // Three outcomes are set up: play is accepted and gives true, pause is not accepted and gives
  // false without an error, and previous carries an error code, which the awaiting caller gets as
  // an exception. Next gets no reply yet and is kept for the test to answer by hand.
  fake.answer = [&](const bc::Request& r) -> std::optional<bc::Reply> {
    if (r.kind == bc::RequestKind::kNext) {
      std::lock_guard guard(lock);
      held.push_back(r);
      return std::nullopt;
    }
    bc::Reply reply;
    reply.kind = r.kind;
    reply.accepted = r.kind == bc::RequestKind::kPlay;
    if (r.kind == bc::RequestKind::kPrevious) reply.code = carvox::platform::kErrorNotFound;
    return reply;
  };
  StartClient();
  auto session = client->Manager()->GetSessions()->GetAt(0);
  EXPECT_TRUE(carvox::AwaitResult(*session->TryPlayAsync()));
  EXPECT_FALSE(carvox::AwaitResult(*session->TryPauseAsync()));
  EXPECT_EQ(ThrownCode([&] { carvox::AwaitResult(*session->TrySkipPreviousAsync()); }),
            carvox::platform::kErrorNotFound);

  auto a = session->TrySkipNextAsync();
  auto b = session->TrySkipNextAsync();
  // Both requests have to be in before held is indexed. Nothing is added after that, so the lines
  // below read it without the lock.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard guard(lock);
    return held.size() == 2;
  }));
  // b's reply comes first and says accepted; a's says refused: each lands on its own.
  bc::Reply rb{held[1].id, bc::RequestKind::kNext, 0, true, 0, {}};
  bc::Reply ra{held[0].id, bc::RequestKind::kNext, 0, false, 0, {}};
  // No request carries this id. The reply is sent first and must be dropped without completing a
  // or b and without ending the connection, which the check of Connected() confirms.
  bc::Reply stray{9999, bc::RequestKind::kNext, 0, true, 0, {}};
  ASSERT_TRUE(fake.Send(stray));
  ASSERT_TRUE(fake.Send(rb));
  ASSERT_TRUE(fake.Send(ra));
  EXPECT_TRUE(carvox::AwaitResult(*b));
  EXPECT_FALSE(carvox::AwaitResult(*a));
  EXPECT_TRUE(client->Connected());

  for (const bc::Message& m : fake.Received()) {
    if (auto* r = std::get_if<bc::Request>(&m)) {
      // The session at index 0 belongs to the player with id 1, and it is the id that goes out
      // with the request.
      EXPECT_EQ(r->player, 1u);
    }
  }
}

TEST_F(BridgeClientTest, MixerListsPlayersWithStreamsAndSetsTheirLevel) {
  std::atomic<float> level{0.5f};
  // A set request stores its level first and each reply then reports the stored one, so the fake
  // behaves like a mixer that remembers.
  fake.answer = [&](const bc::Request& r) -> std::optional<bc::Reply> {
    bc::Reply reply;
    reply.kind = r.kind;
    if (r.kind == bc::RequestKind::kSetVolume) level.store(r.level);
    reply.level = level.load();
    return reply;
  };
  bc::State desktop = TwoPlayers();
  // Of the three players just player 2 may be listed: player 1 loses its mixer flag here, and the
  // third one gets the pid of this process.
  desktop.players[0].flags &= ~bc::kPlayerHasMixer;
  desktop.players.push_back(MakePlayer(7, "game", bc::PlayerStatus::kPlaying, "own"));
  desktop.players.back().pid = static_cast<uint32_t>(getpid());  // the game's own stream
  fake.first_state = desktop;
  client = BridgeClient::Start(Options());

  auto sessions = client->Enumerator()
                      ->GetDefaultRenderEndpoint()
                      ->ActivateSessionManager()
                      ->GetSessionEnumerator();
  ASSERT_EQ(sessions->GetCount(), 1);
  auto session = sessions->GetSession(0);
  EXPECT_EQ(session->QueryControl2()->GetProcessId(), 5002u);
  // The bridge sends no path, so the player's app id stands in for the image path. A pid that no
  // player has is an error.
  EXPECT_EQ(client->ProcessImagePath(5002), u"spotify");
  EXPECT_EQ(ThrownCode([&] { client->ProcessImagePath(1234); }), carvox::platform::kErrorNotFound);
  auto volume = session->QuerySimpleAudioVolume();
  EXPECT_FLOAT_EQ(volume->GetMasterVolume(), 0.5f);
  volume->SetMasterVolume(1.7f);  // clamped before it leaves
  // The level is checked without a wait, so SetMasterVolume may not return before the bridge has
  // handled the request.
  EXPECT_FLOAT_EQ(level.load(), 1.0f);
  volume->SetMasterVolume(0.25f);
  EXPECT_FLOAT_EQ(volume->GetMasterVolume(), 0.25f);

  // The players still carry their own mixer flags. The desktop's flag alone decides that there is
  // no endpoint any more.
  desktop.flags = bc::kDesktopHasBus;  // the sound server went away
  ASSERT_TRUE(fake.Send(desktop));
  EXPECT_TRUE(WaitUntil([&] {
    return ThrownCode([&] { client->Enumerator()->GetDefaultRenderEndpoint(); }) ==
           carvox::platform::kErrorNotFound;
  }));
}

TEST_F(BridgeClientTest, ArtComesByItsSerialThroughTheSystemsReader) {
  const std::vector<uint8_t> bytes = {0x89, 'P', 'N', 'G', 1, 2, 3};
  fake.answer = [&](const bc::Request& r) -> std::optional<bc::Reply> {
    bc::Reply reply;
    reply.kind = r.kind;
    // Art is given out for one pair of player and serial, so a request with a wrong serial gets
    // the error and the wait for the stream below throws.
    if (r.art_serial == 3 && r.player == 2)
      reply.art = bytes;
    else
      reply.code = carvox::platform::kErrorNotFound;
    return reply;
  };
  StartClient();
  auto properties =
      carvox::AwaitResult(*client->Manager()->GetCurrentSession()->TryGetMediaPropertiesAsync());
  auto stream = carvox::AwaitResult(*properties->Thumbnail()->OpenReadAsync());
  ASSERT_EQ(stream->Size(), bytes.size());
  auto reader = carvox::platform::CreateDataReader(*stream);
  // Asking for more than there is loads what remains: 100 are asked for and 7 arrive. Once those
  // are read, even one more byte is an error.
  EXPECT_EQ(carvox::AwaitResult(*reader->LoadAsync(100)), bytes.size());
  std::vector<uint8_t> got(bytes.size());
  reader->ReadBytes(static_cast<uint32_t>(got.size()), got.data());
  EXPECT_EQ(got, bytes);
  EXPECT_NE(ThrownCode([&] { reader->ReadBytes(1, got.data()); }), 0u);
}

// A bridge that goes away, or sends what no bridge may, ends the channel: pending requests
// end in an error, every subscriber hears of it, and every later call fails.
TEST_F(BridgeClientTest, ALostOrHostileBridgeEndsTheChannel) {
  struct Case {
    const char* name;
    std::function<void(FakeBridge&)> act;
  };
  const Case cases[] = {
      {"closes", [](FakeBridge& f) { f.Close(); }},
      {"malformed frame",
       [](FakeBridge& f) {
         f.SendBytes({2, 0, 0, 0, 99, 0, 0});
       }},
      {"state over its bound",
       [](FakeBridge& f) {
         // Five bytes are sent and no body follows, so the client has to give up on these alone.
         // Waiting for the rest would hang past the bound of WaitUntil.
         f.SendBytes({0xFF, 0xFF, 0xFF, 0x00, static_cast<uint8_t>(bc::MessageType::kState)});
       }},
      {"a second greeting", [](FakeBridge& f) { f.Send(bc::Hello{}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge peer;
    peer.first_state = TwoPlayers();
    // With no reply ever coming, the play request below is sure to be pending when the channel
    // ends.
    peer.answer = [](const bc::Request&) { return std::nullopt; };  // never answers
    BridgeStartOptions options = Options();
    options.launch = [&peer](uint16_t port, const bc::Token& token) { peer.Launch(port, token); };
    auto bridge = BridgeClient::Start(options);
    auto manager = bridge->Manager();
    std::atomic<int> woken{0};
    auto token = manager->AddSessionsChanged(
        {[](void* n) { static_cast<std::atomic<int>*>(n)->fetch_add(1); }, &woken});
    auto pending = manager->GetSessions()->GetAt(0)->TryPlayAsync();
    c.act(peer);
    EXPECT_TRUE(WaitUntil([&] { return !bridge->Connected(); }));
    EXPECT_EQ(ThrownCode([&] { carvox::AwaitResult(*pending); }),
              carvox::platform::kErrorBridgeGone);
    EXPECT_GT(woken.load(), 0);
    EXPECT_EQ(ThrownCode([&] { manager->GetSessions(); }), carvox::platform::kErrorBridgeGone);
    // Removing a handler has to work after the loss too. The counter is declared after bridge and
    // is destroyed before it, so the handler is taken off and the client stopped while the counter
    // still exists.
    manager->RemoveSessionsChanged(token);
    bridge->Stop();
  }
}

// A stop while a request hangs ends in bounded time, ends the request and leaves no thread.
TEST_F(BridgeClientTest, StopEndsPendingWorkAndItsThread) {
  fake.answer = [](const bc::Request&) { return std::nullopt; };
  StartClient();
  EXPECT_EQ(ThreadsNamed("carvox bridge"), 1);
  auto pending = client->Manager()->GetSessions()->GetAt(0)->TryPlayAsync();
  std::atomic<bool> done{false};
  pending->OnCompleted([&done] { done.store(true); });
  client->Stop();
  // There is no wait between Stop and this check: the completion has to have run by the time Stop
  // returns.
  EXPECT_TRUE(done.load());
  EXPECT_EQ(pending->Status(), carvox::platform::AsyncStatus::kError);
  EXPECT_EQ(ThreadsNamed("carvox bridge"), 0);
  EXPECT_TRUE(fake.WaitForClosed());
  EXPECT_FALSE(client->Connected());
}

// The real carvox-bridge, started after a peer that won the race to the port and stalls: it
// still gets in, at once (the start's bound is below the time a peer has to greet).
TEST_F(BridgeClientTest, TheRealBridgeGetsInPastAStalledRacer) {
  namespace os = carvox::platform::bridge_os;
  LoopbackPeer racer;
  uint32_t bridge_pid = 0;
  BridgeStartOptions options = Options(1500);
  options.launch = [&](uint16_t port, const bc::Token& token) {
    ASSERT_TRUE(racer.Connect(port));
    // Without a session bus or a sound server: the bridge serves an empty desktop.
    bridge_pid = os::StartProgram(CARVOX_BRIDGE_PATH,
                                  {{bc::kPortVariable, std::to_string(port)},
                                   {bc::kTokenVariable, bc::TokenToHex(token)},
                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                                   {"PULSE_SERVER", "unix:/nonexistent"}});
  };
  try {
    client = BridgeClient::Start(options);
  } catch (const PlatformError& error) {
    ADD_FAILURE() << "the start failed with 0x" << std::hex << error.code();
  }
  if (client) {
    EXPECT_TRUE(client->Connected());
    EXPECT_TRUE(racer.ReadUntilClosed().has_value()) << "the racer stayed connected";
    client->Stop();
  }
  // Its connection closed, the bridge ends by itself (the stop reaped it, or it is reaped here).
  EXPECT_TRUE(WaitUntil([&] { return !os::ProgramRuns(bridge_pid); }));
  os::EndProgram(bridge_pid, 0);
}

// The game's error stream a pipe nobody reads, and a bridge that floods notices: the reader
// goes on applying desktops and the stop returns, bounded, with no write holding it.
TEST_F(BridgeClientTest, AFloodOfNoticesIntoAStreamNobodyReadsNeverHoldsTheStop) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const int saved_stderr = dup(2);
  ASSERT_GE(saved_stderr, 0);
  ASSERT_EQ(dup2(pipe_ends[1], 2), 2);
  // Left ignored: a writer still in its write when the pipe goes must not end the program.
  signal(SIGPIPE, SIG_IGN);
  // Full before the first line: the next write to the stream blocks.
  fcntl(2, F_SETFL, fcntl(2, F_GETFL) | O_NONBLOCK);
  const std::vector<char> fill(4096, 'x');
  while (write(2, fill.data(), fill.size()) > 0) {
  }
  fcntl(2, F_SETFL, fcntl(2, F_GETFL) & ~O_NONBLOCK);

  fake.first_state = TwoPlayers();
  BridgeStartOptions options = Options();
  options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  client = BridgeClient::Start(options);
  std::vector<uint8_t> flood;
  for (int i = 0; i < 10'000; ++i) {
    // Kinds that differ, so that as many lines as the gate lets by are written.
    const std::vector<uint8_t> frame = bc::EncodeFrame(
        bc::Notice{"carvox-bridge: player " + std::string(1, static_cast<char>('a' + i % 26)) +
                   " signalled " + std::to_string(i)});
    flood.insert(flood.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(fake.SendBytes(flood));
  bc::State changed = TwoPlayers();
  changed.players[0].title = "After the flood";
  ASSERT_TRUE(fake.Send(changed));
  EXPECT_TRUE(WaitUntil([&] {
    return client->Manager()
               ->GetSessions()
               ->GetAt(0)
               ->TryGetMediaPropertiesAsync()
               ->GetResults()
               ->Title() == u"After the flood";
  }));

  std::mutex lock;
  std::condition_variable stopped_cv;
  bool stopped = false;
  std::thread stopper([&] {
    client->Stop();
    std::lock_guard guard(lock);
    stopped = true;
    stopped_cv.notify_all();
  });
  bool in_time;
  {
    std::unique_lock guard(lock);
    in_time = stopped_cv.wait_for(guard, std::chrono::seconds(10), [&] { return stopped; });
  }
  EXPECT_TRUE(in_time) << "the stop waited on a write nobody reads";
  // The stream comes back and the pipe goes: a writer still in its write returns from it.
  dup2(saved_stderr, 2);
  close(saved_stderr);
  close(pipe_ends[1]);
  close(pipe_ends[0]);
  if (in_time) {
    stopper.join();
  } else {
    stopper.detach();
  }
  EXPECT_FALSE(client->Connected());
}

// A synchronous mixer call that gets no reply gives up at its bound, or at once on a stop.
TEST_F(BridgeClientTest, AMixerCallWithoutReplyEndsOnTheStop) {
  fake.answer = [](const bc::Request&) { return std::nullopt; };
  std::atomic<bool> stop{false};
  BridgeStartOptions options = Options();
  // The same function that can end the start is asked again later, while a synchronous mixer call
  // waits for its reply.
  options.cut_short = [&stop] { return stop.load(); };
  fake.first_state = TwoPlayers();
  client = BridgeClient::Start(options);
  auto volume = client->Enumerator()
                    ->GetDefaultRenderEndpoint()
                    ->ActivateSessionManager()
                    ->GetSessionEnumerator()
                    ->GetSession(0)
                    ->QuerySimpleAudioVolume();
  std::thread stopper([&] {
    // Waiting for the request makes the stop fall while GetMasterVolume is blocked, not before it
    // begins. The code then tells the stop apart from a call that ran out of time.
    fake.WaitForReceived(2);  // welcome, then the volume request
    stop.store(true);
  });
  EXPECT_EQ(ThrownCode([&] { volume->GetMasterVolume(); }), carvox::platform::kErrorCancelled);
  stopper.join();
}

}  // namespace
}  // namespace carvox_test
