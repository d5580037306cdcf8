// The simulated desktop's asynchronous machinery, shared by its media files: operations that
// end as a fault says or after a delay, the completion handlers held until they have run, and
// the one thread that finishes delayed operations and delivers change events. Any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/async_operation.h"
#include "platform/media_sessions.h"
#include "platform/sim/sim_desktop.h"

namespace carvox::sim {

using platform::AsyncStatus;
using platform::PlatformError;

// The caller's completion handlers that the desktop holds, as the system holds them: until
// the operation has ended and the handler has run.
struct HeldCount {
  std::mutex lock;
  std::condition_variable changed;
  int held = 0;
  int waits = 0;  // WaitUntilHandlersReleased calls begun since the last reset
};

HeldCount& TheHeldCount();
// Held handlers stay counted across a reset: their operations may still end later.
void ResetHandlerReleaseWaits();

class HeldHandler {
 public:
  explicit HeldHandler(std::function<void()> run) : run_(std::move(run)) {
    HeldCount& c = TheHeldCount();
    std::lock_guard guard(c.lock);
    ++c.held;
  }
  ~HeldHandler() {
    run_ = nullptr;  // the caller's code goes before the count says so
    HeldCount& c = TheHeldCount();
    {
      std::lock_guard guard(c.lock);
      --c.held;
    }
    c.changed.notify_all();
  }
  HeldHandler(const HeldHandler&) = delete;
  HeldHandler& operator=(const HeldHandler&) = delete;
  void Run() {
    if (run_) run_();
  }

 private:
  std::function<void()> run_;
};

// The operations' state, shared with the bridge client's (platform/async_operation.h); the
// completion thread finishes an OpCore, whose results live in OpState.
using OpCore = platform::OperationCore;
template <class T>
using OpState = platform::OperationState<T>;

// The desktop holds the caller's handlers as the system does, counted until they have run.
struct HoldCounted {
  static std::function<void()> Hold(std::function<void()> handler) {
    auto held = std::make_shared<HeldHandler>(std::move(handler));
    return [held] { held->Run(); };
  }
};

template <class T>
using SimOperation = platform::Operation<T, HoldCounted>;

// --- Change events ---------------------------------------------------------------------------

enum class EventKind { kCurrentSession, kSessions, kTimeline, kPlaybackInfo, kMediaProperties };

constexpr int kManagerSource = 0;  // app ids start at 1
struct RaisedEvent {
  int source;
  EventKind kind;
};

// Calls the handlers of a raised event (media_model_sim.cpp).
void Deliver(const RaisedEvent& event);

// A delayed operation's end, or (without op) a raised event to deliver.
struct Completion {
  std::chrono::steady_clock::time_point due;
  std::shared_ptr<OpCore> op;
  AsyncStatus end;
  uint32_t code;
  RaisedEvent event;
  uint64_t order = 0;  // set by Add: among equal due times, the first added goes first
};

// The queue's order as a heap: the earliest due (and among those the first added) on top.
inline bool Later(const Completion& a, const Completion& b) {
  return a.due != b.due ? a.due > b.due : a.order > b.order;
}

// One thread finishes every delayed operation and delivers every raised event, in order of
// due time. It holds `delivering` while it calls event handlers, so a remove that takes it
// after dropping the subscription knows that its handler is done. Never destroyed: operations
// may still be pending when the process ends.
struct Completer {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Completion> queue;  // a heap by Later, so each step costs log n, not n
  uint64_t added = 0;
  bool started = false;
  std::mutex delivering;
  uint64_t events_raised = 0;
  uint64_t events_delivered = 0;
  std::condition_variable delivered;

  // Returns once no handler is running; those removed meanwhile are not called again.
  void Quiesce() { std::lock_guard guard(delivering); }

  void AddEvent(RaisedEvent event) {
    {
      std::lock_guard guard(lock);
      ++events_raised;
    }
    Add({std::chrono::steady_clock::now(), nullptr, AsyncStatus::kStarted, 0, event});
  }

  bool Flush(std::chrono::milliseconds bound) {
    std::unique_lock guard(lock);
    const uint64_t target = events_raised;
    return delivered.wait_for(guard, bound, [&] { return events_delivered >= target; });
  }

  void Add(Completion completion) {
    {
      std::lock_guard guard(lock);
      completion.order = added++;
      queue.push_back(std::move(completion));
      std::push_heap(queue.begin(), queue.end(), Later);
      if (!started) {
        started = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    changed.notify_all();
  }

  // The completion thread, started by the first Add.
  void Run();
};

Completer& TheCompleter();

// The general delay of asynchronous operations (media_model_sim.cpp).
uint32_t AsyncDelayMs();

// An operation that ends as the fault says, or completes with result after the delay.
template <class T>
platform::AsyncOperationPtr<T> StartOperation(const Fault* fault, std::optional<T> result,
                                              uint32_t delay = AsyncDelayMs()) {
  auto state = std::make_shared<OpState<T>>();
  state->result = std::move(result);
  AsyncStatus end = AsyncStatus::kCompleted;
  uint32_t code = 0;
  if (fault != nullptr && fault->kind == FaultKind::kSlow) {
    delay = fault->delay_ms;
  } else if (fault != nullptr) {
    if (fault->kind == FaultKind::kHang) return std::make_unique<SimOperation<T>>(state);
    end = fault->kind == FaultKind::kCancel ? AsyncStatus::kCanceled : AsyncStatus::kError;
    code = fault->kind == FaultKind::kCancel ? 0 : fault->code;
  }
  if (delay == 0) {
    state->Finish(end, code);
  } else {
    TheCompleter().Add({std::chrono::steady_clock::now() + std::chrono::milliseconds(delay),
                        state,
                        end,
                        code,
                        {}});
  }
  return std::make_unique<SimOperation<T>>(std::move(state));
}

// Notes the call and reports its fault, if any (a slow one too: it still yields a result).
bool Faulted(std::string_view call, Fault* fault);

// Whether the operation ends without its result.
bool Fails(bool faulted, const Fault& fault);

}  // namespace carvox::sim
