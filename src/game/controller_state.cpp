// The game side's module state and its host calls. Game thread.
#include "game/controller_state.h"

namespace carvox {

namespace {

// Longer than the worker's bound on one answer (5 s) and the cycle after it: a Pause that has
// not landed by then is taken as refused, and a later pause as the player's.
constexpr double kOwnPauseSeconds = 10.0;

}  // namespace

void SendPlay() {
  PostPlay();
  controller.transport_seq = PostedCommandSequence();
  controller.transport_status = SnapshotStatus::kPlaying;
  controller.own_pause = false;
}

void SendPause() {
  PostPause();
  controller.transport_seq = PostedCommandSequence();
  controller.transport_status = SnapshotStatus::kPaused;
}

void SendOwnPause() {
  SendPause();
  controller.own_pause = true;
  controller.own_pause_seq = controller.transport_seq;
  controller.own_pause_until = controller.frame_clock + kOwnPauseSeconds;
}

SnapshotStatus StatusAfterCommands(const MediaSnapshot& snapshot) {
  // No media stays no media: there is nothing a command could have changed.
  if (snapshot.status == SnapshotStatus::kNone ||
      controller.transport_status == SnapshotStatus::kNone ||
      Answers(snapshot.command_seq, controller.transport_seq))
    return snapshot.status;
  return controller.transport_status;
}

void ApplyPendingCommands(MediaSnapshot& snapshot, uint64_t now_ms) {
  const SnapshotStatus status = StatusAfterCommands(snapshot);
  if (status == snapshot.status) return;
  // Paused until now, playing from now: the card's running position starts here.
  if (status == SnapshotStatus::kPlaying) snapshot.taken_at_ms = now_ms;
  snapshot.status = status;
}

void HostLog(const char* text) {
  platform::HostApi* host = controller.host;
  if (host != nullptr && host->log != nullptr) host->log(host->user_data, 0, text);
}

void HostNotice(const char* text) {
  platform::HostApi* host = controller.host;
  if (host != nullptr && host->show_notice != nullptr) host->show_notice(host->user_data, text);
}

void HostSetSlider(uint32_t item, int value) {
  platform::HostApi* host = controller.host;
  if (host != nullptr && host->set_slider != nullptr)
    host->set_slider(host->user_data, item, value);
}

}  // namespace carvox
