// Linux stand-in for the media session service and the thumbnail streams: the objects through
// which the module sees the apps that publish a session, the current session, requests and
// timelines. The model they read lives in media_model_sim.cpp, the asynchronous machinery in
// media_async_sim.cpp, the control API in media_control_sim.cpp. Asynchronous operations
// complete on a thread of the desktop's own after SetAsyncDelayMs. Any thread; one lock guards
// the apps.
//
// Every call checks the fault table under its name in sim_calls.h: kFail on an asynchronous
// call ends the operation with the code, kCancel ends it cancelled, kHang never completes it,
// kSlow completes it after its delay; a synchronous call throws, or sleeps for kSlow (a
// faulted remove keeps its handler).
// A failed or faulted request does not reach the app and is not recorded.
// Change events are raised on the desktop's completion thread, never inside a call.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/media_sessions.h"
#include "platform/sim/media_async_sim.h"
#include "platform/sim/media_model_sim.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"
#include "platform/sim/sim_real_desktop.h"
#include "platform/system.h"

namespace carvox::sim {
namespace {

// --- Thumbnails ----------------------------------------------------------------------------

class ThumbnailStream : public SimStream {
 public:
  explicit ThumbnailStream(std::shared_ptr<const std::vector<uint8_t>> bytes)
      : bytes_(std::move(bytes)) {}
  uint64_t Size() override {
    ThrowIfFault("Stream.Size");
    return bytes_->size();
  }
  const std::vector<uint8_t>& Bytes() const override { return *bytes_; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

// Holds a share of the bytes, so it can be opened after the track's art was replaced or its app
// closed. Each successful open makes a new stream over the same bytes.
class ThumbnailReference : public platform::StreamReference {
 public:
  explicit ThumbnailReference(std::shared_ptr<const std::vector<uint8_t>> bytes)
      : bytes_(std::move(bytes)) {}
  platform::AsyncOperationPtr<platform::RandomAccessStreamPtr> OpenReadAsync() override {
    Fault fault;
    bool faulted = Faulted("StreamReference.OpenReadAsync", &fault);
    // Stays empty when the fault ends the operation. A slow fault still gets its stream here, and
    // the fault is passed on so that StartOperation can apply the delay.
    std::optional<platform::RandomAccessStreamPtr> stream;
    if (!Fails(faulted, fault)) stream = std::make_unique<ThumbnailStream>(bytes_);
    return StartOperation(faulted ? &fault : nullptr, std::move(stream), ThumbnailDelayMs());
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

// Loads from the stream's bytes; the stream must outlive the reader, as on Windows.
class SimDataReader : public platform::DataReader {
 public:
  explicit SimDataReader(const SimStream& stream) : stream_(stream) {}
  // Extends the loaded range by up to count bytes and reports how many were added. With 10 bytes
  // in the stream, two loads of 6 give 6 and then 4, and a third gives 0. The range grows when the
  // call is made, not when the operation completes.
  platform::AsyncOperationPtr<uint32_t> LoadAsync(uint32_t count) override {
    Fault fault;
    bool faulted = Faulted("DataReader.LoadAsync", &fault);
    std::optional<uint32_t> loaded;
    if (!Fails(faulted, fault)) {
      size_t available = stream_.Bytes().size() - read_end_;
      // The size is narrowed only when it is below count, so a stream larger than 32 bits can
      // express is not truncated.
      uint32_t take = available < count ? static_cast<uint32_t>(available) : count;
      read_end_ += take;
      loaded = take;
    }
    return StartOperation(faulted ? &fault : nullptr, loaded, ThumbnailDelayMs());
  }
  // Hands out bytes in order, all of count or none. The limit is what was loaded, not the stream's
  // size: after loading 6 and reading 4, asking for 3 throws and leaves the offsets as they were,
  // while asking for 2 succeeds.
  void ReadBytes(uint32_t count, uint8_t* out) override {
    ThrowIfFault("DataReader.ReadBytes");
    if (count > read_end_ - read_start_) throw PlatformError(platform::kErrorBounds);
    const std::vector<uint8_t>& bytes = stream_.Bytes();
    std::copy(bytes.begin() + static_cast<ptrdiff_t>(read_start_),
              bytes.begin() + static_cast<ptrdiff_t>(read_start_ + count), out);
    read_start_ += count;
  }

 private:
  const SimStream& stream_;
  // read_start_ <= read_end_ <= the stream's size holds throughout, so the unsigned subtractions
  // above cannot wrap.
  size_t read_start_ = 0;  // next byte to hand out
  size_t read_end_ = 0;    // end of what was loaded
};

// --- Sessions ------------------------------------------------------------------------------

class SimPlaybackInfo : public platform::PlaybackInfo {
 public:
  explicit SimPlaybackInfo(int32_t status) : status_(status) {}
  int32_t PlaybackStatus() override {
    ThrowIfFault("PlaybackInfo.PlaybackStatus");
    return status_;
  }

 private:
  // The status at the time of GetPlaybackInfo; a later change in the app does not show here, so
  // callers fetch a new object.
  int32_t status_;
};

// A snapshot in 100 ns units, filled by GetTimelineProperties. Its getters take no lock on the
// model, and the three values stay consistent with each other however the app moves on.
class SimTimeline : public platform::TimelineProperties {
 public:
  SimTimeline(int64_t end, int64_t position, int64_t updated)
      : end_(end), position_(position), updated_(updated) {}
  int64_t StartTime() override {
    ThrowIfFault("Timeline.StartTime");
    // Tracks start at 0, so the end time is also the length.
    return 0;
  }
  int64_t EndTime() override {
    ThrowIfFault("Timeline.EndTime");
    return end_;
  }
  int64_t Position() override {
    ThrowIfFault("Timeline.Position");
    return position_;
  }
  int64_t LastUpdatedTime() override {
    ThrowIfFault("Timeline.LastUpdatedTime");
    return updated_;
  }

 private:
  int64_t end_, position_, updated_;
};

// The texts are copies and the thumbnail is shared, so the object stays usable after the app
// changes track or closes.
class SimProperties : public platform::MediaProperties {
 public:
  SimProperties(std::u16string title, std::u16string artist,
                std::shared_ptr<const std::vector<uint8_t>> thumbnail)
      : title_(std::move(title)), artist_(std::move(artist)), thumbnail_(std::move(thumbnail)) {}
  std::u16string Title() override {
    ThrowIfFault("Properties.Title");
    return title_;
  }
  std::u16string Artist() override {
    ThrowIfFault("Properties.Artist");
    return artist_;
  }
  std::unique_ptr<platform::StreamReference> Thumbnail() override {
    ThrowIfFault("Properties.Thumbnail");
    // No art is reported as a null reference, not as an error.
    if (!thumbnail_) return nullptr;
    return std::make_unique<ThumbnailReference>(thumbnail_);
  }

 private:
  std::u16string title_, artist_;
  std::shared_ptr<const std::vector<uint8_t>> thumbnail_;
};

// Holds only the app's id and looks the app up under the lock in each call that needs it, so no
// pointer into the model is kept. Once the app closes, those lookups throw kErrorDisconnected.
// Several objects may stand for the same session, so compare them with SameSession and not by
// address.
class SimSession : public platform::MediaSession {
 public:
  explicit SimSession(int app) : app_(app) {}

  // An app's session is the one it opened: reopened, it has a new id.
  bool SameSession(platform::MediaSession& other) override {
    // The pointer form of the cast gives null for another implementation's session, which then
    // counts as different instead of throwing.
    const auto* sim = dynamic_cast<const SimSession*>(&other);
    return sim != nullptr && sim->app_ == app_;
  }

  std::u16string SourceAppUserModelId() override {
    ThrowIfFault("Session.SourceAppUserModelId");
    MediaDesktop& m = TheMedia();
    std::lock_guard guard(m.lock);
    return OpenApp(m, app_).app_id;
  }

  platform::AsyncOperationPtr<platform::MediaPropertiesPtr> TryGetMediaPropertiesAsync() override {
    Fault fault;
    bool faulted = Faulted("Session.TryGetMediaPropertiesAsync", &fault);
    std::optional<platform::MediaPropertiesPtr> properties;
    if (!Fails(faulted, fault)) {
      MediaDesktop& m = TheMedia();
      std::lock_guard guard(m.lock);
      // For a closed app this throws out of the call itself, before there is an operation. A
      // failing fault skips the lookup, so its code is reported even when the app is gone.
      App& app = OpenApp(m, app_);
      if (app.track >= 0 && app.track < static_cast<int>(app.tracks.size())) {
        const SimTrack& track = app.tracks[app.track];
        // Shared, not copied: a reader holds the bytes as long as its stream lives.
        std::shared_ptr<const std::vector<uint8_t>> thumbnail = track.shared_thumbnail;
        // An empty buffer is turned into null, so that Thumbnail() has one test for no art.
        if (thumbnail != nullptr && thumbnail->empty()) thumbnail = nullptr;
        properties = std::make_unique<SimProperties>(track.title, track.artist, thumbnail);
      } else {
        // An app without a track still completes the operation, with empty texts and no art.
        properties = std::make_unique<SimProperties>(u"", u"", nullptr);
      }
    }
    // The lock was released at the end of the block above. It must not be held here, because
    // reading the delay through AsyncDelayMs locks the same non-recursive mutex.
    return StartOperation(faulted ? &fault : nullptr, std::move(properties));
  }

  // Returns the timeline as last published, refreshing it first only when due. Between refreshes
  // the position stands still, and a caller works out the present one from LastUpdatedTime.
  std::unique_ptr<platform::TimelineProperties> GetTimelineProperties() override {
    ThrowIfFault("Session.GetTimelineProperties");
    MediaDesktop& m = TheMedia();
    std::lock_guard guard(m.lock);
    App& app = OpenApp(m, app_);
    int64_t now = platform::PreciseSystemTime();
    // With an interval of 5000 ms (50000000 ticks), a read 3 s after the last publication gets the
    // old values and one after 6 s refreshes them. A paused app with an interval keeps what
    // Reanchor published.
    bool due = app.update_interval_ms == 0 ||
               (app.status == platform::kPlaybackPlaying &&
                now - app.published_time >= app.update_interval_ms * kTicksPerMs);
    if (due) {
      // Position and time are set together from the same clock reading; a caller that extrapolates
      // would drift if they came from different moments. The anchor is left alone, so reading does
      // not affect playback.
      app.published_position_ms = PositionNow(app, now);
      app.published_time = now;
    }
    // Length and position are kept in milliseconds and converted here: 180000 ms becomes
    // 1800000000. The publication time is already in ticks.
    return std::make_unique<SimTimeline>(
        LengthMs(app) * kTicksPerMs, app.published_position_ms * kTicksPerMs, app.published_time);
  }

  std::unique_ptr<platform::PlaybackInfo> GetPlaybackInfo() override {
    ThrowIfFault("Session.GetPlaybackInfo");
    MediaDesktop& m = TheMedia();
    std::lock_guard guard(m.lock);
    return std::make_unique<SimPlaybackInfo>(OpenApp(m, app_).status);
  }

  platform::AsyncOperationPtr<bool> TryPlayAsync() override {
    return Request("Session.TryPlayAsync", "play");
  }
  platform::AsyncOperationPtr<bool> TryPauseAsync() override {
    return Request("Session.TryPauseAsync", "pause");
  }
  platform::AsyncOperationPtr<bool> TrySkipNextAsync() override {
    return Request("Session.TrySkipNextAsync", "next");
  }
  platform::AsyncOperationPtr<bool> TrySkipPreviousAsync() override {
    return Request("Session.TrySkipPreviousAsync", "previous");
  }

  // Subscriptions belong to the app's id, not to this object: the handler stays after the object
  // is destroyed, until its token is removed. Adding one for a closed app succeeds, but Raise
  // drops that app's events.
  platform::EventToken AddTimelinePropertiesChanged(platform::EventHandler handler) override {
    return Subscribe("Session.AddTimelinePropertiesChanged", app_, EventKind::kTimeline, handler);
  }
  // The token alone selects the subscription, since all events share one map; the name only
  // selects the fault to check.
  void RemoveTimelinePropertiesChanged(platform::EventToken token) override {
    Unsubscribe("Session.RemoveTimelinePropertiesChanged", token);
  }
  platform::EventToken AddPlaybackInfoChanged(platform::EventHandler handler) override {
    return Subscribe("Session.AddPlaybackInfoChanged", app_, EventKind::kPlaybackInfo, handler);
  }
  void RemovePlaybackInfoChanged(platform::EventToken token) override {
    Unsubscribe("Session.RemovePlaybackInfoChanged", token);
  }
  platform::EventToken AddMediaPropertiesChanged(platform::EventHandler handler) override {
    return Subscribe("Session.AddMediaPropertiesChanged", app_, EventKind::kMediaProperties,
                     handler);
  }
  void RemoveMediaPropertiesChanged(platform::EventToken token) override {
    Unsubscribe("Session.RemoveMediaPropertiesChanged", token);
  }

 private:
  // Shared by the four requests. A fault that fails returns with no value before ApplyRequest is
  // reached.
  platform::AsyncOperationPtr<bool> Request(std::string_view call, const char* command) {
    Fault fault;
    const bool faulted = Faulted(call, &fault);
    if (Fails(faulted, fault)) return StartOperation<bool>(&fault, std::nullopt);
    // ApplyRequest runs before the operation starts, so the app has already changed and its events
    // are queued when the answer is still pending; a slow fault delays only the answer. A refusal
    // is the value false, while a closed app throws from here.
    return StartOperation<bool>(faulted ? &fault : nullptr, ApplyRequest(app_, command));
  }

  int app_;
};

// A snapshot of the ids: apps that open or close later do not change its size or indexes, so a
// loop over Size and GetAt is stable.
class SimSessionList : public platform::SessionList {
 public:
  explicit SimSessionList(std::vector<int> apps) : apps_(std::move(apps)) {}
  uint32_t Size() override {
    ThrowIfFault("SessionList.Size");
    return static_cast<uint32_t>(apps_.size());
  }
  platform::MediaSessionPtr GetAt(uint32_t index) override {
    ThrowIfFault("SessionList.GetAt");
    if (index >= apps_.size()) throw PlatformError(platform::kErrorBounds);
    // The app is not looked up here. If it has closed since the list was made, the session is
    // still returned and its first use of the app throws kErrorDisconnected.
    return std::make_unique<SimSession>(apps_[index]);
  }

 private:
  std::vector<int> apps_;
};

// Has no state of its own, so every manager object shows the same model and shares the same
// subscriptions.
class SimManager : public platform::SessionManager {
 public:
  platform::MediaSessionPtr GetCurrentSession() override {
    ThrowIfFault("Manager.GetCurrentSession");
    MediaDesktop& m = TheMedia();
    std::lock_guard guard(m.lock);
    // Covers both no current session (-1, which is no app's id, as ids count up from 1) and an app
    // that has since closed. Either gives null, not an error.
    if (FindApp(m, m.current) == nullptr) return nullptr;
    return std::make_unique<SimSession>(m.current);
  }
  std::unique_ptr<platform::SessionList> GetSessions() override {
    ThrowIfFault("Manager.GetSessions");
    MediaDesktop& m = TheMedia();
    std::lock_guard guard(m.lock);
    std::vector<int> ids;
    // Only ids leave the lock; a reference to an App could dangle once another thread closes it.
    for (const auto& [id, app] : m.apps) ids.push_back(id);
    return std::make_unique<SimSessionList>(std::move(ids));
  }
  platform::EventToken AddCurrentSessionChanged(platform::EventHandler handler) override {
    // kManagerSource takes the place of an app id, so Raise checks the manager's own stop flag for
    // these events.
    return Subscribe("Manager.AddCurrentSessionChanged", kManagerSource, EventKind::kCurrentSession,
                     handler);
  }
  void RemoveCurrentSessionChanged(platform::EventToken token) override {
    Unsubscribe("Manager.RemoveCurrentSessionChanged", token);
  }
  platform::EventToken AddSessionsChanged(platform::EventHandler handler) override {
    return Subscribe("Manager.AddSessionsChanged", kManagerSource, EventKind::kSessions, handler);
  }
  void RemoveSessionsChanged(platform::EventToken token) override {
    Unsubscribe("Manager.RemoveSessionsChanged", token);
  }
};

}  // namespace

}  // namespace carvox::sim

namespace carvox::platform {

AsyncOperationPtr<SessionManagerPtr> RequestSessionManagerAsync() {
  // Comes before the fault table, so with the real desktop in use the call throws directly,
  // without an operation and without using up a fault.
  if (sim::RealDesktopInUse()) throw PlatformError(kErrorClassNotRegistered);  // as under Wine
  sim::Fault fault;
  bool faulted = sim::Faulted("Manager.RequestAsync", &fault);
  std::optional<SessionManagerPtr> manager;
  if (!sim::Fails(faulted, fault)) manager = std::make_unique<sim::SimManager>();
  return sim::StartOperation(faulted ? &fault : nullptr, std::move(manager));
}

// A stream that brings its own reader is served by it. Otherwise the stream must be a SimStream,
// because SimDataReader reads through Bytes(); any other kind throws kErrorNoInterface.
std::unique_ptr<DataReader> CreateDataReader(RandomAccessStream& stream) {
  sim::ThrowIfFault("DataReader.Create");
  if (std::unique_ptr<DataReader> own = stream.OwnReader()) return own;
  auto* sim_stream = dynamic_cast<sim::SimStream*>(&stream);
  if (sim_stream == nullptr) throw PlatformError(kErrorNoInterface);
  return std::make_unique<sim::SimDataReader>(*sim_stream);
}

}  // namespace carvox::platform
