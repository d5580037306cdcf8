// The simulated desktop's change events: which change raises which event, removal by token,
// and the fault that stops an app's or the manager's events. Test thread, plus the desktop's
// thread that delivers the events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "media_fixture.h"

namespace carvox_test {
namespace {

namespace sim = carvox::sim;
using carvox::platform::EventHandler;
using carvox::platform::EventToken;

enum Kind { kCurrent, kSessions, kTimeline, kPlayback, kProperties, kKinds };

struct Counts {
  std::atomic<int> n[kKinds] = {};
};

struct Slot {
  Counts* counts;
  Kind kind;
};

void Count(void* context) {
  auto* slot = static_cast<Slot*>(context);
  slot->counts->n[slot->kind].fetch_add(1);
}

// Every event of the manager and of one app's session, counted by kind.
class Listener {
 public:
  explicit Listener(int app_index) {
    for (int k = 0; k < kKinds; ++k) slots_[k] = {&counts_, static_cast<Kind>(k)};
    manager_ = NewManager();
    auto list = manager_->GetSessions();
    session_ = list->GetAt(static_cast<uint32_t>(app_index));
    tokens_[kCurrent] = manager_->AddCurrentSessionChanged(Handler(kCurrent));
    tokens_[kSessions] = manager_->AddSessionsChanged(Handler(kSessions));
    tokens_[kTimeline] = session_->AddTimelinePropertiesChanged(Handler(kTimeline));
    tokens_[kPlayback] = session_->AddPlaybackInfoChanged(Handler(kPlayback));
    tokens_[kProperties] = session_->AddMediaPropertiesChanged(Handler(kProperties));
  }
  ~Listener() { RemoveAll(); }
  void RemoveAll() {
    if (removed_) return;
    removed_ = true;
    manager_->RemoveCurrentSessionChanged(tokens_[kCurrent]);
    manager_->RemoveSessionsChanged(tokens_[kSessions]);
    session_->RemoveTimelinePropertiesChanged(tokens_[kTimeline]);
    session_->RemovePlaybackInfoChanged(tokens_[kPlayback]);
    session_->RemoveMediaPropertiesChanged(tokens_[kProperties]);
  }
  // The counts once every raised event is delivered, then zeroed.
  std::vector<int> Take() {
    EXPECT_TRUE(sim::FlushEvents());
    std::vector<int> out;
    for (auto& n : counts_.n) out.push_back(n.exchange(0));
    return out;
  }
  // The counts as they stand.
  std::vector<int> Peek() {
    std::vector<int> out;
    for (auto& n : counts_.n) out.push_back(n.load());
    return out;
  }

