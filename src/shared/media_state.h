// The only state the game thread and the media worker share: the latest snapshot under one
// lock, the pending command bits, the volume request, the stop flag, the Player choice and
// the worker's wake-up. Either thread, as each operation says.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace carvox {

// What the chosen app is doing, as the snapshot tells the game thread.
enum class SnapshotStatus : int32_t {
  kNone = 0,     // no media: nothing to control
  kStopped = 1,  // controlled, but neither playing nor paused
  kPaused = 2,
  kPlaying = 3,
};

struct MediaSnapshot {
  SnapshotStatus status;
  char app_name[48];
  char headline[192];
  char title[160];
  char artist[96];
  char cover_path[260];
  char backdrop_path[260];
  int32_t volume;        // 0..100, -1 unavailable
  int64_t position_ms;   // -1 unavailable
  int64_t duration_ms;   // -1 unavailable
  uint64_t taken_at_ms;  // tick count when built; 0 in the empty snapshot
  // The newest command and volume request (their posting sequences, PostedCommandSequence and
  // PostedVolumeSequence) that the cycle building this snapshot had taken: the game side
  // trusts the status, or the volume, only of a snapshot built after its own last request.
  // 0 in a snapshot that answers none (the empty one, a failed cycle's).
  uint32_t command_seq;
  uint32_t volume_seq;
};

// The record is copied whole under the snapshot lock and its layout is fixed: a change of
// size or order is a change of the record, not a tidy-up.
static_assert(sizeof(SnapshotStatus) == 4);
static_assert(offsetof(MediaSnapshot, status) == 0);
static_assert(offsetof(MediaSnapshot, app_name) == 4);
static_assert(offsetof(MediaSnapshot, headline) == 52);
static_assert(offsetof(MediaSnapshot, title) == 244);
static_assert(offsetof(MediaSnapshot, artist) == 404);
static_assert(offsetof(MediaSnapshot, cover_path) == 500);
static_assert(offsetof(MediaSnapshot, backdrop_path) == 760);
static_assert(offsetof(MediaSnapshot, volume) == 1020);
static_assert(offsetof(MediaSnapshot, position_ms) == 1024);
static_assert(offsetof(MediaSnapshot, duration_ms) == 1032);
static_assert(offsetof(MediaSnapshot, taken_at_ms) == 1040);
static_assert(offsetof(MediaSnapshot, command_seq) == 1048);
static_assert(offsetof(MediaSnapshot, volume_seq) == 1052);
static_assert(sizeof(MediaSnapshot) == 1056);

// No media: what a failed cycle publishes, and what the store holds at load.
inline constexpr MediaSnapshot kEmptySnapshot = {
    SnapshotStatus::kNone, {}, {}, {}, {}, {}, {}, -1, -1, -1, 0, 0, 0};

// Command bits: the Post functions set them, TakeCommands takes them all at once.
inline constexpr uint32_t kCommandPlay = 1;
inline constexpr uint32_t kCommandPause = 2;
inline constexpr uint32_t kCommandNext = 4;
inline constexpr uint32_t kCommandPrevious = 8;

// Any thread.
void ResetSnapshot(MediaSnapshot& snapshot);
inline int32_t ClampPercent(int value) {
  return value < 0 ? 0 : (value > 100 ? 100 : value);
}

// Worker.
void PublishSnapshot(const MediaSnapshot& snapshot);
void PublishFailure(const char* text);
uint32_t TakeCommands();
int32_t TakeVolumeRequest();
// Read before the matching Take: every post up to the sequence read is then in what the Take
// returns (or in what an earlier one did), so a snapshot built afterwards may answer it.
uint32_t PostedCommandSequence();  // any thread
uint32_t PostedVolumeSequence();   // any thread
// Whether a snapshot stamped with `answered` was built after the post numbered `posted`
// (sequences wrap around).
inline bool Answers(uint32_t answered, uint32_t posted) {
  return static_cast<int32_t>(answered - posted) >= 0;
}
bool WorkPending();
bool StopRequested();

// What woke the worker (bits); 0 when nothing did.
inline constexpr uint32_t kWokenByPost = 1;  // a command, a volume request or a stop
inline constexpr uint32_t kWokenByEvent = 2;
// Waits up to timeout_ms for a post, a stop or a session event to wake the worker; returns
// what woke it, every reason since the last wake-up at once.
uint32_t WaitForWake(uint32_t timeout_ms);

// Change events the system reported (bits), gathered until the worker takes them.
inline constexpr uint32_t kEventSessions = 1;  // the manager's list or current session
inline constexpr uint32_t kEventPlaybackInfo = 2;
inline constexpr uint32_t kEventMediaProperties = 4;
inline constexpr uint32_t kEventTimeline = 8;
// Any thread, from the system's event handlers: two atomic operations and at most one release
// of the wake-up; no allocation, no lock, no wait.
void NoteSessionEvent(uint32_t events);
uint32_t TakeSessionEvents();  // worker
uint32_t PeekSessionEvents();

// Game thread. Every text of the copy is terminated, whatever the record held, so its
// readers may take plain string lengths.
MediaSnapshot ReadSnapshot();
void ReadSnapshot(MediaSnapshot& out);
void PostPlay();
void PostPause();
void PostNext();
void PostPrevious();
// Clamped to 0..100 (ClampPercent), the only volumes an app can have.
void PostVolume(int percent);

// Worker start and stop (host thread).
void ResetStopAndCommands();  // no stop and no commands pending, by atomic exchange
void RequestStop();           // the stop flag set by atomic exchange; wakes the worker

// The Player setting's choices, in the order of the page's table of their texts.
enum class PlayerChoice : int32_t { kAnyApp, kSpotify, kSpotifast };

// The worker's copy of the Player setting, a PlayerChoice value; only the Player handler
// writes it.
extern std::atomic<int32_t> player_choice;

// Direct views for tests and invariants checks.
uint32_t PeekCommands();
int32_t PeekVolumeRequest();

}  // namespace carvox
