// Which player is the desktop's "current" one: the one that most recently started playing,
// as the players' own signals tell it; before any has played, the first one seen. The loop's
// thread.
#pragma once

#include <cstdint>
#include <vector>

namespace carvox::bridge {

class CurrentPlayer {
 public:
  void Appeared(uint32_t id, bool playing);
  void Vanished(uint32_t id);
  // Every status the player reports; only a change into playing moves it to the front.
  void Status(uint32_t id, bool playing);
  uint32_t Current() const;  // 0 when there is no player

 private:
  struct Entry {
    uint32_t id;
    bool playing;
    uint64_t started;  // order of its last start; 0 while it never played
    uint64_t seen;     // order of its appearance
  };
  Entry* Find(uint32_t id);
  std::vector<Entry> entries_;
  uint64_t clock_ = 0;
};

}  // namespace carvox::bridge
