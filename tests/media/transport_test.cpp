// Transport commands in their fixed order, the status mapping and the timeline arithmetic.
// Test thread.
#include "media/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_fixture.h"
#include "platform/system.h"
#include "shared/media_state.h"

namespace carvox_test {
namespace {

using carvox::SnapshotStatus;
using carvox::platform::PlatformError;
namespace sim = carvox::sim;

class TransportTest : public MediaTest {
 protected:
  // Takes the first session in the list, so the test must have opened its app before the call.
  carvox::platform::MediaSessionPtr OnlySession() {
    manager_ = NewManager();
    auto list = manager_->GetSessions();
    return list->GetAt(0);
  }
  // Kept by the fixture so that the manager lives as long as the test uses the session; another
  // OnlySession call replaces it.
  carvox::platform::SessionManagerPtr manager_;
};

// Sixteen values cover each subset of the four command bits, from 0, which must send nothing, to
// 15, which sends all four. Play with next gives {"play", "next"}.
TEST_F(TransportTest, CommandsRunInFixedOrderForEveryCombination) {
  const std::pair<uint32_t, const char*> order[] = {{carvox::kCommandPlay, "play"},
                                                    {carvox::kCommandPause, "pause"},
                                                    {carvox::kCommandNext, "next"},
                                                    {carvox::kCommandPrevious, "previous"}};
  sim::AddMediaApp(u"Player.exe", {Track(u"One", u""), Track(u"Two", u""), Track(u"Three", u"")});
  auto session = OnlySession();
  for (uint32_t bits = 0; bits < 16; ++bits) {
    // The same session serves all sixteen rounds, so the record of the previous round has to go
    // first.
    sim::ClearRequests();
    carvox::ExecuteCommands(*session, bits);
    std::vector<std::string> expected;
    for (const auto& [bit, command] : order)
      if (bits & bit) expected.push_back(command);
    EXPECT_EQ(RequestedCommands(), expected) << "bits " << bits;
  }
}

// Play has to complete, 30 ms after it starts, before next is sent. Were both sent without
// waiting, their ticks would lie almost together; the bound of 25 leaves 5 ms of slack.
TEST_F(TransportTest, EachRequestCompletesBeforeTheNext) {
  sim::SetAsyncDelayMs(30);
  sim::AddMediaApp(u"Player.exe", {Track(u"One", u""), Track(u"Two", u"")});
  auto session = OnlySession();
  carvox::ExecuteCommands(*session, carvox::kCommandPlay | carvox::kCommandNext);
  auto requests = sim::Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GE(requests[1].at_tick_ms - requests[0].at_tick_ms, 25u);
}

// With all four bits set, play goes through, pause throws its code, and next and previous are
// never sent. The pause that failed is not recorded either, hence the single "play".
TEST_F(TransportTest, FailureInTheMiddleLosesTheRest) {
  struct FailCase {
    const char* name;
    sim::FaultKind kind;
    uint32_t code;
  };
  const FailCase cases[] = {
      {"ErrorCode", sim::FaultKind::kFail, carvox::platform::kErrorAccessDenied},
      {"Cancelled", sim::FaultKind::kCancel, carvox::platform::kErrorCancelled}};
  for (const FailCase& c : cases) {
    sim::ResetDesktop();
    sim::AddMediaApp(u"Player.exe", {Track(u"One", u""), Track(u"Two", u"")});
    auto session = OnlySession();
    sim::InjectFault("Session.TryPauseAsync", {.kind = c.kind, .code = c.code});
    // Stays 0 if nothing is thrown, so a swallowed failure shows up as a wrong code.
    uint32_t thrown = 0;
    try {
      carvox::ExecuteCommands(*session, 15);
    } catch (const PlatformError& e) {
      thrown = e.code();
    }
    EXPECT_EQ(thrown, c.code) << c.name;
    EXPECT_EQ(RequestedCommands(), std::vector<std::string>{"play"}) << c.name;
  }
}

// A refusal is an answer, not an error: the request is recorded as not accepted, nothing is
// thrown, and the app stays paused as it was.
TEST_F(TransportTest, RefusedRequestIsNoFailure) {
  int app = sim::AddMediaApp(u"Player.exe", {Track(u"One", u"")});
  sim::SetRefusesRequests(app, true);
  auto session = OnlySession();
  EXPECT_NO_THROW(carvox::ExecuteCommands(*session, carvox::kCommandPlay));
  ASSERT_EQ(sim::Requests().size(), 1u);
  EXPECT_FALSE(sim::Requests()[0].accepted);
  EXPECT_EQ(carvox::MapStatus(*session), SnapshotStatus::kPaused);
}

// Only 4 and 5 have a status of their own; the other values, including 6 and -1 at either side of
// the range, give kStopped. MapStatus reads the status anew at each call, so one session serves
// all cases.
TEST_F(TransportTest, StatusMapsPlayingPausedAndTheRest) {
  using enum SnapshotStatus;
  const std::pair<int32_t, SnapshotStatus> cases[] = {{0, kStopped}, {1, kStopped}, {2, kStopped},
                                                      {3, kStopped}, {4, kPlaying}, {5, kPaused},
                                                      {6, kStopped}, {-1, kStopped}};
  int app = OpenApp(u"Player.exe", false);
  auto session = OnlySession();
  for (const auto& [raw, expected] : cases) {
    sim::SetPlaybackStatus(app, raw);
    EXPECT_EQ(carvox::MapStatus(*session), expected) << "status " << raw;
  }
  // A failed read is passed on to the caller here, whereas ReadTimeline turns its failures into
  // unknown values.
  sim::InjectFault("PlaybackInfo.PlaybackStatus", {});
  EXPECT_THROW(carvox::MapStatus(*session), PlatformError);
}

// A session that publishes a timeline of the test's choosing.
class TimelineSession : public carvox::platform::MediaSession {
 public:
  // All four are in 100 ns units. The first three are places in the media; updated is a point in
  // system time.
  struct Values {
    int64_t start, end, position, updated;
  };
  explicit TimelineSession(Values v) : v_(v) {}
  std::u16string SourceAppUserModelId() override { return u"t"; }
  carvox::platform::AsyncOperationPtr<carvox::platform::MediaPropertiesPtr>
  TryGetMediaPropertiesAsync() override {
    throw PlatformError(carvox::platform::kErrorNotImplemented);
  }
  std::unique_ptr<carvox::platform::TimelineProperties> GetTimelineProperties() override {
    // Holds its own copy of the values, so the object handed out does not depend on the session.
    struct Timeline : carvox::platform::TimelineProperties {
      explicit Timeline(Values v) : v(v) {}
      int64_t StartTime() override { return v.start; }
      int64_t EndTime() override { return v.end; }
      int64_t Position() override { return v.position; }
      int64_t LastUpdatedTime() override { return v.updated; }
      Values v;
    };
    return std::make_unique<Timeline>(v_);
  }
  // Null on purpose of the interface: ReadTimeline gets the status as an argument and must not ask
  // the session for it.
  std::unique_ptr<carvox::platform::PlaybackInfo> GetPlaybackInfo() override { return nullptr; }
  carvox::platform::AsyncOperationPtr<bool> TryPlayAsync() override { return nullptr; }
  carvox::platform::AsyncOperationPtr<bool> TryPauseAsync() override { return nullptr; }
  carvox::platform::AsyncOperationPtr<bool> TrySkipNextAsync() override { return nullptr; }
  carvox::platform::AsyncOperationPtr<bool> TrySkipPreviousAsync() override { return nullptr; }

