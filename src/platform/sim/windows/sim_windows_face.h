// Control of the simulated desktop's Windows face (simdesktop.dll), beside sim_desktop.h and
// sim_media.h: what tests read back about the COM and Windows Runtime objects it hands out.
// Any thread.
#pragma once

#include <cstdint>
#include "platform/sim/sim_api.h"

namespace carvox::sim {

// Objects of the face alive now; a caller that released everything leaves the count where
// it found it.
CARVOX_SIM_API int LiveFaceObjects();

// Completion handlers of callers that the face's operations still hold.
CARVOX_SIM_API int HeldHandlers();

// Calls the face did not make because the handler's code had been unloaded meanwhile: every
// one would have been a crash in a real process.
CARVOX_SIM_API int CallsIntoUnloadedModules();

// Change events the face has delivered to a caller's handler since the DLL loaded.
CARVOX_SIM_API int EventsDelivered();

// While held, an operation asked to cancel keeps running (and keeps its handler) until the
// hold ends; ending it delivers the cancels, on the calling thread. Not held after
// ResetDesktop: a cancel then ends the operation at once, as the system does.
CARVOX_SIM_API void HoldCancels(bool hold);
// Cancels asked for and not delivered yet.
CARVOX_SIM_API int HeldCancels();

}  // namespace carvox::sim
