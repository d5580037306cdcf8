// The game thread's runtime state and its calls into the host (skipped while there is no
// host or slot). Game thread only: the card, the pad buttons and the menu handlers use it
// between frames, without locks.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/game_hook.h"
#include "platform/host_api.h"
#include "shared/media_state.h"

namespace carvox {

struct ControllerState {
  platform::HostApi* host = nullptr;
  GetPadStateFn pad_state_fn = nullptr;
  double frame_clock = 0.0;
  double last_window_probe = -10.0;
  float screen_w = 2560.0f;
  float screen_h = 1440.0f;
  double refresh_accum = 0.0;
  MediaSnapshot game_snapshot = kEmptySnapshot;
  char last_headline[192] = {};
  // Empty until the first refresh notes one, so that refresh always counts as a change.
  std::optional<SnapshotStatus> last_status;
  char playing_text[96] = "-";
  char title_text[200] = "-";
  char radio_text[96] = "-";
  uint32_t volume_item = 0;
  int known_volume = -1;
  bool in_vehicle = false;
  bool rules_met = false;
  bool rules_acted = false;
  bool idle_notice_shown = false;
  bool in_charge = false;
  double card_until = 0.0;
  double preview_until = 0.0;
  uint16_t prev_pad_buttons = 0;
};

extern ControllerState controller;

// Host calls: level-0 log lines, notices, slider moves.
void HostLog(const char* text);
void HostNotice(const char* text);
void HostSetSlider(uint32_t item, int value);

}  // namespace carvox
