// The worker's stop and the completion handlers the system still holds: after a stop the host
// may unload the module, so StopWorker returns only once the system has let go of every
// handler of ours. Host thread (the test plays the host) against the worker thread and a
// stopper thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "addon/lifecycle.h"
#include "platform/media_sessions.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"
#include "shared/media_state.h"
#include "support/module_state.h"

namespace carvox {
namespace {

// The operation whose handler the system keeps: it never completes until the test ends it,
// as the system may complete a cancelled operation long after the caller gave up on it.
std::shared_ptr<platform::AsyncOperation<platform::SessionManagerPtr>> held_operation;
std::atomic<bool> handler_handed{false};

void HandsOutAHandlerAndStops() {
  std::shared_ptr<platform::AsyncOperation<platform::SessionManagerPtr>> operation =
      platform::RequestSessionManagerAsync();
  operation->OnCompleted([] {});
  held_operation = operation;
  handler_handed = true;
  while (!StopRequested()) WaitForWake(100);
}

template <typename Condition>
bool Becomes(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

class ShutdownHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    carvox_test::ResetModuleState();
    handler_handed = false;
    SetWorkerBodyForTesting(HandsOutAHandlerAndStops);
  }
  void TearDown() override {
    if (held_operation) held_operation->Cancel();
    held_operation.reset();
    StopWorker();
    SetWorkerBodyForTesting(nullptr);
    sim::ClearFaults();
  }
};

TEST_F(ShutdownHandlersTest, StopWorkerReturnsOnlyOnceTheSystemHasReleasedEveryHandler) {
  sim::InjectFault("Manager.RequestAsync", {sim::FaultKind::kHang});
  ASSERT_TRUE(StartWorker());
  ASSERT_TRUE(Becomes([] { return handler_handed.load(); }));
  ASSERT_EQ(sim::HeldCompletionHandlers(), 1) << "the system holds the worker's handler";

  // The stopper notes what the system still held the moment StopWorker returned; the test
  // ends the operation only once StopWorker has either returned or begun to wait, so a stop
  // that returns without waiting is seen whatever the machine's load.
  std::atomic<bool> returned{false};
  std::atomic<int> held_at_return{-1};
  std::thread stopper([&] {
    StopWorker();
    held_at_return = sim::HeldCompletionHandlers();
    returned = true;
  });
  ASSERT_TRUE(Becomes([&] { return returned.load() || sim::HandlerReleaseWaits() > 0; }));
  held_operation->Cancel();  // the system completes it, runs the handler and lets it go
  stopper.join();

  EXPECT_EQ(held_at_return.load(), 0) << "StopWorker returned while the system held a handler";
  EXPECT_EQ(sim::HandlerReleaseWaits(), 1);
  EXPECT_FALSE(WorkerRunning());
}

TEST_F(ShutdownHandlersTest, AHandlerTheSystemNeverReleasesHoldsTheStopOnlyForItsBound) {
  sim::InjectFault("Manager.RequestAsync", {sim::FaultKind::kHang});
  ASSERT_TRUE(StartWorker());
  ASSERT_TRUE(Becomes([] { return handler_handed.load(); }));

  // Never released: the stop must still end, and the handler is left with the system.
  StopWorker();
  EXPECT_FALSE(WorkerRunning());
  EXPECT_EQ(sim::HandlerReleaseWaits(), 1);
  EXPECT_EQ(sim::HeldCompletionHandlers(), 1);
}

}  // namespace
}  // namespace carvox
