// Puts the module's shared globals back to their values at load, for unit tests that link
// the core directly. Each subsystem's tests reset their own further state as well.
#pragma once

namespace carvox_test {

// The game thread's record (settings, controller state, the card's textures), the worker's
// (art cache, icon paths, failed-decode memo, last playing app), the shared media state, the
// hook stand-in and the simulated desktop, all as at load. No worker may be running.
void ResetModuleState();

}  // namespace carvox_test
