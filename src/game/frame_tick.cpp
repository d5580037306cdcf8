// The frame callback: clock, window probe, pad, card and the quarter-second refresh with the
// game probe and the play rules. Game thread; allocates nothing and never waits for the worker.
#include "game/frame_tick.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "card/card.h"
#include "game/controller_state.h"
#include "game/game_probe.h"
#include "game/game_thread_state.h"
#include "game/manual_controls.h"
#include "game/play_rules.h"
#include "game/settings.h"
#include "game/window_probe.h"
#include "platform/system.h"
#include "shared/media_state.h"
#include "shared/text.h"
#include "shared/worker_log.h"

namespace carvox {
namespace {

constexpr double kWindowProbeSeconds = 2.0;
constexpr double kRefreshSeconds = 0.25;

constexpr char kNothingToControl[] = "Nothing to control";
constexpr char kNoTitle[] = "-";

// The worker's line for the host's log, taken here: only the game thread calls the host.
constinit char worker_log_line[kWorkerLogLineSize] = {};

void NoteChange() {
  ControllerState& c = controller;
  const MediaSnapshot& s = c.game_snapshot;
  if (s.status == c.last_status && std::strcmp(s.headline, c.last_headline) == 0) return;
  c.last_status = s.status;
  CopyText(c.last_headline, s.headline);
  if (c.in_vehicle && (c.rules_met || c.in_charge))
    c.card_until = c.frame_clock + kCardChangeSeconds;
}

const char* StatusWord(SnapshotStatus status) {
  switch (status) {
    case SnapshotStatus::kStopped:
      return "Stopped";
    case SnapshotStatus::kPaused:
      return "Paused";
    case SnapshotStatus::kPlaying:
      return "Playing";
    default:
      return nullptr;
  }
}

void FormatNowTexts() {
  ControllerState& c = controller;
  const MediaSnapshot& s = c.game_snapshot;
  const char* word = StatusWord(s.status);
  if (word == nullptr) {
    CopyText(c.playing_text, kNothingToControl);
  } else {
    std::snprintf(c.playing_text, sizeof c.playing_text, "%s (%s)", word, s.app_name);
  }
  CopyText(c.title_text, s.headline[0] != '\0' ? s.headline : kNoTitle);
}

void SyncVolumeSlider() {
  ControllerState& c = controller;
  int volume = c.game_snapshot.volume;
  if (c.volume_item == 0 || volume < 0 || volume == c.known_volume) return;
  // A snapshot built before the worker applied the player's last move would move the slider
  // back; only one that has seen it shows the read-back or a change made elsewhere.
  if (!Answers(c.game_snapshot.volume_seq, PostedVolumeSequence())) return;
  c.known_volume = volume;
  HostSetSlider(c.volume_item, volume);
}

void Refresh() {
  if (TakeWorkerLogLine(worker_log_line)) HostLog(worker_log_line);
  ReadSnapshot(controller.game_snapshot);
  ApplyPendingCommands(controller.game_snapshot, platform::TickCount64());
  NoteChange();
  FormatNowTexts();
  SyncVolumeSlider();
  CarState car;
  if (!ProbeGame(car)) return;
  PlayRules(car);
}

// The card's inputs of this frame: the copy of the last refresh, not a fresh snapshot.
CardInput CardFrame() {
  const ControllerState& c = controller;
  return {.snapshot = &c.game_snapshot,
          .enabled = settings.enabled,
          .show_card = settings.show_card,
          .position = settings.position,
          .move_right = settings.move_right,
          .move_down = settings.move_down,
          .size = settings.size,
          .screen_w = c.screen_w,
          .screen_h = c.screen_h,
          .frame_clock = c.frame_clock,
          .card_until = c.card_until,
          .preview_until = c.preview_until,
          .in_vehicle = c.in_vehicle,
          .rules_met = c.rules_met,
          .in_charge = c.in_charge,
          .now_ms = platform::TickCount64(),
          .cache = &game_thread.card};
}

void Tick(double seconds) {
  ControllerState& c = controller;
  c.frame_clock += seconds;
  if (c.frame_clock - c.last_window_probe > kWindowProbeSeconds) {
    c.last_window_probe = c.frame_clock;
    ProbeWindow();
  }
  PadButtons();
  DrawCard(CardFrame());
  c.refresh_accum += seconds;
  if (c.refresh_accum < kRefreshSeconds) return;
  // Reset, not reduced: after a long frame the next refresh is a full quarter second away.
  c.refresh_accum = 0.0;
  Refresh();
}

}  // namespace

void FrameTick(void*, double seconds) {
  // A negative or non-finite duration from the host would poison the clock for good (every
  // deadline compared against NaN); such a frame counts as no time.
  if (!std::isfinite(seconds) || seconds < 0.0) seconds = 0.0;
  try {
    Tick(seconds);
  } catch (...) {
    // Nothing may reach the host as an exception; the frame simply ends here.
  }
}

}  // namespace carvox
