// The current player's choice. The loop's thread.
#include "current_player.h"

#include <algorithm>

namespace carvox::bridge {

CurrentPlayer::Entry* CurrentPlayer::Find(uint32_t id) {
  for (Entry& entry : entries_)
    if (entry.id == id) return &entry;
  return nullptr;
}

// A player already known is treated as a status report, so a repeated announcement neither adds a
// second entry nor changes its place in the order.
void CurrentPlayer::Appeared(uint32_t id, bool playing) {
  if (Find(id)) return Status(id, playing);
  ++clock_;
  entries_.push_back({id, playing, playing ? clock_ : 0, clock_});
}

void CurrentPlayer::Vanished(uint32_t id) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& entry) { return entry.id == id; }),
                 entries_.end());
}

void CurrentPlayer::Status(uint32_t id, bool playing) {
  Entry* entry = Find(id);
  if (!entry) return;
  // Stamped only on the change into playing. Pausing leaves the stamp, so a paused player stays
  // current until another starts.
  if (playing && !entry->playing) entry->started = ++clock_;
  entry->playing = playing;
}

// The latest start wins and a tie goes to the first seen. A appears paused (started 0, seen 1), B
// playing (started 2, seen 2): B is current until A starts at 3.
uint32_t CurrentPlayer::Current() const {
  const Entry* best = nullptr;
  for (const Entry& entry : entries_) {
    if (!best) {
      best = &entry;
    } else if (entry.started != best->started) {
      if (entry.started > best->started) best = &entry;
    } else if (entry.seen < best->seen) {
      best = &entry;
    }
  }
  return best ? best->id : 0;
}

}  // namespace carvox::bridge
