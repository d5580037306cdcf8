// The held completion handlers and the completion thread of the simulated desktop.
#include "platform/sim/media_async_sim.h"

#include "platform/system.h"

namespace carvox::sim {

HeldCount& TheHeldCount() {
  static HeldCount* count = new HeldCount();  // never destroyed: threads may outlive main
  return *count;
}

void Completer::Run() {
  // Its own name, not the one it inherits from the worker that started it, so that tests
  // which count the worker's threads by name do not take it for a second worker.
  platform::NameCurrentThread(u"sim completion");
  std::unique_lock guard(lock);
  for (;;) {
    if (queue.empty()) {
      changed.wait(guard);
      continue;
    }
    if (queue.front().due > std::chrono::steady_clock::now()) {
      // A copy: an Add during the wait may move the queue's elements.
      const auto due = queue.front().due;
      changed.wait_until(guard, due);
      continue;
    }
    std::pop_heap(queue.begin(), queue.end(), Later);
    Completion done = std::move(queue.back());
    queue.pop_back();
    guard.unlock();
    if (done.op) {
      done.op->Finish(done.end, done.code);
      done.op.reset();
      guard.lock();
    } else {
      {
        std::lock_guard busy(delivering);
        Deliver(done.event);
      }
      guard.lock();
      ++events_delivered;
      delivered.notify_all();
    }
  }
}
Completer& TheCompleter() {
  static Completer* completer = new Completer();
  return *completer;
}

// Notes the call and reports its fault, if any (a slow one too: it still yields a result).
bool Faulted(std::string_view call, Fault* fault) {
  NoteCall(call);
  return TakeFault(call, fault);
}

// Whether the operation ends without its result.
bool Fails(bool faulted, const Fault& fault) {
  return faulted && fault.kind != FaultKind::kSlow;
}

int HeldCompletionHandlers() {
  HeldCount& c = TheHeldCount();
  std::lock_guard guard(c.lock);
  return c.held;
}

int HandlerReleaseWaits() {
  HeldCount& c = TheHeldCount();
  std::lock_guard guard(c.lock);
  return c.waits;
}

void ResetHandlerReleaseWaits() {
  HeldCount& c = TheHeldCount();
  std::lock_guard guard(c.lock);
  c.waits = 0;
}

}  // namespace carvox::sim

namespace carvox::platform {

bool WaitUntilHandlersReleased(uint32_t bound_ms) {
  sim::HeldCount& c = sim::TheHeldCount();
  std::unique_lock guard(c.lock);
  ++c.waits;
  return c.changed.wait_for(guard, std::chrono::milliseconds(bound_ms),
                            [&c] { return c.held == 0; });
}

}  // namespace carvox::platform
