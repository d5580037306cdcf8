// The bridge client's seam objects: small views over the channel's mirror of the desktop
// (sessions, properties, timeline, art, the mixer) and the client that owns the channel.
// Covers all of media_sessions.h and audio_mixer.h but the free functions, which the worker's
// choice of desktop routes here. Worker thread; the reader thread ends their operations.
#include "platform/bridge/bridge_client.h"

#include <algorithm>
#include <climits>

#include "platform/async_operation.h"
#include "platform/bridge/client_channel.h"
#include "platform/system.h"

namespace carvox::platform {

namespace bc = bridge_channel;

namespace {

// The channel numbers a player's status as the seam numbers playback status, so a status
// passes through unchanged; these hold the two lists equal.
static_assert(static_cast<int32_t>(bc::PlayerStatus::kClosed) == kPlaybackClosed);
static_assert(static_cast<int32_t>(bc::PlayerStatus::kOpened) == kPlaybackOpened);
static_assert(static_cast<int32_t>(bc::PlayerStatus::kChanging) == kPlaybackChanging);
static_assert(static_cast<int32_t>(bc::PlayerStatus::kStopped) == kPlaybackStopped);
static_assert(static_cast<int32_t>(bc::PlayerStatus::kPlaying) == kPlaybackPlaying);
static_assert(static_cast<int32_t>(bc::PlayerStatus::kPaused) == kPlaybackPaused);

// The decoder lets only the six statuses through; anything else reads as stopped.
int32_t PlaybackValue(bc::PlayerStatus status) {
  switch (status) {
    case bc::PlayerStatus::kClosed:
    case bc::PlayerStatus::kOpened:
    case bc::PlayerStatus::kChanging:
    case bc::PlayerStatus::kStopped:
    case bc::PlayerStatus::kPlaying:
    case bc::PlayerStatus::kPaused:
      return static_cast<int32_t>(status);
  }
  return kPlaybackStopped;
}

constexpr int64_t kUnixEpochAsFileTime = 116444736000000000;  // 1970-01-01 in 100 ns since 1601

// µs to 100 ns, or -1 where the product would not fit.
int64_t HundredNs(int64_t us) {
  // The bound is half of what the product alone would allow, so a result is at most INT64_MAX / 2
  // and adding kUnixEpochAsFileTime to it still fits. 3,000,000 µs gives 30,000,000. A negative
  // input also gives -1, which the callers raise to 0.
  return us < 0 || us > INT64_MAX / 20 ? -1 : us * 10;
}

using ChannelPtr = std::shared_ptr<BridgeClient::Channel>;

// A snapshot: the status is fixed when the object is made, and a later change needs a new
// GetPlaybackInfo().
class BridgePlaybackInfo : public PlaybackInfo {
 public:
  explicit BridgePlaybackInfo(int32_t status) : status_(status) {}
  int32_t PlaybackStatus() override { return status_; }

 private:
  int32_t status_;
};

// Times in 100 ns units. The track starts at 0, so end_ is also its length; updated_ counts from
// 1601 and tells when position_ held.
class BridgeTimeline : public TimelineProperties {
 public:
  BridgeTimeline(int64_t end, int64_t position, int64_t updated)
      : end_(end), position_(position), updated_(updated) {}
  int64_t StartTime() override { return 0; }
  int64_t EndTime() override { return end_; }
  int64_t Position() override { return position_; }
  int64_t LastUpdatedTime() override { return updated_; }

 private:
  int64_t end_, position_, updated_;
};

// Two cursors run over the shared bytes, with read_start_ <= read_end_ <= size: LoadAsync moves
// the end, ReadBytes the start. With 10 bytes, LoadAsync(6) gives 6 and a second one gives the
// remaining 4; after ReadBytes(8), ReadBytes(3) throws because 2 are left.
class BridgeDataReader : public DataReader {
 public:
  explicit BridgeDataReader(std::shared_ptr<const std::vector<uint8_t>> bytes)
      : bytes_(std::move(bytes)) {}
  AsyncOperationPtr<uint32_t> LoadAsync(uint32_t count) override {
    const size_t available = bytes_->size() - read_end_;
    // The cast is reached only when available is below a 32-bit count, so it cannot cut the value.
    // At the end of the bytes take is 0 and the operation still completes.
    const uint32_t take = available < count ? static_cast<uint32_t>(available) : count;
    read_end_ += take;
    return CompletedOperation<uint32_t>(take);
  }
  void ReadBytes(uint32_t count, uint8_t* out) override {
    // Checked before the copy, so a refused read leaves out and the cursor as they were.
    if (count > read_end_ - read_start_) throw PlatformError(kErrorBounds);
    std::copy_n(bytes_->begin() + static_cast<ptrdiff_t>(read_start_), count, out);
    read_start_ += count;
  }

