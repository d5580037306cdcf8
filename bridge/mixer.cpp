// The libpulse mixer client. The loop's thread.
#include "mixer.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace carvox::bridge {
namespace {

// A lost sound server (restarted, say) is looked for again this often.
constexpr pa_usec_t kRetryUs = 10 * PA_USEC_PER_SEC;
// How long a set level outweighs the server's answers that still show an older one; after it,
// the stream is read once more and the server's word stands.
constexpr pa_usec_t kHoldUs = 3 * PA_USEC_PER_SEC;
// Levels within this of each other are one level: PipeWire keeps volumes as floats, so 40 %
// may read back a step off.
constexpr pa_volume_t kSameLevel = PA_VOLUME_NORM / 200;
constexpr size_t kMaxOlder = 8;

// A process id as another program wrote it: decimal digits only, positive, in range; else 0.
pid_t ParsePid(const char* text) {
  if (text == nullptr) return 0;
  const char* end = text + std::strlen(text);
  long value = 0;
  const auto [at, error] = std::from_chars(text, end, value);
  if (error != std::errc() || at != end || value <= 0 || value > 0x3fffffff) return 0;
  return static_cast<pid_t>(value);
}

bool SameLevel(pa_volume_t a, pa_volume_t b) {
  return (a > b ? a - b : b - a) <= kSameLevel;
}

SinkInput FromInfo(const pa_sink_input_info* info) {
  SinkInput input;
  input.index = info->index;
  input.client = info->client;
  input.volume = info->volume;
  if (!pa_cvolume_valid(&input.volume)) input.volume.channels = 0;
  input.corked = info->corked != 0;
  input.own_pid = ParsePid(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
  if (const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY))
    input.binary = binary;
  if (const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME))
    input.name = name;
  return input;
}

// What the requests of one SetLevel call share. It lives on the heap, the callbacks hold a plain
// pointer to it, and Finish deletes it once the last answer is in.
struct Batch {
  Mixer::VolumeDone done;
  // Requests libpulse has accepted and not yet answered.
  int pending = 0;
  bool ok = true;
  std::vector<uint32_t> streams;
  Mixer* mixer = nullptr;
};

}  // namespace

struct Mixer::Glue {
  static void OnState(pa_context*, void* data) { static_cast<Mixer*>(data)->OnState(); }
  static void OnEvent(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* data) {
    auto* self = static_cast<Mixer*>(data);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    if (facility == PA_SUBSCRIPTION_EVENT_CLIENT) {
      if (!removed) return self->RefreshClient(index);
      self->client_pids_.erase(index);
      return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if (removed) {
      self->held_.erase(index);
      if (self->inputs_.erase(index)) self->changed_();
      return;
    }
    self->Refresh(index);
  }
  static void OnInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* self = static_cast<Mixer*>(data);
    if (eol || !info) return;
    self->Store(info);
    self->changed_();
  }
  static void OnList(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* self = static_cast<Mixer*>(data);
    if (eol) {
      self->settled_ = true;
      self->changed_();
      return;
    }
    if (info) self->Store(info);
  }
  static void OnClient(pa_context*, const pa_client_info* info, int eol, void* data) {
    auto* self = static_cast<Mixer*>(data);
    if (eol || !info) return;
    const pid_t pid = ParsePid(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
    self->client_pids_[info->index] = pid;
    bool changed = false;
    for (auto& [index, input] : self->inputs_) {
      if (input.client != info->index || input.own_pid > 0 || input.pid == pid) continue;
      input.pid = pid;
      changed = true;
    }
    if (changed) self->changed_();
  }
  static void OnServer(pa_context*, const pa_server_info* info, void* data) {
    auto* self = static_cast<Mixer*>(data);
    if (info)
      self->server_ = std::string(info->server_name ? info->server_name : "?") + " " +
                      (info->server_version ? info->server_version : "");
  }
  // One answer of a SetLevel batch less; `last` when nothing more will come.
  static void Finish(Batch* batch, bool last) {
    if (!last && --batch->pending > 0) return;
    Mixer* self = batch->mixer;
    const std::optional<float> level = self->Level(batch->streams);
    batch->done(batch->ok && level.has_value(), level.value_or(0.0f));
    delete batch;
    self->changed_();
  }
  static void OnSetDone(pa_context*, int success, void* data) {
    auto* batch = static_cast<Batch*>(data);
    if (!success) {
      // Nothing was set, so nothing is held: the server's next word stands.
      batch->ok = false;
      for (uint32_t index : batch->streams) {
        batch->mixer->held_.erase(index);
        batch->mixer->Refresh(index);
      }
    }
    Finish(batch, false);
  }
  static void OnReadBack(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* batch = static_cast<Batch*>(data);
    if (!eol && info) {
      batch->mixer->Store(info);
      return;
    }
    if (eol < 0) batch->ok = false;  // the stream ended meanwhile
    Finish(batch, false);
  }
  static void OnRetry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
    auto* self = static_cast<Mixer*>(data);
    api->time_free(event);
    self->retry_ = nullptr;
    self->Connect();
  }
  static void OnHoldCheck(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
    auto* self = static_cast<Mixer*>(data);
    api->time_free(event);
    self->hold_check_ = nullptr;
    self->EndHolds();
  }
};

