// The bridge client's door and its reader, on both builds (the Windows build's run under
// Wine): peers that race the bridge to the port and cannot prove the token cost it nothing,
// the same kind of notice passes once in a while with a count of those held back, and the
// reader sleeps until data or the stop. Test thread, the client's reader and the fake's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bridge/bridge_client.h"
#include "platform/bridge/line_outbox.h"
#include "support/fake_bridge.h"

namespace carvox_test {
namespace {

namespace bc = carvox::bridge_channel;
using carvox::platform::BridgeClient;
using carvox::platform::BridgeStartOptions;
using carvox::platform::NoticeGate;
using carvox::platform::PlatformError;

bc::State OnePlayer() {
  bc::State s;
  s.flags = bc::kDesktopHasBus;
  bc::Player p;
  p.id = 1;
  p.app_id = "mpv";
  p.title = "Song";
  s.players = {p};
  return s;
}

// Lines the client wrote, and a wait for one that holds some text.
struct Lines {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;

  void Add(const std::string& line) {
    {
      std::lock_guard guard(lock);
      lines.push_back(line);
    }
    changed.notify_all();
  }
  bool WaitFor(const std::string& text) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] {
      for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }
  std::vector<std::string> All() {
    std::lock_guard guard(lock);
    return lines;
  }
};

std::vector<uint8_t> HelloWith(const bc::Token& token) {
  bc::Hello hello;
  hello.token = token;
  hello.bridge_version = "racer";
  return bc::EncodeFrame(hello);
}

// Each case's racers connect before the bridge does and then stall. The start's bound is
// below the time a peer is given to greet, so a racer that held the door would fail it.
TEST(BridgeAdmission, PeersThatCannotProveTheTokenCostTheBridgeNothing) {
  struct Case {
    const char* name;
    int racers;
    // What a racer sends, given the real token (so that it can get it wrong).
    std::function<std::vector<uint8_t>(const bc::Token&)> bytes;
    bool refused_for_token;
  };
  const Case cases[] = {
      {"silent", 1, [](const bc::Token&) { return std::vector<uint8_t>{}; }, false},
      {"wrong token", 1,
       [](const bc::Token& real) {
         bc::Token wrong = real;
         wrong[7] ^= 0x40;
         return HelloWith(wrong);
       },
       true},
      {"half a greeting, then nothing", 1,
       [](const bc::Token& real) {
         std::vector<uint8_t> hello = HelloWith(real);
         hello.resize(hello.size() / 2);
         return hello;
       },
       false},
      {"another program", 1,
       [](const bc::Token&) {
         return std::vector<uint8_t>{'G', 'E', 'T'};
       },
       false},
      {"more silent peers than are waited on at once", 12,
       [](const bc::Token&) { return std::vector<uint8_t>{}; }, false},
      {"many wrong tokens", 12, [](const bc::Token&) { return HelloWith(bc::Token{}); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge bridge;
    bridge.first_state = OnePlayer();
    std::vector<std::unique_ptr<LoopbackPeer>> racers;
    Lines lines;
    BridgeStartOptions options;
    options.connect_bound_ms = 1500;
    options.log = [&lines](const std::string& line) { lines.Add(line); };
    options.launch = [&](uint16_t port, const bc::Token& token) {
      for (int i = 0; i < c.racers; ++i) {
        auto racer = std::make_unique<LoopbackPeer>();
        ASSERT_TRUE(racer->Connect(port));
        ASSERT_TRUE(racer->SendBytes(c.bytes(token)) || c.bytes(token).empty());
        racers.push_back(std::move(racer));
      }
      bridge.Launch(port, token);
    };
    std::unique_ptr<BridgeClient> client;
    try {
      client = BridgeClient::Start(options);
    } catch (const PlatformError& error) {
      ADD_FAILURE() << "the start failed with 0x" << std::hex << error.code();
      continue;
    }
    EXPECT_TRUE(client->Connected());
    ASSERT_TRUE(bridge.WaitForReceived(1));
    EXPECT_TRUE(std::holds_alternative<bc::Welcome>(bridge.Received()[0]));
    ASSERT_EQ(client->Manager()->GetSessions()->Size(), 1u);

    // Every racer is shut out. One with a wrong token is told so if it was read before the
    // bridge came in (the first always is: it greeted first), and learns nothing more.
    int refusals = 0;
    for (auto& racer : racers) {
      const std::optional<std::vector<uint8_t>> told = racer->ReadUntilClosed();
      ASSERT_TRUE(told.has_value()) << "a racer stayed connected";
      if (told->empty()) continue;
      bc::FrameReader reader;
      bc::Message message;
      size_t used = 0;
      ASSERT_TRUE(reader.Take(told->data(), told->size(), used, message));
      EXPECT_EQ(used, told->size());
      const auto* refused = std::get_if<bc::Refused>(&message);
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->reason, bc::RefusedReason::kToken);
      ++refusals;
    }
    EXPECT_EQ(refusals > 0, c.refused_for_token);
    client->Stop();
    // However many tried, the wrong token is logged once per start.
    int wrong_token_lines = 0;
    for (const std::string& line : lines.All())
      wrong_token_lines += line.find("wrong token") != std::string::npos;
    EXPECT_EQ(wrong_token_lines, c.refused_for_token ? 1 : 0);
  }
}

// The bridge's notices are the bridge's own texts; a kind is the text without its digits.
TEST(BridgeNotices, TheSameKindPassesOnceAWindowWithACountOfThoseHeldBack) {
  using Clock = NoticeGate::Clock;
  const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
  const auto later = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  struct Step {
    int at_ms;
    const char* text;
    std::vector<std::string> lines;
  };
  const std::string held1 = "carvox: 1 more notices from carvox-bridge were held back";
  const std::vector<Step> steps = {
      {0,
       "carvox-bridge: mpv did not answer (call 1)",
       {"carvox-bridge: mpv did not answer (call 1)"}},
      {1, "carvox-bridge: mpv did not answer (call 2)", {}},
      // The next line that passes first says how many were held back before it.
      {2, "carvox-bridge: art of vlc: HTTP 404", {held1, "carvox-bridge: art of vlc: HTTP 404"}},
      {3, "carvox-bridge: mpv did not answer (call 3)", {}},
      // A new window: the next of a kind passes again.
      {10'000,
       "carvox-bridge: mpv did not answer (call 4)",
       {held1, "carvox-bridge: mpv did not answer (call 4)"}},
      {10'001, "carvox-bridge: mpv did not answer (call 5)", {}},
  };
  NoticeGate gate;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    EXPECT_EQ(gate.Take(step.text, later(step.at_ms)), step.lines);
  }
  EXPECT_EQ(gate.HeldBackLine(), held1);
  EXPECT_EQ(gate.HeldBackLine(), "");

  // Texts that differ in more than digits are still bounded in each window.
  NoticeGate flood;
  size_t passed = 0;
  for (int i = 0; i < 100; ++i)
    passed += flood
                  .Take("carvox-bridge: player " + std::string(1, static_cast<char>('a' + i % 26)) +
                            std::string(1, static_cast<char>('a' + i / 26)),
                        later(i))
                  .size();
  EXPECT_EQ(passed, NoticeGate::kNoticesPerWindow);
}

// The outbox never waits for its writer: what finds the queue full is counted in a line of
// its own, and a close gives up on a write that hangs.
TEST(BridgeLines, AFullQueueCountsWhatItDropsAndACloseLeavesAHangingWrite) {
  struct Latch {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, open = false;
    std::vector<std::string> written;
  };
  auto latch = std::make_shared<Latch>();
  auto outbox = std::make_unique<carvox::platform::LineOutbox>([latch](const std::string& line) {
    std::unique_lock guard(latch->lock);
    latch->entered = true;
    latch->changed.notify_all();
    latch->changed.wait(guard, [&] { return latch->open; });
    latch->written.push_back(line);
  });
  outbox->Post("first");
  {
    std::unique_lock guard(latch->lock);
    ASSERT_TRUE(
        latch->changed.wait_for(guard, std::chrono::seconds(10), [&] { return latch->entered; }));
  }
  constexpr size_t kMore = 100;
  for (size_t i = 0; i < kMore; ++i) outbox->Post("line " + std::to_string(i));

  // The writer hangs in its first write: the close returns all the same.
  std::mutex lock;
  std::condition_variable closed_cv;
  bool closed = false;
  std::thread closer([&] {
    outbox->Close(50);
    std::lock_guard guard(lock);
    closed = true;
    closed_cv.notify_all();
  });
  {
    std::unique_lock guard(lock);
    EXPECT_TRUE(closed_cv.wait_for(guard, std::chrono::seconds(10), [&] { return closed; }));
  }
  closer.join();
  {
    std::lock_guard guard(latch->lock);
    latch->open = true;
  }
  latch->changed.notify_all();
  outbox.reset();

  // A second outbox, its writer free: every queued line and then the count come out.
  auto free_latch = std::make_shared<Latch>();
  {
    std::unique_lock guard(free_latch->lock);
    free_latch->open = true;
  }
  carvox::platform::LineOutbox second([free_latch](const std::string& line) {
    std::unique_lock guard(free_latch->lock);
    if (!free_latch->entered) {
      free_latch->entered = true;
      free_latch->changed.notify_all();
      free_latch->open = false;  // holds the first write until the test has posted the rest
      free_latch->changed.wait(guard, [&] { return free_latch->open; });
    }
    free_latch->written.push_back(line);
  });
  second.Post("first");
  {
    std::unique_lock guard(free_latch->lock);
    ASSERT_TRUE(free_latch->changed.wait_for(guard, std::chrono::seconds(10),
                                             [&] { return free_latch->entered; }));
  }
  for (size_t i = 0; i < kMore; ++i) second.Post("line " + std::to_string(i));
  {
    std::lock_guard guard(free_latch->lock);
    free_latch->open = true;
  }
  free_latch->changed.notify_all();
  second.Close(10'000);
  std::lock_guard guard(free_latch->lock);
  const size_t queued = carvox::platform::LineOutbox::kMostQueued;
  ASSERT_EQ(free_latch->written.size(), 1 + queued + 1);
  EXPECT_EQ(free_latch->written[queued], "line " + std::to_string(queued - 1));
  EXPECT_EQ(free_latch->written.back(),
            "carvox: " + std::to_string(kMore - queued) + " more lines were dropped");
}

// A flood of one kind through the channel: a bounded number of lines, and every notice either
// written or counted.
TEST(BridgeNotices, AFloodOfOneKindIsWrittenOnceAndCounted) {
  FakeBridge bridge;
  bridge.first_state = OnePlayer();
  Lines lines;
  BridgeStartOptions options;
  options.log = [&lines](const std::string& line) { lines.Add(line); };
  options.launch = [&](uint16_t port, const bc::Token& token) { bridge.Launch(port, token); };
  auto client = BridgeClient::Start(options);
  constexpr int kFlood = 5000;
  std::vector<uint8_t> bytes;
  for (int i = 0; i < kFlood; ++i) {
    const std::vector<uint8_t> frame =
        bc::EncodeFrame(bc::Notice{"carvox-bridge: a player sent signal " + std::to_string(i)});
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(bridge.SendBytes(bytes));
  ASSERT_TRUE(bridge.Send(bc::Notice{"carvox-bridge: the last word"}));
  ASSERT_TRUE(lines.WaitFor("the last word"));
  client->Stop();  // writes what it held back
  uint64_t written = 0, held = 0;
  for (const std::string& line : lines.All()) {
    if (line.find("a player sent signal") != std::string::npos) ++written;
    unsigned long long count = 0;
    if (std::sscanf(line.c_str(), "carvox: %llu more notices", &count) == 1) held += count;
  }
  EXPECT_GE(written, 1u);
  EXPECT_LE(lines.All().size(), 16u);
  EXPECT_EQ(written + held, static_cast<uint64_t>(kFlood));
}

// The reader's wait ends for data, for the end and for the stop, never for a timer: an idle
// spell leaves the count as it was, each notice adds to it, and the stop ends the wait.
TEST(BridgeReader, SleepsUntilDataOrTheStop) {
  FakeBridge bridge;
  bridge.first_state = OnePlayer();
  Lines lines;
  BridgeStartOptions options;
  options.log = [&lines](const std::string& line) { lines.Add(line); };
  options.launch = [&](uint16_t port, const bc::Token& token) { bridge.Launch(port, token); };
  auto client = BridgeClient::Start(options);
  const uint64_t before = client->ReaderWakes();
  // Longer than several of any timed wait the reader ever had (20 ms to 50 ms).
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(client->ReaderWakes(), before) << "the reader woke with nothing to read";
  for (const char* kind : {"one", "two", "three"}) {
    ASSERT_TRUE(bridge.Send(bc::Notice{std::string("carvox-bridge: notice ") + kind}));
    ASSERT_TRUE(lines.WaitFor(kind));
  }
  const uint64_t after_notices = client->ReaderWakes();
  EXPECT_GE(after_notices, before + 1);
  EXPECT_LE(after_notices, before + 3);
  client->Stop();  // joins the reader: its wait ended without any timer
  // At most the stop's own wake (none when the reader saw the stop before it waited again).
  EXPECT_LE(client->ReaderWakes(), after_notices + 1);
}

// Handlers run outside the channel's locks: one may remove itself from within, and once a
// remove has returned on another thread the handler never runs again.
TEST(BridgeEvents, AHandlerMayRemoveItselfAndARemovedOneNeverRunsAgain) {
  FakeBridge bridge;
  bridge.first_state = OnePlayer();
  BridgeStartOptions options;
  options.launch = [&](uint16_t port, const bc::Token& token) { bridge.Launch(port, token); };
  auto client = BridgeClient::Start(options);
  auto manager = client->Manager();

  struct SelfRemoving {
    carvox::platform::SessionManager* manager;
    carvox::platform::EventToken token;
    std::atomic<int> calls{0};
  } once{manager.get(), {}, {}};
  once.token = manager->AddCurrentSessionChanged(
      {[](void* context) {
         auto* self = static_cast<SelfRemoving*>(context);
         if (self->calls.fetch_add(1) == 0) self->manager->RemoveCurrentSessionChanged(self->token);
       },
       &once});
  std::atomic<int> counted{0};
  const auto counter = manager->AddCurrentSessionChanged(
      {[](void* n) { static_cast<std::atomic<int>*>(n)->fetch_add(1); }, &counted});
  bc::State state = OnePlayer();
  state.players.push_back(state.players[0]);
  state.players[1].id = 2;
  for (uint32_t current = 1; current <= 2; ++current) {
    state.current_player = current;
    ASSERT_TRUE(bridge.Send(state));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counted.load() < static_cast<int>(current) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(counted.load(), static_cast<int>(current));
  }
  EXPECT_EQ(once.calls.load(), 1);

  // Removed while the reader raises the event over and over: nothing runs after the remove.
  std::atomic<bool> removed{false};
  std::atomic<int> after_remove{0};
  struct Watch {
    std::atomic<bool>* removed;
    std::atomic<int>* after_remove;
  } watch{&removed, &after_remove};
  const auto watched = manager->AddCurrentSessionChanged({[](void* context) {
                                                            auto* w = static_cast<Watch*>(context);
                                                            if (w->removed->load())
                                                              w->after_remove->fetch_add(1);
                                                          },
                                                          &watch});
  std::vector<uint8_t> flips;
  for (int i = 0; i < 2000; ++i) {
    state.current_player = 1 + static_cast<uint32_t>(i % 2);
    const std::vector<uint8_t> frame = bc::EncodeFrame(state);
    flips.insert(flips.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(bridge.SendBytes(flips));
  manager->RemoveCurrentSessionChanged(watched);
  removed.store(true);
  manager->RemoveCurrentSessionChanged(counter);
  EXPECT_TRUE(client->Connected()) << "the flips broke the channel";
  client->Stop();
  EXPECT_EQ(after_remove.load(), 0);
}

}  // namespace
}  // namespace carvox_test
