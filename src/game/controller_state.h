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
  // The last Play or Pause the game side posted (its PostedCommandSequence) and the status it
  // asks for: a snapshot built before the worker took it shows that status instead of its own.
  uint32_t transport_seq = 0;
  SnapshotStatus transport_status = SnapshotStatus::kNone;
  // A Pause the play rules sent themselves, until a snapshot that answers it shows the media
  // stopped or paused, a Play or a toggle supersedes it, or own_pause_until passes: should it
  // land once the rules hold again, the rules play again.
  bool own_pause = false;
  uint32_t own_pause_seq = 0;
  double own_pause_until = 0.0;
};

// game_thread.controller (game/game_thread_state.h).
extern ControllerState& controller;

// Play and Pause from the game side, noted so that no snapshot built before the worker took
// them decides by the status they change.
void SendPlay();
void SendPause();
// A Pause of the rules' own (leaving the car, the rule failing), which they take back should it
// land after the rule holds again.
void SendOwnPause();
// The status a decision of the game side goes by: the snapshot's own, or the one the last
// Play or Pause asks for while the snapshot was built before the worker took it.
SnapshotStatus StatusAfterCommands(const MediaSnapshot& snapshot);
// Puts that status into a copy the game side keeps (the texts, the card and the rules read
// it), its running position counted from now.
void ApplyPendingCommands(MediaSnapshot& snapshot, uint64_t now_ms);

// Host calls: level-0 log lines, notices, slider moves.
void HostLog(const char* text);
void HostNotice(const char* text);
void HostSetSlider(uint32_t item, int value);

}  // namespace carvox