 private:
  // A share of the stream's bytes, so the reader may outlive the stream that made it.
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  size_t read_start_ = 0;
  size_t read_end_ = 0;
};

class BridgeStream : public RandomAccessStream {
 public:
  explicit BridgeStream(std::vector<uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}
  uint64_t Size() override { return bytes_->size(); }
  std::unique_ptr<DataReader> OwnReader() override {
    // The new reader has its own cursors and begins at byte 0, whatever earlier readers consumed.
    return std::make_unique<BridgeDataReader>(bytes_);
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

// Holds the numbers of a picture, not its bytes: OpenReadAsync asks the bridge for them, again on
// each call.
class BridgeStreamReference : public StreamReference {
 public:
  BridgeStreamReference(ChannelPtr channel, uint32_t player, uint32_t serial)
      : channel_(std::move(channel)), player_(player), serial_(serial) {}
  AsyncOperationPtr<RandomAccessStreamPtr> OpenReadAsync() override {
    bc::Request request;
    request.kind = bc::RequestKind::kFetchArt;
    request.player = player_;
    // The serial noted with the properties, not the player's newest, so the request names the
    // picture that went with that title.
    request.art_serial = serial_;
    return channel_->Operation<RandomAccessStreamPtr>(request, [](const bc::Reply& reply) {
      // A reply without bytes ends the operation in an error, so a caller does not get a stream of
      // size 0. Otherwise the bytes are copied, since the reply is const here.
      if (reply.art.empty()) throw PlatformError(kErrorNotFound);
      return RandomAccessStreamPtr(std::make_unique<BridgeStream>(reply.art));
    });
  }

 private:
  ChannelPtr channel_;
  uint32_t player_, serial_;
};

// Title, artist and art serial are taken from one record at construction, so they belong together
// even if the track changes while the object is held.
class BridgeProperties : public MediaProperties {
 public:
  BridgeProperties(ChannelPtr channel, const bc::Player& player)
      : channel_(std::move(channel)),
        player_(player.id),
        serial_(player.art_serial),
        title_(FromUtf8(player.title)),
        artist_(FromUtf8(player.artist)) {}
  std::u16string Title() override { return title_; }
  std::u16string Artist() override { return artist_; }
  std::unique_ptr<StreamReference> Thumbnail() override {
    // Serial 0 means the player has no art: the caller gets null and no request is sent.
    if (serial_ == 0) return nullptr;
    return std::make_unique<BridgeStreamReference>(channel_, player_, serial_);
  }

 private:
  ChannelPtr channel_;
  uint32_t player_, serial_;
  std::u16string title_, artist_;
};

// Keeps the last record seen of one player. Properties, timeline and playback status call
// Refresh() first; the app id and display name come from the record already held.
class BridgeSession : public MediaSession {
 public:
  BridgeSession(ChannelPtr channel, bc::Player player)
      : channel_(std::move(channel)), seen_(std::move(player)), app_id_(FromUtf8(seen_.app_id)) {}

  std::u16string SourceAppUserModelId() override { return app_id_; }
  std::u16string DisplayName() override { return FromUtf8(seen_.identity); }
  // One player of the bridge is one session while it lives; a player that quits and comes
  // back gets a new id, as a reopened app's session is another.
  bool SameSession(MediaSession& other) override {
    // An object of another implementation casts to null and compares as different. The channel is
    // compared too, as a player id has meaning only within its own channel.
    const auto* bridge = dynamic_cast<const BridgeSession*>(&other);
    return bridge != nullptr && bridge->channel_ == channel_ && bridge->seen_.id == seen_.id;
  }
  AsyncOperationPtr<MediaPropertiesPtr> TryGetMediaPropertiesAsync() override {
    // Runs before the operation exists, so a lost connection throws from this call itself instead
    // of ending the operation.
    Refresh();
    return CompletedOperation<MediaPropertiesPtr>(
        std::make_unique<BridgeProperties>(channel_, seen_));
  }
  std::unique_ptr<TimelineProperties> GetTimelineProperties() override {
    Refresh();
    // A negative or oversized length becomes 0. With end at 0 the elapsed test below cannot pass,
    // so the position of such a track stays as the bridge read it.
    const int64_t end = std::max<int64_t>(HundredNs(seen_.length_us), 0);
    int64_t position = std::max<int64_t>(HundredNs(seen_.position_us), 0);
    // One second after the Unix epoch, 1,000,000 µs, becomes 116444736010000000.
    int64_t updated = kUnixEpochAsFileTime + std::max<int64_t>(HundredNs(seen_.read_at_unix_us), 0);
    // The bridge reads the position only now and then; it runs on at the player's rate, which
    // the seam's timeline (rate 1) cannot say, so the client moves it on to this moment.
    const int64_t now = PreciseSystemTime();
    if (seen_.read_at_unix_us <= 0) updated = now;  // a bridge that did not say: read just now
    // A paused, stopped or vanished player keeps the position and the time it was read.
    if (seen_.status == bc::PlayerStatus::kPlaying && !gone_) {
      const int64_t elapsed = now - updated;
      // As the worker does with the system's timeline: an elapsed time past the track's end
      // is a clock gone astray, not a reason to jump there.
      if (elapsed > 0 && elapsed < end) {
        // Position 60 s, read 4 s ago at rate 1.5 in a 200 s track: 40,000,000 units elapsed add
        // 60,000,000, which gives 66 s.
        position += static_cast<int64_t>(static_cast<double>(elapsed) * seen_.rate);
        // A negative rate can run past the start: 3 s in, 5 s at rate -2 would give -7 s.
        if (position < 0) position = 0;
        // Must move together with the position; with the old time kept, a reader running the
        // timeline on at rate 1 would count the elapsed time twice.
        updated = now;
      }
    }
    return std::make_unique<BridgeTimeline>(end, position, updated);
  }
  std::unique_ptr<PlaybackInfo> GetPlaybackInfo() override {
    Refresh();
    // A player that has quit may still have "playing" in its last record, so gone_ overrides the
    // status.
    return std::make_unique<BridgePlaybackInfo>(gone_ ? kPlaybackClosed
                                                      : PlaybackValue(seen_.status));
  }
  AsyncOperationPtr<bool> TryPlayAsync() override { return Transport(bc::RequestKind::kPlay); }
  AsyncOperationPtr<bool> TryPauseAsync() override { return Transport(bc::RequestKind::kPause); }
  AsyncOperationPtr<bool> TrySkipNextAsync() override { return Transport(bc::RequestKind::kNext); }
  AsyncOperationPtr<bool> TrySkipPreviousAsync() override {
    return Transport(bc::RequestKind::kPrevious);
  }

  // Raise matches both the event kind and the player id, so this handler hears of this player
  // alone. Adding throws once the connection has ended; removing does not.
  EventToken AddTimelinePropertiesChanged(EventHandler h) override {
    return {channel_->AddHandler(BridgeEvent::kTimeline, seen_.id, h)};
  }
  // RemoveHandler waits for a delivery in progress, so the handler is not running once this
  // returns, except when a handler makes the call itself. The caller must not hold a lock that a
  // handler takes, or the two would wait on each other.
  void RemoveTimelinePropertiesChanged(EventToken t) override { channel_->RemoveHandler(t.value); }
  EventToken AddPlaybackInfoChanged(EventHandler h) override {
    return {channel_->AddHandler(BridgeEvent::kPlayback, seen_.id, h)};
  }
  void RemovePlaybackInfoChanged(EventToken t) override { channel_->RemoveHandler(t.value); }
  EventToken AddMediaPropertiesChanged(EventHandler h) override {
    return {channel_->AddHandler(BridgeEvent::kProperties, seen_.id, h)};
  }
  void RemoveMediaPropertiesChanged(EventToken t) override { channel_->RemoveHandler(t.value); }

 private:
  // The player as the bridge last told; one that has quit keeps its last record, closed, as a
  // system session that has ended does.
  void Refresh() {
    // Find copies the record under the channel's lock and throws if the connection has ended. So
    // gone_ is set only when a connected bridge no longer lists the player.
    if (std::optional<bc::Player> now = channel_->Find(seen_.id)) {
      seen_ = std::move(*now);
      gone_ = false;
    } else {
      gone_ = true;
    }
  }
  // Sends the request without a Refresh(), so the answer about a player that has just quit is the
  // bridge's. False means the bridge replied and did not accept; a failure ends the operation in
  // an error instead.
  AsyncOperationPtr<bool> Transport(bc::RequestKind kind) {
    bc::Request request;
    request.kind = kind;
    request.player = seen_.id;
    return channel_->Operation<bool>(request,
                                     [](const bc::Reply& reply) { return reply.accepted; });
  }

  ChannelPtr channel_;
  bc::Player seen_;
  std::u16string app_id_;
  bool gone_ = false;
};

// A snapshot, so an index below Size() stays valid while the mirror changes. A player that quits
// meanwhile still gives a session, which then reports itself closed.
class BridgeSessionList : public SessionList {
 public:
  BridgeSessionList(ChannelPtr channel, std::vector<bc::Player> players)
      : channel_(std::move(channel)), players_(std::move(players)) {}
  uint32_t Size() override { return static_cast<uint32_t>(players_.size()); }
  MediaSessionPtr GetAt(uint32_t index) override {
    if (index >= players_.size()) throw PlatformError(kErrorBounds);
    return std::make_unique<BridgeSession>(channel_, players_[index]);
  }

 private:
  ChannelPtr channel_;
  std::vector<bc::Player> players_;
};

class BridgeManager : public SessionManager {
 public:
  explicit BridgeManager(ChannelPtr channel) : channel_(std::move(channel)) {}
  MediaSessionPtr GetCurrentSession() override {
    // A copy made under the lock: the loop can hold references into it while the reader thread
    // replaces the mirror.
    const bc::State desktop = channel_->Desktop();
    for (const bc::Player& p : desktop.players)
      if (p.id == desktop.current_player) return std::make_unique<BridgeSession>(channel_, p);
    // Reached when current_player names no player in the list, for instance when the list is
    // empty.
    return nullptr;
  }
  std::unique_ptr<SessionList> GetSessions() override {
    return std::make_unique<BridgeSessionList>(channel_, channel_->Desktop().players);
  }
  EventToken AddCurrentSessionChanged(EventHandler h) override {
    // The channel raises desktop-wide events with player 0, and Raise compares the number exactly,
    // so another number here would miss them.
    return {channel_->AddHandler(BridgeEvent::kCurrent, 0, h)};
  }
  void RemoveCurrentSessionChanged(EventToken t) override { channel_->RemoveHandler(t.value); }
  // Raised when a player comes or goes, not when one changes its title or status, and also when
  // the channel ends.
  EventToken AddSessionsChanged(EventHandler h) override {
    return {channel_->AddHandler(BridgeEvent::kSessions, 0, h)};
  }
  void RemoveSessionsChanged(EventToken t) override { channel_->RemoveHandler(t.value); }

 private:
  ChannelPtr channel_;
};

// Both methods block in Call for up to kBridgeCallBoundMs, and throw on a timeout, a stop, a lost
// bridge or an error code in the reply.
class BridgeVolume : public SimpleAudioVolume {
 public:
  BridgeVolume(ChannelPtr channel, uint32_t player)
      : channel_(std::move(channel)), player_(player) {}
  void SetMasterVolume(float level) override {
    bc::Request request;
    request.kind = bc::RequestKind::kSetVolume;
    request.player = player_;
    // 1.4 is sent as 1.0 and -0.2 as 0.0.
    request.level = std::clamp(level, 0.0f, 1.0f);
    channel_->Call(request);
  }
  float GetMasterVolume() override {
    bc::Request request;
    request.kind = bc::RequestKind::kGetVolume;
    request.player = player_;
    // Asked of the bridge on each call, as a volume changed elsewhere need not be known here.
    return channel_->Call(request).level;
  }

 private:
  ChannelPtr channel_;
  uint32_t player_;
};

class BridgeControl2 : public AudioSessionControl2 {
 public:
  explicit BridgeControl2(uint32_t pid) : pid_(pid) {}
  uint32_t GetProcessId() override { return pid_; }

 private:
  uint32_t pid_;
};

// One audio session per player with a stream in the mixer: the bridge sets all of the
// player's streams at once.
class BridgeAudioSession : public AudioSession {
 public:
  BridgeAudioSession(ChannelPtr channel, uint32_t player, uint32_t pid)
      : channel_(std::move(channel)), player_(player), pid_(pid) {}
  std::unique_ptr<AudioSessionControl2> QueryControl2() override {
    return std::make_unique<BridgeControl2>(pid_);
  }
  // The volume is addressed by player id; the pid serves to match the session to a process.
  std::unique_ptr<SimpleAudioVolume> QuerySimpleAudioVolume() override {
    return std::make_unique<BridgeVolume>(channel_, player_);
  }

 private:
  ChannelPtr channel_;
  uint32_t player_, pid_;
};

class BridgeAudioSessionEnumerator : public AudioSessionEnumerator {
 public:
  explicit BridgeAudioSessionEnumerator(ChannelPtr channel) : channel_(std::move(channel)) {
    const bc::State desktop = channel_->Desktop();
    // Keeps players with a stream in the mixer and a known process other than the game. Given
    // player 1 with pid 500, player 2 with pid 0 and player 3 with the game's pid, all flagged,
    // streams_ holds just {1, 500}.
    for (const bc::Player& p : desktop.players)
      if ((p.flags & bc::kPlayerHasMixer) != 0 && p.pid != 0 && p.pid != channel_->game_pid())
        streams_.push_back({p.id, p.pid});
  }
  int32_t GetCount() override { return static_cast<int32_t>(streams_.size()); }
  std::unique_ptr<AudioSession> GetSession(int32_t index) override {
    // A bad index is kErrorInvalidArgument here, while the session list answers kErrorBounds.
    if (index < 0 || static_cast<size_t>(index) >= streams_.size())
      throw PlatformError(kErrorInvalidArgument);
    return std::make_unique<BridgeAudioSession>(channel_, streams_[index].first,
                                                streams_[index].second);
  }

 private:
  ChannelPtr channel_;
  std::vector<std::pair<uint32_t, uint32_t>> streams_;  // player id, pid
};

class BridgeAudioSessionManager : public AudioSessionManager {
 public:
  explicit BridgeAudioSessionManager(ChannelPtr channel) : channel_(std::move(channel)) {}
  // The streams are picked when the enumerator is made, so a player that starts later shows up in
  // a new enumerator.
  std::unique_ptr<AudioSessionEnumerator> GetSessionEnumerator() override {
    return std::make_unique<BridgeAudioSessionEnumerator>(channel_);
  }

 private:
  ChannelPtr channel_;
};

class BridgeAudioDevice : public AudioDevice {
 public:
  explicit BridgeAudioDevice(ChannelPtr channel) : channel_(std::move(channel)) {}
  std::unique_ptr<AudioSessionManager> ActivateSessionManager() override {
    // Making the manager does not itself touch the connection; the check reports a lost bridge at
    // this step.
    channel_->CheckConnected();
    return std::make_unique<BridgeAudioSessionManager>(channel_);
  }

 private:
  ChannelPtr channel_;
};

class BridgeDeviceEnumerator : public DeviceEnumerator {
 public:
  explicit BridgeDeviceEnumerator(ChannelPtr channel) : channel_(std::move(channel)) {}
  // No sound server: as a system without a playback device answers.
  std::unique_ptr<AudioDevice> GetDefaultRenderEndpoint() override {
    // Desktop() throws first if the connection has ended, so kErrorNotFound means a connected
    // bridge without a mixer.
    if ((channel_->Desktop().flags & bc::kDesktopHasMixer) == 0)
      throw PlatformError(kErrorNotFound);
    return std::make_unique<BridgeAudioDevice>(channel_);
  }

 private:
  ChannelPtr channel_;
};

}  // namespace

// --- The client ------------------------------------------------------------------------------

BridgeClient::BridgeClient(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

// After an explicit Stop() this one returns at once. Seam objects may still share the channel; its
// socket is closed when the last share goes.
BridgeClient::~BridgeClient() {
  Stop();
}

SessionManagerPtr BridgeClient::Manager() {
  channel_->CheckConnected();
  return std::make_unique<BridgeManager>(channel_);
}

std::unique_ptr<DeviceEnumerator> BridgeClient::Enumerator() {
  channel_->CheckConnected();
  return std::make_unique<BridgeDeviceEnumerator>(channel_);
}

std::u16string BridgeClient::ProcessImagePath(uint32_t process_id) {
  const bc::State desktop = channel_->Desktop();
  // If two players share a process, the first in the list answers. 0 is ruled out because it would
  // match a player whose process is unknown.
  for (const bc::Player& p : desktop.players)
    if (p.pid == process_id && process_id != 0) return FromUtf8(p.app_id);
  throw PlatformError(kErrorNotFound);
}

uint32_t BridgeClient::GameProcessId() const {
  return channel_->game_pid();
}

bool BridgeClient::Connected() const {
  return channel_->Connected();
}

uint64_t BridgeClient::ReaderWakes() const {
  return channel_->reader_wakes();
}

// Not to be called from a change handler: the reader thread runs those, and the channel's Stop
// joins that thread.
void BridgeClient::Stop() {
  channel_->Stop();
}

}  // namespace carvox::platform
