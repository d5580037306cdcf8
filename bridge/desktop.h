// What the bridge sees of the desktop: the players (MPRIS), the mixer's streams, which streams
// are whose, and the art serials; and the State message made of it all. The loop's thread.
#pragma once

#include <pulse/mainloop-api.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge_channel/channel.h"
#include "mixer.h"
#include "mpris.h"

namespace carvox::bridge {

// A player's own values as the channel carries them (no art, no streams): any value the
// channel would refuse becomes its fallback.
bridge_channel::Player ChannelPlayer(const MprisPlayer& player);

class Desktop {
 public:
  using Notice = std::function<void(const std::string&)>;
  Desktop(pa_mainloop_api* api, std::function<void()> changed, Notice notice);

  // Connects to the bus and the mixer; each failure is one line through `notice`.
  void Start();
  // Both have answered their first listing (or failed).
  bool Settled() const { return mpris_.listed() && mixer_.settled(); }

  // Processes whose streams are never touched: the game, and whoever started the bridge.
  void Exclude(pid_t pid) {
    if (pid > 0) excluded_.insert(pid);
  }
  const std::set<pid_t>& excluded() const { return excluded_; }

  MprisClient& mpris() { return mpris_; }
  Mixer& mixer() { return mixer_; }

  // A player's streams in the mixer: those of its process and the processes below it (unless
  // another player sits between), never an excluded process's.
  std::vector<uint32_t> StreamsOf(const MprisPlayer& player);
  // The player's art serial: the same while its art address stays, a new one when it changes,
  // 0 without art this bridge can read.
  uint32_t ArtSerial(const MprisPlayer& player);

  bridge_channel::State BuildState();

 private:
  MprisClient mpris_;
  Mixer mixer_;
  Notice notice_;
  std::set<pid_t> excluded_;
  const std::vector<pid_t>& ChainOf(const SinkInput& input);
  std::map<uint32_t, std::pair<std::string, uint32_t>> art_;  // player id -> address, serial
  // Sink input -> its pid and that process's ancestors, read once per stream.
  std::map<uint32_t, std::pair<pid_t, std::vector<pid_t>>> chains_;
  uint32_t next_art_serial_ = 1;
  bool told_no_curl_ = false;
};

}  // namespace carvox::bridge
