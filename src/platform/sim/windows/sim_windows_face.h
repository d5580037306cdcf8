// Control of the simulated desktop's Windows face (simdesktop.dll), beside sim_desktop.h and
// sim_media.h: what tests read back about the COM and Windows Runtime objects it hands out.
// Any thread.
#pragma once

#include <cstdint>

namespace carvox::sim {

// Objects of the face alive now; a caller that released everything leaves the count where
// it found it.
int LiveFaceObjects();

// Completion handlers of callers that the face's operations still hold.
int HeldHandlers();

// Calls the face did not make because the handler's code had been unloaded meanwhile: every
// one would have been a crash in a real process.
int CallsIntoUnloadedModules();

// An operation asked to cancel ends cancelled only after this delay, on a thread of its own;
// 0 (after ResetDesktop) ends it at once, as the system does.
void SetCancelDelayMs(uint32_t delay_ms);

}  // namespace carvox::sim