Mixer::Mixer(pa_mainloop_api* api, Changed changed, Notice notice)
    : api_(api),
      changed_(std::move(changed)),
      notice_(std::move(notice)),
      alive_(std::make_shared<bool>(true)) {}

Mixer::~Mixer() {
  *alive_ = false;
  if (retry_) api_->time_free(retry_);
  if (hold_check_) api_->time_free(hold_check_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
}

void Mixer::Connect() {
  // A context that is connected or still connecting is kept; only a failed one is replaced.
  if (context_ && !failed_) return;
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  // Reset before connecting, since OnState ignores a failure while this is set.
  failed_ = false;
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "carvox-bridge");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "carvox-bridge");
  context_ = pa_context_new_with_proplist(api_, "carvox-bridge", props);
  pa_proplist_free(props);
  // Without a context no state callback will ever come, so the mixer is settled here.
  if (!context_) {
    notice_("no mixer: libpulse could not make a context");
    settled_ = true;
    return;
  }
  // Set before connecting, so a failure raised inside pa_context_connect reaches OnState. That
  // sets failed_, and the check after the call then keeps the same failure from being handled
  // twice.
  pa_context_set_state_callback(context_, Glue::OnState, this);
  // Never starts a sound server of its own: the player's desktop has one or has none.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && !failed_)
    OnState();
}

void Mixer::OnState() {
  switch (pa_context_get_state(context_)) {
    case PA_CONTEXT_READY: {
      ready_ = true;
      failure_told_ = false;
      pa_context_set_subscribe_callback(context_, Glue::OnEvent, this);
      if (pa_operation* o = pa_context_subscribe(
              context_,
              static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                  PA_SUBSCRIPTION_MASK_CLIENT),
              nullptr, nullptr))
        pa_operation_unref(o);
      if (pa_operation* o = pa_context_get_server_info(context_, Glue::OnServer, this))
        pa_operation_unref(o);
      // The clients before the streams, so that the first listing already names the process of
      // a stream that names none.
      if (pa_operation* o = pa_context_get_client_info_list(context_, Glue::OnClient, this))
        pa_operation_unref(o);
      if (pa_operation* o = pa_context_get_sink_input_info_list(context_, Glue::OnList, this))
        pa_operation_unref(o);
      changed_();
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
      if (failed_) break;
      failed_ = true;
      const bool was_ready = ready_;
      const std::string why = pa_strerror(pa_context_errno(context_));
      // The context is let go by the next try (or the destructor), never inside its own
      // callback.
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      ready_ = false;
      inputs_.clear();
      client_pids_.clear();
      held_.clear();
      if (!failure_told_ || was_ready) {
        notice_(was_ready ? "the mixer (PulseAudio or PipeWire) went away: " + why +
                                "; players' volumes cannot be set until it returns"
                          : "no mixer: no PulseAudio or PipeWire sound server answered (" + why +
                                "), so players' volumes cannot be set");
        failure_told_ = true;
      }
      settled_ = true;
      ScheduleRetry();
      changed_();
      break;
    }
    default:
      break;
  }
}

void Mixer::ScheduleRetry() {
  // At most one timer is out; a second request keeps the first one's time.
  if (retry_) return;
  timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, kRetryUs);
  retry_ = api_->time_new(api_, &when, Glue::OnRetry, this);
}

void Mixer::Refresh(uint32_t index) {
  if (!ready_) return;
  if (pa_operation* o = pa_context_get_sink_input_info(context_, index, Glue::OnInfo, this))
    pa_operation_unref(o);
}

void Mixer::RefreshClient(uint32_t index) {
  if (!ready_) return;
  if (pa_operation* o = pa_context_get_client_info(context_, index, Glue::OnClient, this))
    pa_operation_unref(o);
}

