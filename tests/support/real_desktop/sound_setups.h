// The sound set-ups the real-desktop tests run on, and busy threads to run them beside: what
// the bridge, mixer and real-player tests share. Test thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/real_desktop/real_desktop.h"

namespace carvox_test {

// A sound server and mpv's output to it: PulseAudio, and PipeWire both through its PulseAudio
// layer and natively (a stream whose own properties name no process, its client's do).
struct SoundSetup {
  const char* name;
  SoundServer server;
  const char* output;  // mpv's audio output, as DesktopOptions::player_output takes it

  std::string AoArgument() const { return std::string("--ao=") + output; }
  bool Native() const { return std::string(output) == "pipewire"; }
};
inline constexpr SoundSetup kSoundSetups[] = {
    {"PulseAudio", SoundServer::kPulseAudio, "pulse"},
    {"PipeWirePulse", SoundServer::kPipeWire, "pulse"},
    {"PipeWireNative", SoundServer::kPipeWire, "pipewire"},
};
inline void PrintTo(const SoundSetup& setup, std::ostream* out) {
  *out << setup.name;
}

// Busy threads for as long as they live: the slider's faults showed under load.
class BusyLoops {
 public:
  BusyLoops() {
    // Half the machine's cores, 2 to 8 (the 8 busy loops the faults were seen beside): enough
    // to delay the bridge and the worker, not so many that tests run beside this one starve.
    const unsigned count = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    for (unsigned i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyLoops() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace carvox_test
