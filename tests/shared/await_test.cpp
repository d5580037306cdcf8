// The bounded wait on asynchronous operations: results, errors, cancellation, time-out and
// the stop flag. Test thread.
#include "shared/await.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "media/media_fixture.h"
#include "shared/media_state.h"
#include "support/thrown_code.h"

namespace carvox_test {
namespace {

using carvox::AwaitResult;
using carvox::platform::AsyncStatus;
using carvox::platform::PlatformError;
namespace sim = carvox::sim;

// An operation the test finishes by hand, keeping the handler it was given.
class ManualOperation : public carvox::platform::AsyncOperation<int> {
 public:
  AsyncStatus Status() override { return status; }
  uint32_t ErrorCode() override { return error; }
  void OnCompleted(std::function<void()> h) override {
    if (status != AsyncStatus::kStarted) {
      h();
      return;
    }
    handler = std::move(h);
  }
  int GetResults() override {
    if (results_error != 0) throw PlatformError(results_error);
    return 7;
  }
  void Cancel() override { ++cancels; }

  AsyncStatus status = AsyncStatus::kStarted;
  uint32_t error = 0;
  uint32_t results_error = 0;
  int cancels = 0;
  std::function<void()> handler;
};

class AwaitTest : public MediaTest {};

// Delays above 0 complete on the desktop's own thread, through the completion handler.
TEST_F(AwaitTest, ReturnsResultsOfFinishedOperations) {
  for (uint32_t delay : {0u, 1u, 40u}) {
    sim::SetAsyncDelayMs(delay);
    auto manager = NewManager();
    EXPECT_NE(manager, nullptr) << "delay " << delay;
  }
}

TEST_F(AwaitTest, EndedOperationsFailWithTheirCodes) {
  struct EndCase {
    const char* name;
    AsyncStatus status;
    uint32_t error, results_error, expected;
  };
  const EndCase cases[] = {
      {"Completed", AsyncStatus::kCompleted, 0, 0, 0},
      {"Error", AsyncStatus::kError, carvox::platform::kErrorAccessDenied, 0,
       carvox::platform::kErrorAccessDenied},
      {"Cancelled", AsyncStatus::kCanceled, 0, 0, carvox::platform::kErrorCancelled},
      {"ResultsError", AsyncStatus::kCompleted, 0, carvox::platform::kErrorNotFound,
       carvox::platform::kErrorNotFound},
  };
  for (const EndCase& c : cases) {
    ManualOperation op;
    op.status = c.status;
    op.error = c.error;
    op.results_error = c.results_error;
    EXPECT_EQ(ThrownCode([&] { EXPECT_EQ(AwaitResult(op), 7); }), c.expected) << c.name;
    EXPECT_EQ(op.cancels, 0) << c.name;
  }
}

TEST_F(AwaitTest, SimulatedFaultsFailTheAwait) {
  struct FaultCase {
    const char* name;
    sim::FaultKind kind;
    uint32_t expected;
  };
  const FaultCase cases[] = {
      {"Error", sim::FaultKind::kFail, carvox::platform::kErrorClassNotRegistered},
      {"Cancel", sim::FaultKind::kCancel, carvox::platform::kErrorCancelled},
      {"Hang", sim::FaultKind::kHang, carvox::platform::kErrorTimeout},
  };
  for (const FaultCase& c : cases) {
    sim::InjectFault("Manager.RequestAsync",
                     {.kind = c.kind, .code = carvox::platform::kErrorClassNotRegistered});
    auto request = carvox::platform::RequestSessionManagerAsync();
    EXPECT_EQ(ThrownCode([&] { AwaitResult(*request, 50); }), c.expected) << c.name;
  }
}

TEST_F(AwaitTest, TimeOutCancelsTheOperation) {
  ManualOperation op;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ThrownCode([&] { AwaitResult(op, 60); }), carvox::platform::kErrorTimeout);
  auto waited = std::chrono::steady_clock::now() - start;
  // A lower bound only: a loaded machine can stretch the wait, never shorten it. The wait
  // counts whole milliseconds left, so it may end less than one before its bound.
  EXPECT_GE(waited, std::chrono::milliseconds(59));
  EXPECT_EQ(op.cancels, 1);
  // The handler may still run after the await gave up; it owns what it touches.
  ASSERT_TRUE(op.handler);
  op.handler();
}

TEST_F(AwaitTest, StopEndsAWaitOnANeverCompletingOperation) {
  sim::InjectFault("Manager.RequestAsync", {.kind = sim::FaultKind::kHang});
  auto request = carvox::platform::RequestSessionManagerAsync();
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    carvox::RequestStop();
  });
  // With a bound of a minute, only the stop can end this wait within half of it, however
  // loaded the machine; how promptly it ends is measured in bench/media.
  constexpr uint32_t kMinute = 60000;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(AwaitResult(*request, kMinute), PlatformError);
  auto waited = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_LT(waited, std::chrono::milliseconds(kMinute / 2));
  EXPECT_EQ(request->Status(), AsyncStatus::kCanceled);
}

// Shutdown relies on this count: the desktop holds a handler exactly as long as the system
// would, until its operation has ended (here: been cancelled) or been dropped unended.
TEST_F(AwaitTest, HandlersCountAsHeldUntilTheirOperationEndsOrGoes) {
  sim::InjectFault("Manager.RequestAsync", {.kind = sim::FaultKind::kHang});
  auto cancelled = carvox::platform::RequestSessionManagerAsync();
  auto dropped = carvox::platform::RequestSessionManagerAsync();
  int runs = 0;
  cancelled->OnCompleted([&runs] { ++runs; });
  dropped->OnCompleted([&runs] { ++runs; });
  EXPECT_FALSE(carvox::platform::WaitUntilHandlersReleased(20)) << "two held";

  cancelled->Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(carvox::platform::WaitUntilHandlersReleased(20)) << "one still held";

  dropped.reset();
  EXPECT_TRUE(carvox::platform::WaitUntilHandlersReleased(5000));
  EXPECT_EQ(runs, 1) << "a dropped operation never runs its handler";
}

}  // namespace
}  // namespace carvox_test