void Mixer::Store(const pa_sink_input_info* info) {
  SinkInput input = FromInfo(info);
  input.pid = input.own_pid;
  if (input.pid <= 0 && input.client != PA_INVALID_INDEX) {
    auto client = client_pids_.find(input.client);
    if (client != client_pids_.end()) {
      input.pid = client->second;
    } else {
      RefreshClient(input.client);  // its answer fills the pid in
    }
  }
  auto held = held_.find(input.index);
  if (held != held_.end() && input.volume.channels > 0) {
    const pa_volume_t reported = pa_cvolume_max(&input.volume);
    const Held& h = held->second;
    const bool older = std::any_of(h.older.begin(), h.older.end(),
                                   [&](pa_volume_t v) { return SameLevel(v, reported); });
    if (SameLevel(reported, h.target) || (!older && h.target != reported)) {
      // The server has taken the set, or reports a change made elsewhere: its word stands.
      held_.erase(held);
    } else if (pa_rtclock_now() < h.until_us) {
      pa_cvolume_set(&input.volume, input.volume.channels, h.target);
    } else {
      held_.erase(held);
    }
  }
  inputs_[input.index] = input;
}

void Mixer::Hold(uint32_t index, pa_volume_t target) {
  Held& h = held_[index];
  auto it = inputs_.find(index);
  if (it != inputs_.end() && it->second.volume.channels > 0) {
    const pa_volume_t before = pa_cvolume_max(&it->second.volume);
    if (!SameLevel(before, target)) h.older.push_back(before);
  }
  if (h.older.size() > kMaxOlder) h.older.erase(h.older.begin());
  h.target = target;
  h.until_us = pa_rtclock_now() + kHoldUs;
  ScheduleHoldCheck();
}

void Mixer::ScheduleHoldCheck() {
  if (hold_check_ || held_.empty()) return;
  uint64_t first = UINT64_MAX;
  for (const auto& [index, h] : held_) first = std::min(first, h.until_us);
  timeval when;
  pa_gettimeofday(&when);
  const uint64_t now = pa_rtclock_now();
  pa_timeval_add(&when, first > now ? first - now : 0);
  hold_check_ = api_->time_new(api_, &when, Glue::OnHoldCheck, this);
}

// Holds past their bound end; their streams are read once more, so the server's word, whatever
// it is, is what the mixer shows.
void Mixer::EndHolds() {
  const uint64_t now = pa_rtclock_now();
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.until_us > now) {
      ++it;
      continue;
    }
    Refresh(it->first);
    it = held_.erase(it);
  }
  ScheduleHoldCheck();
}

std::optional<float> Mixer::Level(const std::vector<uint32_t>& streams) const {
  std::optional<float> level;
  for (uint32_t index : streams) {
    auto it = inputs_.find(index);
    // A stream that is gone, or whose volume has no channels, is passed over. If that leaves none,
    // the result is empty rather than 0, which would mean silence.
    if (it == inputs_.end() || it->second.volume.channels == 0) continue;
    const float one =
        static_cast<float>(pa_cvolume_max(&it->second.volume)) / static_cast<float>(PA_VOLUME_NORM);
    // With channels at 32768 and 49152 of PA_VOLUME_NORM's 65536, the louder one gives 0.75; the
    // loudest stream then wins.
    level = std::max(level.value_or(0.0f), one);
  }
  return level;
}

void Mixer::SetLevel(const std::vector<uint32_t>& streams, float level, VolumeDone done) {
  if (!ready_ || streams.empty()) return done(false, 0.0f);
  // The level as the mixer's own scale shows it: 1.0 is 100 % in pavucontrol and pactl.
  const double clamped = std::clamp(static_cast<double>(level), 0.0, 1.5);
  const pa_volume_t volume = static_cast<pa_volume_t>(std::lround(clamped * PA_VOLUME_NORM));
  // The server takes one context's commands in order, so infos asked for after the sets read
  // them back. The last answer of either kind finishes the batch.
  auto* batch = new Batch{std::move(done), 0, true, streams, this};
  for (uint32_t index : streams) {
    // Held before the set goes out: pipewire-pulse may answer the read-back first.
    Hold(index, volume);
    auto it = inputs_.find(index);
    const uint8_t channels =
        it != inputs_.end() && it->second.volume.channels ? it->second.volume.channels : 2;
    pa_cvolume cv;
    pa_cvolume_set(&cv, channels, volume);
    if (pa_operation* o =
            pa_context_set_sink_input_volume(context_, index, &cv, Glue::OnSetDone, batch)) {
      ++batch->pending;
      pa_operation_unref(o);
    } else {
      held_.erase(index);
      batch->ok = false;
    }
  }
  for (uint32_t index : streams) {
    if (pa_operation* o =
            pa_context_get_sink_input_info(context_, index, Glue::OnReadBack, batch)) {
      ++batch->pending;
      pa_operation_unref(o);
    } else {
      batch->ok = false;
    }
  }
  if (batch->pending == 0) Glue::Finish(batch, true);
}

}  // namespace carvox::bridge
