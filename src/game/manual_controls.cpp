// The pad buttons, polled every frame, and the menu's transport buttons. Game thread; posts
// commands for the worker and never waits for it.
#include "game/manual_controls.h"

#include <cstdint>

#include "card/card.h"
#include "game/controller_state.h"
#include "game/settings.h"
#include "platform/game_hook.h"
#include "shared/media_state.h"

namespace carvox {
namespace {

constexpr char kNothingOpenNotice[] = "Carvox: nothing is open to play.";
// blockGameInput's mode that hides the d-pad from the game.
constexpr int kBlockDpad = 2;

void ShowCardForPad() {
  controller.card_until = controller.frame_clock + kCardChangeSeconds;
}

void PadToggle() {
  Toggle();
  // The player's choice stands for the rest of the episode, and ties the media to the car.
  controller.rules_acted = true;
  controller.in_charge = true;
  ShowCardForPad();
}

void StickLayout(uint16_t buttons, uint16_t pressed) {
  using namespace platform;
  if ((buttons & kPadRightStick) == 0) return;
  blockGameInput(kBlockDpad);
  if ((pressed & kPadUp) != 0) PadToggle();
  if ((pressed & kPadRight) != 0) {
    PostNext();
    ShowCardForPad();
  }
  if ((pressed & kPadLeft) != 0) {
    PostPrevious();
    ShowCardForPad();
  }
}

void FaceButtonLayout(uint16_t pressed) {
  using namespace platform;
  if (!controller.rules_met && !controller.in_charge) return;
  if ((pressed & kPadA) != 0) PadToggle();
  if ((pressed & kPadX) != 0) {
    PostNext();
    ShowCardForPad();
  }
}

void Guarded(void (*action)()) {
  try {
    action();
  } catch (...) {
    // A host callback must not unwind into the host; the press is simply lost.
  }
}

}  // namespace

void Toggle() {
  // A fresh copy rather than game_snapshot, which may be up to a quarter second old; and one
  // built before the worker took the last Play or Pause counts as showing it, so a second press
  // undoes the first instead of repeating it.
  MediaSnapshot snapshot;
  ReadSnapshot(snapshot);
  const SnapshotStatus status = StatusAfterCommands(snapshot);
  // The player's own choice: no earlier pause of the rules is played again over it.
  controller.own_pause = false;
  if (status == SnapshotStatus::kNone) {
    HostNotice(kNothingOpenNotice);
  } else if (status == SnapshotStatus::kPlaying) {
    SendPause();
  } else {
    SendPlay();
  }
}

void PadButtons() {
  ControllerState& c = controller;
  if (c.pad_state_fn == nullptr || !settings.enabled || settings.pad_buttons == PadButtonMode::kOff)
    return;
  PadState pad{};
  if (c.pad_state_fn(&pad) == 0) {
    // A button still held at the next good poll then counts as pressed again.
    c.prev_pad_buttons = 0;
    return;
  }
  uint16_t buttons = pad.buttons;
  uint16_t pressed = static_cast<uint16_t>(buttons & ~c.prev_pad_buttons);
  c.prev_pad_buttons = buttons;
  if (!c.in_vehicle) return;
  if (settings.pad_buttons == PadButtonMode::kStickAndDpad) {
    StickLayout(buttons, pressed);
  } else {
    FaceButtonLayout(pressed);
  }
}

void MenuPlayPause(void*) {
  Guarded([] {
    Toggle();
    if (controller.in_vehicle) controller.in_charge = true;
  });
}

void MenuNext(void*) {
  Guarded(&PostNext);
}

void MenuPrevious(void*) {
  Guarded(&PostPrevious);
}

}  // namespace carvox
