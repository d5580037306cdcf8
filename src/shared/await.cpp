// The event behind AwaitResult. Worker thread waits; any thread signals.
#include "shared/await.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "shared/media_state.h"

namespace carvox {

namespace {

thread_local bool commands_cut_short = false;

}  // namespace

// Keeps the flag's earlier value, so the end of a nested scope leaves the outer one in force.
CommandsCutAwaitsShort::CommandsCutAwaitsShort() : outer_(commands_cut_short) {
  commands_cut_short = true;
}

CommandsCutAwaitsShort::~CommandsCutAwaitsShort() {
  commands_cut_short = outer_;
}

bool AwaitCutShortByCommand() {
  // A stop takes precedence, so AwaitResult then throws a timeout; peeking leaves the bits for
  // TakeCommands.
  return commands_cut_short && !StopRequested() && PeekCommands() != 0;
}

struct AwaitSignal::State {
  std::mutex lock;
  std::condition_variable changed;
  bool signalled = false;
};

AwaitSignal::AwaitSignal() : state_(std::make_unique<State>()) {}
AwaitSignal::~AwaitSignal() = default;

void AwaitSignal::Signal() {
  {
    // Without the lock, a waiter that had just found the flag false could miss the notify.
    std::lock_guard guard(state_->lock);
    state_->signalled = true;
  }
  state_->changed.notify_all();
}

bool AwaitSignal::WaitFor(uint32_t timeout_ms) {
  std::unique_lock guard(state_->lock);
  // Nothing clears the flag, so a signal that came before the wait returns true at once.
  return state_->changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                  [this] { return state_->signalled; });
}

bool WaitForCompletion(AwaitSignal& signal, uint32_t bound_ms) {
  // Short slices, so that a stop (or a command, where it cuts awaits short) ends the wait
  // within about 20 ms.
  constexpr uint32_t kSliceMs = 20;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (!StopRequested() && !AwaitCutShortByCommand()) {
    // Cut to whole milliseconds: a bound of 50 gives slices of 20, 20 and at most 10.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    uint32_t slice = left.count() < kSliceMs ? static_cast<uint32_t>(left.count()) : kSliceMs;
    if (signal.WaitFor(slice)) return true;
  }
  // The operation may have completed since the last slice, so AwaitResult checks its status again
  // before cancelling.
  return false;
}

}  // namespace carvox
