// See module_state.h.
#include "support/module_state.h"

#include "art/worker_state.h"
#include "game/game_thread_state.h"
#include "hook/vicehook_control.h"
#include "platform/sim/sim_desktop.h"
#include "shared/media_state.h"

namespace carvox_test {

void ResetModuleState() {
  carvox::ResetGameThreadState();
  carvox::ResetWorkerThreadState();
  carvox::MediaSnapshot empty;
  carvox::ResetSnapshot(empty);
  carvox::PublishSnapshot(empty);
  carvox::ResetStopAndCommands();
  carvox::TakeVolumeRequest();
  while (carvox::WaitForWake(0)) {
  }
  carvox::player_choice.store(0);
  vicehook::Reset();
  carvox::sim::ResetDesktop();
  // After the reset no event handler runs any more: drop what they noted.
  carvox::TakeSessionEvents();
  while (carvox::WaitForWake(0)) {
  }
}

}  // namespace carvox_test