 private:
  Values v_;
};

constexpr int64_t kSecond = 10000000;  // 100 ns units

// The fixture has the same name as the function under test, so inside its tests the function must
// be called as carvox::ReadTimeline.
class ReadTimeline : public MediaTest {};

TEST_F(ReadTimeline, ComputesPositionAndLength) {
  // The elapsed time is computed against the system time that ReadTimeline reads itself.
  sim::FreezeClock();
  // Read after the clock is frozen, so it equals the time ReadTimeline sees; with a running clock
  // the exact 13000 of PlayingAdvances could drift.
  const int64_t now = carvox::platform::PreciseSystemTime();
  // Used to push each subtraction out of range: max - (-max) for the length, max + 1 s for the
  // position, now + max for the elapsed time. The first two make the timeline unknown; the last
  // only drops the advance.
  const int64_t max = INT64_MAX;
  struct TimelineCase {
    const char* name;
    TimelineSession::Values values;
    SnapshotStatus status;
    int64_t position_ms, duration_ms;
  };
  using enum SnapshotStatus;
  // Position and length count from the start: OffsetStart gives 50 - 20 = 30 s of 200 - 20 = 180
  // s. While playing, the time since the update is added: 10 + 3 = 13 s, and 190 + 30 = 220 s is
  // capped at 200. An update 300 s old, longer than the 200 s length, or one in the future adds
  // nothing. Ten seconds before the start clamps to 0. Milliseconds truncate: 9999 units give 0,
  // 15999 give 1.
  const TimelineCase cases[] = {
      {"NoLength", {5 * kSecond, 5 * kSecond, 5 * kSecond, now}, kPaused, -1, -1},
      {"EndBeforeStart", {9 * kSecond, 5 * kSecond, 6 * kSecond, now}, kPaused, -1, -1},
      {"OffsetStart", {20 * kSecond, 200 * kSecond, 50 * kSecond, now}, kPaused, 30000, 180000},
      {"PlayingAdvances",
       {0, 200 * kSecond, 10 * kSecond, now - 3 * kSecond},
       kPlaying,
       13000,
       200000},
      {"UpdatedInTheFuture",
       {0, 200 * kSecond, 10 * kSecond, now + 60 * kSecond},
       kPlaying,
       10000,
       200000},
      {"UpdatedALengthAgo",
       {0, 200 * kSecond, 10 * kSecond, now - 300 * kSecond},
       kPlaying,
       10000,
       200000},
      {"AdvanceCappedAtLength",
       {0, 200 * kSecond, 190 * kSecond, now - 30 * kSecond},
       kPlaying,
       200000,
       200000},
      {"PausedDoesNotAdvance",
       {0, 200 * kSecond, 10 * kSecond, now - 3 * kSecond},
       kPaused,
       10000,
       200000},
      {"OtherStatusDoesNotAdvance",
       {0, 200 * kSecond, 10 * kSecond, now - 3 * kSecond},
       kStopped,
       10000,
       200000},
      {"BeforeStartIsZero", {20 * kSecond, 200 * kSecond, 10 * kSecond, now}, kPaused, 0, 180000},
      {"AfterEndIsLength", {0, 200 * kSecond, 250 * kSecond, now}, kPaused, 200000, 200000},
      {"SubMillisecondTruncates", {0, 15999, 9999, now}, kPaused, 0, 1},
      {"LengthOverflowIsUnknown", {-max, max, 0, now}, kPaused, -1, -1},
      {"PositionOverflowIsUnknown", {-kSecond, 200 * kSecond, max, now}, kPaused, -1, -1},
      {"ElapsedOverflowIsNoAdvance",
       {0, 200 * kSecond, 10 * kSecond, -max},
       kPlaying,
       10000,
       200000},
  };
  for (const TimelineCase& c : cases) {
    TimelineSession session(c.values);
    carvox::Timeline t = carvox::ReadTimeline(session, c.status);
    EXPECT_EQ(t.position_ms, c.position_ms) << c.name;
    EXPECT_EQ(t.duration_ms, c.duration_ms) << c.name;
  }
}

// Any one of the five failing makes both values -1, without an exception. The app plays and
// kPlaying is passed, the status under which the last update time matters.
TEST_F(TransportTest, TimelineFailureGivesNoPosition) {
  for (const char* call : {"Session.GetTimelineProperties", "Timeline.StartTime",
                           "Timeline.EndTime", "Timeline.Position", "Timeline.LastUpdatedTime"}) {
    // Leaves the new app alone in the list, at the index OnlySession takes.
    sim::ResetDesktop();
    OpenApp(u"Player.exe", true);
    auto session = OnlySession();
    sim::InjectFault(call, {});
    carvox::Timeline t = carvox::ReadTimeline(*session, SnapshotStatus::kPlaying);
    EXPECT_EQ(t.position_ms, -1) << call;
    EXPECT_EQ(t.duration_ms, -1) << call;
  }
}

TEST_F(TransportTest, PlayingAppTimelineRunsBetweenUpdates) {
  // With the clock frozen, only the offset set below moves time, so the result is exact: 10000 +
  // 5000 = 15000.
  sim::FreezeClock();
  int app = OpenApp(u"Player.exe", true);
  sim::SetPositionMs(app, 10000);
  // An interval far above the five seconds that pass keeps the app from publishing a new position,
  // so the advance can come from ReadTimeline alone.
  sim::SetTimelineUpdateIntervalMs(app, 60000);
  auto session = OnlySession();
  sim::SetClockOffsetMs(5000);  // five seconds pass without the app publishing
  carvox::Timeline t = carvox::ReadTimeline(*session, SnapshotStatus::kPlaying);
  EXPECT_EQ(t.position_ms, 15000);
  EXPECT_EQ(t.duration_ms, 200000);
}

}  // namespace
}  // namespace carvox_test
