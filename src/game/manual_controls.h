// The pad buttons and the menu's transport buttons. Game thread.
#pragma once

namespace carvox {

void PadButtons();
void Toggle();
// Handlers of "Play / Pause", "Next" and "Previous" (host button callbacks).
void MenuPlayPause(void* context);
void MenuNext(void* context);
void MenuPrevious(void* context);

}  // namespace carvox
