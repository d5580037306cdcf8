// The sound server's per-app mixer (libpulse; PipeWire answers it through pipewire-pulse):
// its sink inputs and their clients, kept from the server's own events, and their volumes.
// Only sink inputs, never a sink's (the device's) volume. The loop's thread.
#pragma once

#include <pulse/context.h>
#include <pulse/def.h>
#include <pulse/introspect.h>
#include <pulse/mainloop-api.h>
#include <pulse/volume.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace carvox::bridge {

struct SinkInput {
  uint32_t index = 0;
  // application.process.id of the stream, else of its client (PipeWire's native streams name
  // their process only there); 0 when neither says.
  pid_t pid = 0;
  pid_t own_pid = 0;  // the stream's own application.process.id
  uint32_t client = PA_INVALID_INDEX;
  std::string binary;  // application.process.binary
  std::string name;    // application.name
  pa_cvolume volume{};
  bool corked = false;
};

class Mixer {
 public:
  using Changed = std::function<void()>;
  using Notice = std::function<void(const std::string&)>;
  // `done(ok, level)`: the level read back from the server after the change.
  using VolumeDone = std::function<void(bool ok, float level)>;
  Mixer(pa_mainloop_api* api, Changed changed, Notice notice);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // Connects without starting a server; a failure is a line through `notice` and a new try a
  // while later.
  void Connect();
  bool ready() const { return ready_; }
  // The first connection has either listed the streams or failed.
  bool settled() const { return settled_; }
  const std::string& server() const { return server_; }
  const std::map<uint32_t, SinkInput>& inputs() const { return inputs_; }

  // The streams of these processes, never those of `excluded` (the game).
  std::vector<uint32_t> StreamsOf(const std::set<pid_t>& pids,
                                  const std::set<pid_t>& excluded) const;
  // Their level (the loudest channel of the loudest stream, 1.0 = 100 %), none without streams.
  std::optional<float> Level(const std::vector<uint32_t>& streams) const;
  // Sets every stream to `level`, then reads them back. Until the server reports that level
  // (or another one that none of our sets left behind), or kHoldUs passes, a stream reads as
  // set: pipewire-pulse answers a read made right after a set with the level before it.
  void SetLevel(const std::vector<uint32_t>& streams, float level, VolumeDone done);

  // The C callbacks' door; not for callers.
  struct Glue;

 private:
  friend struct Glue;
  void OnState();
  void ScheduleRetry();
  void Refresh(uint32_t index);
  void RefreshClient(uint32_t index);
  // The stream's record from the server's word, its pid resolved and a held level kept.
  void Store(const pa_sink_input_info* info);
  void Hold(uint32_t index, pa_volume_t target);
  void ScheduleHoldCheck();
  void EndHolds();

  // A set level kept against the server's stale answers.
  struct Held {
    pa_volume_t target = 0;
    std::vector<pa_volume_t> older;  // levels our earlier sets replaced, newest last
    uint64_t until_us = 0;           // pa_rtclock_now() bound
  };

  pa_mainloop_api* api_;
  Changed changed_;
  Notice notice_;
  pa_context* context_ = nullptr;
  pa_time_event* retry_ = nullptr;
  bool ready_ = false;
  bool settled_ = false;
  bool failure_told_ = false;
  bool failed_ = false;  // context_ has failed and waits for the next try to be let go
  std::string server_;
  std::map<uint32_t, SinkInput> inputs_;
  std::map<uint32_t, pid_t> client_pids_;  // client index -> its application.process.id
  std::map<uint32_t, Held> held_;          // stream index -> its set level
  pa_time_event* hold_check_ = nullptr;
  std::shared_ptr<bool> alive_;
};

}  // namespace carvox::bridge
