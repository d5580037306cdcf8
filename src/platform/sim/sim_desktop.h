// Control of the simulated desktop: what tests and kerosene-sim use to set the scene and to
// make platform calls fail. Any thread; every function here takes the desktop's lock.
// The media sessions and the mixer have their own control header, sim_media.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform_error.h"
#include "platform/sim/sim_api.h"

namespace carvox::sim {

// --- Faults ------------------------------------------------------------------------------
// Every stand-in call has a name ("Session.TryPlayAsync", "System.WriteNewFile", ...; all of
// them in sim_calls.h) and checks the fault table before it does anything.
enum class FaultKind {
  kFail,    // the call throws (or reports) PlatformError with the code
  kCancel,  // an asynchronous operation ends cancelled
  kHang,    // an asynchronous operation never completes
  kSlow,    // the call succeeds late: an asynchronous operation completes after delay_ms, a
            // synchronous call returns after sleeping that long
};

struct Fault {
  FaultKind kind = FaultKind::kFail;
  uint32_t code = platform::kErrorFail;
  int times = -1;         // how many calls it hits; -1 for every call
  uint32_t delay_ms = 0;  // kSlow
};

CARVOX_SIM_API void InjectFault(std::string_view call, Fault fault);
CARVOX_SIM_API void ClearFault(std::string_view call);
CARVOX_SIM_API void ClearFaults();

// For the stand-ins: the fault that this call meets, if any (counting it down), and the
// record that the call happened. TakeFault returns false when the call goes through.
CARVOX_SIM_API bool TakeFault(std::string_view call, Fault* fault);
// Notes the call, then throws PlatformError when a fault is set for it (fail, cancel or hang:
// a synchronous call has no other way to fail); a slow fault sleeps and lets the call go on.
CARVOX_SIM_API void ThrowIfFault(std::string_view call);

// How many times each named call was made since the last reset.
CARVOX_SIM_API void NoteCall(std::string_view call);
CARVOX_SIM_API int CallCount(std::string_view call);
CARVOX_SIM_API void ClearCallCounts();

// --- Windows of the own process ------------------------------------------------------------
struct SimWindow {
  int32_t client_width = 0;
  int32_t client_height = 0;
  bool visible = true;
  bool own_process = true;
  bool client_readable = true;
};

// Returns the window's id (>= 0), or -1 when the table (64 windows) is full.
CARVOX_SIM_API int AddWindow(const SimWindow& window);
CARVOX_SIM_API void SetWindowSize(int id, int32_t client_width, int32_t client_height);
CARVOX_SIM_API void RemoveWindow(int id);
CARVOX_SIM_API void ClearWindows();

// --- Clocks ------------------------------------------------------------------------------
// Added to the real tick count and system time, so tests can move time without waiting.
CARVOX_SIM_API void SetClockOffsetMs(int64_t offset_ms);
CARVOX_SIM_API int64_t ClockOffsetMs();
// Stops both clocks at their present reading until ResetDesktop; the offset still moves them.
// For tests that compare a computed time exactly.
CARVOX_SIM_API void FreezeClock();

// --- Everything --------------------------------------------------------------------------
// Back to the empty desktop: no windows, apps, audio sessions or processes, no faults, no
// call counts, no clock offset, the clocks running.
CARVOX_SIM_API void ResetDesktop();

}  // namespace carvox::sim
