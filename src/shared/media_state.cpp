// The cross-thread state: snapshot store, command bits, volume request, stop flag, wake-up.
// Plain globals with constant initialisation, so nothing runs at load or unload.
#include "shared/media_state.h"

#include <mutex>

#include "platform/system.h"
#include "shared/text.h"

namespace carvox {
namespace {

std::mutex snapshot_lock;
MediaSnapshot stored_snapshot = kEmptySnapshot;

std::atomic<uint32_t> pending_commands{0};
std::atomic<int32_t> volume_request{-1};
// Counted after the post's bit or value is stored, so a sequence read before a Take covers only
// posts that Take (or an earlier one) returns.
std::atomic<uint32_t> command_sequence{0};
std::atomic<uint32_t> volume_sequence{0};
std::atomic<bool> stop_flag{false};

// A wake-up signals only when wake_reasons goes from 0 to non-zero, and only the worker's wait
// clears them after it took the signal; the signal itself lives behind the system seam, where
// it wakes the worker at once without a lock (an event handler signals it too).
std::atomic<uint32_t> wake_reasons{0};
std::atomic<uint32_t> session_events{0};

void Wake(uint32_t reason = kWokenByPost) {
  if (wake_reasons.fetch_or(reason) == 0) platform::SignalWorkerWake();
}

}  // namespace

std::atomic<int32_t> player_choice{0};

void ResetSnapshot(MediaSnapshot& snapshot) {
  snapshot = kEmptySnapshot;
}

void PublishSnapshot(const MediaSnapshot& snapshot) {
  std::lock_guard guard(snapshot_lock);
  stored_snapshot = snapshot;
}

void PublishFailure(const char* text) {
  MediaSnapshot snapshot;
  ResetSnapshot(snapshot);
  CopyText(snapshot.headline, text);
  PublishSnapshot(snapshot);
}

MediaSnapshot ReadSnapshot() {
  MediaSnapshot out;
  ReadSnapshot(out);
  return out;
}

namespace {

template <size_t N>
void Terminate(char (&text)[N]) {
  text[N - 1] = '\0';
}

}  // namespace

void ReadSnapshot(MediaSnapshot& out) {
  {
    std::lock_guard guard(snapshot_lock);
    out = stored_snapshot;
  }
  // The worker always terminates its texts; a record that arrives without one is cut here
  // rather than read past its end by the card or the "Now" texts.
  Terminate(out.app_name);
  Terminate(out.headline);
  Terminate(out.title);
  Terminate(out.artist);
  Terminate(out.cover_path);
  Terminate(out.backdrop_path);
}

void PostPlay() {
  pending_commands.fetch_or(kCommandPlay);
  command_sequence.fetch_add(1);
  Wake();
}

void PostPause() {
  pending_commands.fetch_or(kCommandPause);
  command_sequence.fetch_add(1);
  Wake();
}

void PostNext() {
  pending_commands.fetch_or(kCommandNext);
  command_sequence.fetch_add(1);
  Wake();
}

void PostPrevious() {
  pending_commands.fetch_or(kCommandPrevious);
  command_sequence.fetch_add(1);
  Wake();
}

void PostVolume(int percent) {
  volume_request.exchange(ClampPercent(percent));
  volume_sequence.fetch_add(1);
  Wake();
}

uint32_t TakeCommands() {
  return pending_commands.exchange(0);
}

int32_t TakeVolumeRequest() {
  return volume_request.exchange(-1);
}

uint32_t PostedCommandSequence() {
  return command_sequence.load();
}

uint32_t PostedVolumeSequence() {
  return volume_sequence.load();
}

bool WorkPending() {
  return stop_flag.load() || pending_commands.load() != 0 || volume_request.load() >= 0;
}

bool StopRequested() {
  return stop_flag.load();
}

uint32_t WaitForWake(uint32_t timeout_ms) {
  if (!platform::WaitForWorkerWake(timeout_ms)) return 0;
  return wake_reasons.exchange(0);
}

void NoteSessionEvent(uint32_t events) {
  session_events.fetch_or(events);
  Wake(kWokenByEvent);
}

uint32_t TakeSessionEvents() {
  return session_events.exchange(0);
}

uint32_t PeekSessionEvents() {
  return session_events.load();
}

void ResetStopAndCommands() {
  stop_flag.exchange(false);
  pending_commands.exchange(0);
}

void RequestStop() {
  stop_flag.exchange(true);
  Wake();
}

uint32_t PeekCommands() {
  return pending_commands.load();
}
int32_t PeekVolumeRequest() {
  return volume_request.load();
}

}  // namespace carvox