 private:
  EventHandler Handler(Kind kind) { return {Count, &slots_[kind]}; }
  Counts counts_;
  Slot slots_[kKinds];
  carvox::platform::SessionManagerPtr manager_;
  carvox::platform::MediaSessionPtr session_;
  EventToken tokens_[kKinds];
  bool removed_ = false;
};

using SessionEventsTest = MediaTest;

TEST_F(SessionEventsTest, EachChangeRaisesItsEvents) {
  // Counts in the order current, sessions, timeline, playback, properties.
  struct Case {
    const char* name;
    void (*change)(int app, int other);
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"another app opens", [](int, int) { sim::AddMediaApp(u"Vlc", {}); }, {0, 1, 0, 0, 0}},
      {"another app closes", [](int, int other) { sim::RemoveMediaApp(other); }, {0, 1, 0, 0, 0}},
      {"current session", [](int app, int) { sim::SetCurrentSession(app); }, {1, 0, 0, 0, 0}},
      {"plays in the app",
       [](int app, int) { sim::SetPlaybackStatus(app, carvox::platform::kPlaybackPlaying); },
       {0, 0, 1, 1, 0}},
      {"track in the app", [](int app, int) { sim::SetTrack(app, 1); }, {0, 0, 1, 0, 1}},
      {"seek", [](int app, int) { sim::SetPositionMs(app, 5000); }, {0, 0, 1, 0, 0}},
      {"late thumbnail of the current track",
       [](int app, int) {
         sim::SetTrackThumbnail(app, 0, {1, 2, 3});
       },
       {0, 0, 0, 0, 1}},
      {"thumbnail of another track",
       [](int app, int) { sim::SetTrackThumbnail(app, 1, {1}); },
       {0, 0, 0, 0, 0}},
      {"the other app's track", [](int, int other) { sim::SetTrack(other, 0); }, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    sim::ResetDesktop();
    int app = sim::AddMediaApp(u"Spotify.exe", {Track(u"A", u"B"), Track(u"C", u"D")});
    int other = sim::AddMediaApp(u"Chrome", {Track(u"V", u"")});
    Listener listener(0);
    listener.Take();
    c.change(app, other);
    EXPECT_EQ(listener.Take(), c.expected) << c.name;
  }
}

TEST_F(SessionEventsTest, RequestsTheAppAcceptsRaiseEventsAndRefusedOnesDoNot) {
  int app = sim::AddMediaApp(u"Spotify.exe", {Track(u"A", u"B"), Track(u"C", u"D")});
  Listener listener(0);
  listener.Take();
  auto list = NewManager()->GetSessions();
  auto session = list->GetAt(0);
  carvox::AwaitResult(*session->TryPlayAsync());
  EXPECT_EQ(listener.Take(), (std::vector<int>{0, 0, 1, 1, 0})) << "play";
  carvox::AwaitResult(*session->TrySkipNextAsync());
  EXPECT_EQ(listener.Take(), (std::vector<int>{0, 0, 1, 0, 1})) << "next";
  sim::SetRefusesRequests(app, true);
  carvox::AwaitResult(*session->TryPauseAsync());
  EXPECT_EQ(listener.Take(), (std::vector<int>{0, 0, 0, 0, 0})) << "refused pause";
}

TEST_F(SessionEventsTest, RemovedHandlersAreNeverCalledAgain) {
  int app = sim::AddMediaApp(u"Spotify.exe", {Track(u"A", u"B"), Track(u"C", u"D")});
  Listener listener(0);
  EXPECT_EQ(sim::EventSubscriptionCount(), 5);
  // Changes raised just before the remove: once it returns, none of them reaches a handler.
  listener.Take();
  for (int i = 0; i < 50; ++i) {
    sim::SetTrack(app, i % 2);
    sim::AddMediaApp(u"Vlc", {});
  }
  listener.RemoveAll();
  const std::vector<int> at_remove = listener.Peek();
  sim::SetTrack(app, 0);
  sim::SetCurrentSession(app);
  EXPECT_TRUE(sim::FlushEvents());
  EXPECT_EQ(listener.Peek(), at_remove);
  EXPECT_EQ(sim::EventSubscriptionCount(), 0);
}

TEST_F(SessionEventsTest, StoppedEventsRaiseNothingUntilResumed) {
  int app = sim::AddMediaApp(u"Spotify.exe", {Track(u"A", u"B"), Track(u"C", u"D")});
  Listener listener(0);
  listener.Take();
  sim::SetAppEventsStopped(app, true);
  sim::SetManagerEventsStopped(true);
  sim::SetTrack(app, 1);
  sim::SetCurrentSession(app);
  sim::AddMediaApp(u"Vlc", {});
  EXPECT_EQ(listener.Take(), (std::vector<int>{0, 0, 0, 0, 0}));
  sim::SetAppEventsStopped(app, false);
  sim::SetManagerEventsStopped(false);
  sim::SetTrack(app, 0);
  sim::SetCurrentSession(app);
  EXPECT_EQ(listener.Take(), (std::vector<int>{1, 0, 1, 0, 1}));
}

TEST_F(SessionEventsTest, FaultedAddFailsAndFaultedRemoveKeepsTheHandler) {
  sim::AddMediaApp(u"Spotify.exe", {Track(u"A", u"B")});
  auto manager = NewManager();
  sim::InjectFault("Manager.AddSessionsChanged", {.times = 1});
  EXPECT_THROW(manager->AddSessionsChanged({Count, nullptr}), carvox::platform::PlatformError);
  EXPECT_EQ(sim::EventSubscriptionCount(), 0);
  Counts counts;
  Slot slot{&counts, kSessions};
  EventToken token = manager->AddSessionsChanged({Count, &slot});
  sim::InjectFault("Manager.RemoveSessionsChanged", {.times = 1});
  EXPECT_THROW(manager->RemoveSessionsChanged(token), carvox::platform::PlatformError);
  EXPECT_EQ(sim::EventSubscriptionCount(), 1);
  manager->RemoveSessionsChanged(token);
  EXPECT_EQ(sim::EventSubscriptionCount(), 0);
}

// What one handler saw, in the order the desktop's thread called them.
struct Sequence {
  std::mutex lock;
  std::vector<int> seen;
};
struct Mark {
  Sequence* sequence;
  int value;
};
void Note(void* context) {
  auto* mark = static_cast<Mark*>(context);
  std::lock_guard guard(mark->sequence->lock);
  mark->sequence->seen.push_back(mark->value);
}

// A burst as a scenario makes in one frame: thousands of changes raised before the desktop's
// thread takes the first, delivered in the order they were raised.
TEST_F(SessionEventsTest, ABurstOfEventsIsDeliveredInTheOrderRaised) {
  int app = sim::AddMediaApp(u"Spotify.exe", {Track(u"A", u"B")});
  int other = sim::AddMediaApp(u"Vlc", {Track(u"V", u"")});
  auto manager = NewManager();
  auto session = manager->GetSessions()->GetAt(0);
  Sequence sequence;
  Mark current{&sequence, 0}, timeline{&sequence, 1};
  EventToken current_token = manager->AddCurrentSessionChanged({Note, &current});
  EventToken timeline_token = session->AddTimelinePropertiesChanged({Note, &timeline});
  ASSERT_TRUE(sim::FlushEvents());
  sequence.seen.clear();
  constexpr int kRounds = 5000;
  std::vector<int> expected;
  for (int i = 0; i < kRounds; ++i) {
    sim::SetCurrentSession(i % 2 == 0 ? app : other);
    sim::SetPositionMs(app, 1000 + i);
    expected.push_back(0);
    expected.push_back(1);
  }
  ASSERT_TRUE(sim::FlushEvents());
  manager->RemoveCurrentSessionChanged(current_token);
  session->RemoveTimelinePropertiesChanged(timeline_token);
  std::lock_guard guard(sequence.lock);
  EXPECT_EQ(sequence.seen, expected);
}

// A handler that holds the desktop's thread until the test opens it, so that what is queued
// meanwhile is all there when the thread takes the next.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
};
void Hold(void* context) {
  auto* gate = static_cast<Gate*>(context);
  std::unique_lock guard(gate->lock);
  gate->changed.wait_for(guard, std::chrono::seconds(10), [gate] { return gate->open; });
}

// Delayed operations end in order of their due time, not of their start, whatever queued
// between them.
TEST_F(SessionEventsTest, DelayedOperationsEndInOrderOfTheirDueTime) {
  sim::AddMediaApp(u"Spotify.exe", {Track(u"A", u"B")});
  auto manager = NewManager();
  Gate gate;
  EventToken token = manager->AddSessionsChanged({Hold, &gate});
  sim::AddMediaApp(u"Vlc", {});  // its event holds the thread
  sim::SetAsyncDelayMs(1);
  sim::InjectFault("Manager.RequestAsync",
                   {.kind = sim::FaultKind::kSlow, .times = 1, .delay_ms = 200});
  Sequence sequence;
  auto late = carvox::platform::RequestSessionManagerAsync();
  auto early = carvox::platform::RequestSessionManagerAsync();
  std::condition_variable noted;
  auto note = [&sequence, &noted](int value) {
    return [&sequence, &noted, value] {
      // Under the lock: once the test sees both, neither handler touches its locals again.
      std::lock_guard guard(sequence.lock);
      sequence.seen.push_back(value);
      noted.notify_all();
    };
  };
  late->OnCompleted(note(200));
  early->OnCompleted(note(1));
  {
    std::lock_guard guard(gate.lock);
    gate.open = true;
  }
  gate.changed.notify_all();
  manager->RemoveSessionsChanged(token);  // waits for a running handler: after the gate opens
  // Each operation takes one handler, so the test waits on its own two, not on the results.
  std::unique_lock guard(sequence.lock);
  noted.wait_for(guard, std::chrono::seconds(10),
                 [&sequence] { return sequence.seen.size() == 2; });
  EXPECT_EQ(sequence.seen, (std::vector<int>{1, 200}));
}

}  // namespace
}  // namespace carvox_test
