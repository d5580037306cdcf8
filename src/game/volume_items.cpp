// The Volume slider and the Volume Up and Down buttons: they turn into volume requests for the
// worker, which applies them in the mixer. Game thread.
#include "game/volume_items.h"

#include "game/controller_state.h"
#include "shared/media_state.h"

namespace carvox {
namespace {

constexpr char kNoVolumeNotice[] = "Carvox: the player's volume isn't in Windows' mixer.";
// The Play / Pause button's notice for the same case, byte for byte.
constexpr char kNothingOpenNotice[] = "Carvox: nothing is open to play.";

// Whether a fresh copy of the snapshot shows nothing to control; then the player is told so. A
// request posted now would wait for whichever app opens next and change it unasked.
bool NothingToControl() {
  MediaSnapshot snapshot;
  ReadSnapshot(snapshot);
  if (snapshot.status != SnapshotStatus::kNone) return false;
  HostNotice(kNothingOpenNotice);
  return true;
}

}  // namespace

void VolumeSliderChanged(int value) {
  // Until a real volume was seen, the slider shows only its default and must not move the app.
  if (controller.known_volume < 0) return;
  if (NothingToControl()) {
    // The host has moved the slider already: it goes back to the last volume it showed.
    if (controller.volume_item != 0 && value != controller.known_volume)
      HostSetSlider(controller.volume_item, controller.known_volume);
    return;
  }
  // The host may pass a value outside the slider's range; the app can only get 0..100.
  value = ClampPercent(value);
  if (value == controller.known_volume) return;
  controller.known_volume = value;
  PostVolume(value);
}

void StepVolume(int delta) {
  if (NothingToControl()) return;
  int volume = controller.known_volume;
  if (volume < 0) volume = ReadSnapshot().volume;
  if (volume < 0) {
    HostNotice(kNoVolumeNotice);
    return;
  }
  volume = ClampPercent(volume + delta);
  controller.known_volume = volume;
  // Posted even when the clamp left it unchanged: the press still asks for the edge value.
  PostVolume(volume);
  if (controller.volume_item != 0) HostSetSlider(controller.volume_item, volume);
}

}  // namespace carvox
