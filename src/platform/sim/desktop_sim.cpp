// The simulated desktop's shared part: the fault table, the call counts, the clock offset and
// the reset of everything. Portable, so the Windows build of the desktop uses it as it stands.
// Any thread; one lock guards it all.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_internal.h"

namespace carvox::sim {
namespace {

struct Desktop {
  std::mutex lock;
  // The transparent comparator lets find take a string_view without building a std::string for
  // each lookup.
  std::map<std::string, Fault, std::less<>> faults;
  std::map<std::string, int, std::less<>> calls;
  int64_t clock_offset_ms = 0;
};

Desktop& TheDesktop() {
  static Desktop* desktop = new Desktop();  // never destroyed: threads may outlive main
  return *desktop;
}

}  // namespace

// Replaces any fault already set for the call, along with what was left of its count.
void InjectFault(std::string_view call, Fault fault) {
  Desktop& d = TheDesktop();
  std::lock_guard guard(d.lock);
  d.faults.insert_or_assign(std::string(call), fault);
}

void ClearFault(std::string_view call) {
  Desktop& d = TheDesktop();
  std::lock_guard guard(d.lock);
  auto it = d.faults.find(call);
  if (it != d.faults.end()) d.faults.erase(it);
}

void ClearFaults() {
  Desktop& d = TheDesktop();
  std::lock_guard guard(d.lock);
  d.faults.clear();
}

// Hands out a copy of the fault and uses up one of its times; fault is left untouched when the
// result is false.
bool TakeFault(std::string_view call, Fault* fault) {
  Desktop& d = TheDesktop();
  std::lock_guard guard(d.lock);
  auto it = d.faults.find(call);
  if (it == d.faults.end()) return false;
  *fault = it->second;
  // With times at 2, the first call leaves 1, the second reaches 0 and erases the entry, and the
  // third finds nothing. A fault whose times starts at 0 or below stays until it is cleared or
  // replaced.
  if (it->second.times > 0 && --it->second.times == 0) d.faults.erase(it);
  return true;
}

void NoteCall(std::string_view call) {
  Desktop& d = TheDesktop();
  std::lock_guard guard(d.lock);
  auto it = d.calls.find(call);
  if (it == d.calls.end()) {
    d.calls.emplace(std::string(call), 1);
  } else {
    ++it->second;
  }
}

// True means the caller must fail. A slow fault is used up as well, but only delays the call,
// which then goes on as normal. The sleep happens after TakeFault has released the lock, so other
// threads are not held up.
bool TakeFailure(std::string_view call, Fault* fault) {
  if (!TakeFault(call, fault)) return false;
  if (fault->kind != FaultKind::kSlow) return true;
  std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
  return false;
}

// The call is counted first, so CallCount includes the calls that fail.
void ThrowIfFault(std::string_view call) {
  NoteCall(call);
  Fault fault;
  if (TakeFailure(call, &fault)) throw platform::PlatformError(fault.code);
}

// A call never made counts as 0, and asking does not add an entry.
int CallCount(std::string_view call) {
  Desktop& d = TheDesktop();
  std::lock_guard guard(d.lock);
  auto it = d.calls.find(call);
  return it == d.calls.end() ? 0 : it->second;
}

void ClearCallCounts() {
  Desktop& d = TheDesktop();
  std::lock_guard guard(d.lock);
  d.calls.clear();
}

void SetClockOffsetMs(int64_t offset_ms) {
  Desktop& d = TheDesktop();
  std::lock_guard guard(d.lock);
  d.clock_offset_ms = offset_ms;
}

int64_t ClockOffsetMs() {
  Desktop& d = TheDesktop();
  std::lock_guard guard(d.lock);
  return d.clock_offset_ms;
}

// The inner block frees the lock before the other resets run: the mutex is not recursive, so one
// that came back to a function here would deadlock. The whole is therefore not atomic, and another
// thread can see the desktop partly reset.
void ResetDesktop() {
  {
    Desktop& d = TheDesktop();
    std::lock_guard guard(d.lock);
    d.faults.clear();
    d.calls.clear();
    d.clock_offset_ms = 0;
  }
  ResetWindowDesktop();
  ResetMediaDesktop();
  ResetImagingDesktop();
}

}  // namespace carvox::sim
