// The rest of the desktop DLL: the clocks its model reads (the real ones plus the desktop's
// offset), the face's counters and their control, and the check on callers' code. The
// imaging and window parts of the Linux desktop have no place here: the real system serves
// them. Any thread.
#include <windows.h>

#include <functional>
#include <mutex>
#include <vector>

#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_internal.h"
#include "platform/sim/windows/face_object.h"
#include "platform/sim/windows/sim_windows_face.h"
#include "platform/system.h"

namespace carvox::platform {
void UnfreezeClock();  // below, with the clocks
}  // namespace carvox::platform

namespace carvox::sim {
namespace face {

std::atomic<int> live_objects{0};
std::atomic<int> held_handlers{0};
std::atomic<int> unloaded_calls{0};
std::atomic<int> delivered_events{0};

namespace {
struct CancelHold {
  std::mutex lock;
  bool held = false;
  std::vector<std::function<void()>> pending;
};
CancelHold& TheCancelHold() {
  static CancelHold* hold = new CancelHold();  // never destroyed: threads may outlive main
  return *hold;
}
}  // namespace

bool DeferCancel(std::function<void()> cancel) {
  CancelHold& h = TheCancelHold();
  std::lock_guard guard(h.lock);
  if (!h.held) return false;
  h.pending.push_back(std::move(cancel));
  return true;
}

HSTRING MakeHstring(const std::u16string& text) {
  HSTRING value = nullptr;
  if (FAILED(WindowsCreateString(reinterpret_cast<const wchar_t*>(text.data()),
                                 static_cast<UINT32>(text.size()), &value)))
    throw platform::PlatformError(platform::kErrorOutOfMemory);
  return value;
}

namespace {

// The module whose image holds address, without taking a reference on it; null for none.
HMODULE ModuleAt(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module))
    return nullptr;
  return module;
}

}  // namespace

ForeignObject::ForeignObject(IUnknown* object) : object_(object) {
  object_->AddRef();
  // The vtable sits in the image of the module whose code the object runs.
  module_ = ModuleAt(*reinterpret_cast<void* const*>(object_));
  ++held_handlers;
}

ForeignObject::~ForeignObject() {
  if (IUnknown* object = Callable()) object->Release();
  --held_handlers;
}

IUnknown* ForeignObject::Callable() const {
  if (module_ != nullptr && ModuleAt(module_) != module_) {
    ++unloaded_calls;
    return nullptr;
  }
  return object_;
}

}  // namespace face

int LiveFaceObjects() {
  return face::live_objects.load();
}

int HeldHandlers() {
  return face::held_handlers.load();
}

int CallsIntoUnloadedModules() {
  return face::unloaded_calls.load();
}

int EventsDelivered() {
  return face::delivered_events.load();
}

void HoldCancels(bool hold) {
  std::vector<std::function<void()>> deliver;
  {
    face::CancelHold& h = face::TheCancelHold();
    std::lock_guard guard(h.lock);
    h.held = hold;
    if (!hold) deliver.swap(h.pending);
  }
  for (auto& cancel : deliver) cancel();
}

int HeldCancels() {
  face::CancelHold& h = face::TheCancelHold();
  std::lock_guard guard(h.lock);
  return static_cast<int>(h.pending.size());
}

// The Windows build has real windows, so the window part's reset resets the face's settings
// and the clock.
void ResetWindowDesktop() {
  HoldCancels(false);
  platform::UnfreezeClock();
}

void ResetImagingDesktop() {}

}  // namespace carvox::sim

namespace carvox::platform {
namespace {

struct Clock {
  std::mutex lock;
  bool frozen = false;
  uint64_t frozen_tick_ms = 0;
  int64_t frozen_system_time = 0;
};

Clock& TheClock() {
  static Clock* clock = new Clock();  // never destroyed: threads may outlive main
  return *clock;
}

int64_t RealSystemTime() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return (static_cast<int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

}  // namespace

uint64_t TickCount64() {
  Clock& c = TheClock();
  std::lock_guard guard(c.lock);
  uint64_t base = c.frozen ? c.frozen_tick_ms : GetTickCount64();
  return base + static_cast<uint64_t>(sim::ClockOffsetMs());
}

int64_t PreciseSystemTime() {
  Clock& c = TheClock();
  std::lock_guard guard(c.lock);
  int64_t base = c.frozen ? c.frozen_system_time : RealSystemTime();
  return base + sim::ClockOffsetMs() * 10000;
}

void UnfreezeClock() {
  Clock& c = TheClock();
  std::lock_guard guard(c.lock);
  c.frozen = false;
}

// A new Windows thread starts without a name, so the desktop's own threads never carry the
// worker's; nothing here needs to rename them.
void NameCurrentThread(const char16_t*) noexcept {}

}  // namespace carvox::platform

namespace carvox::sim {

// The desktop's own clocks only: the module under test reads the real ones on Windows.
void FreezeClock() {
  platform::Clock& c = platform::TheClock();
  std::lock_guard guard(c.lock);
  c.frozen = true;
  c.frozen_tick_ms = GetTickCount64();
  c.frozen_system_time = platform::RealSystemTime();
}

}  // namespace carvox::sim
