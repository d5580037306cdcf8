// The system's media session service: session manager, sessions, media properties,
// thumbnail stream, playback status, timeline, transport requests and change events. Worker
// thread only, apart from event handlers. Objects mirror the Windows Runtime ones one to one;
// dropping the pointer releases them. Every call reports failure by throwing PlatformError. No
// object a call returns, directly or as an operation's results, is ever null, except the two
// that say "Null when".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/platform_error.h"

namespace carvox::platform {

enum class AsyncStatus : int32_t { kStarted = 0, kCompleted = 1, kCanceled = 2, kError = 3 };

// An operation the OS runs on its own; the caller waits for it with a bound (see the
// worker's AwaitResult) and then fetches the results once.
template <class T>
class AsyncOperation {
 public:
  virtual ~AsyncOperation() = default;
  virtual AsyncStatus Status() = 0;
  // The code of an operation that ended with kError.
  virtual uint32_t ErrorCode() = 0;
  // Attaches the one completion handler. It may run on any thread, at once when the
  // operation has already ended, and even after this object is gone: it must own what it
  // touches.
  virtual void OnCompleted(std::function<void()> handler) = 0;
  // The results of a completed operation; an error reported there is thrown.
  virtual T GetResults() = 0;
  // Asks a running operation to stop; used when a wait gives up.
  virtual void Cancel() = 0;
};
template <class T>
using AsyncOperationPtr = std::unique_ptr<AsyncOperation<T>>;

// Playback status values of the service.
enum PlaybackStatusValue : int32_t {
  kPlaybackClosed = 0,
  kPlaybackOpened = 1,
  kPlaybackChanging = 2,
  kPlaybackStopped = 3,
  kPlaybackPlaying = 4,
  kPlaybackPaused = 5,
};

// A change event's handler. It runs on a thread of the system's, at any moment between its add
// and its remove, possibly on several threads at once: it must not call the service, allocate
// or block. The function and its context must stay valid until the remove has returned.
struct EventHandler {
  void (*invoke)(void* context) = nullptr;
  void* context = nullptr;
};

// What an add hands back and its remove takes (EventRegistrationToken).
struct EventToken {
  int64_t value = 0;
};

class PlaybackInfo {
 public:
  virtual ~PlaybackInfo() = default;
  virtual int32_t PlaybackStatus() = 0;
};

// Time spans in 100 ns units; LastUpdatedTime in 100 ns units since 1601-01-01 UTC.
class TimelineProperties {
 public:
  virtual ~TimelineProperties() = default;
  virtual int64_t StartTime() = 0;
  virtual int64_t EndTime() = 0;
  virtual int64_t Position() = 0;
  virtual int64_t LastUpdatedTime() = 0;
};

class DataReader;

// The thumbnail stream (IRandomAccessStreamWithContentType).
class RandomAccessStream {
 public:
  virtual ~RandomAccessStream() = default;
  virtual uint64_t Size() = 0;
  // A stream that is not the system's (the bridge's) reads itself: CreateDataReader hands out
  // this reader when it is not null.
  virtual std::unique_ptr<DataReader> OwnReader() { return nullptr; }
};
using RandomAccessStreamPtr = std::unique_ptr<RandomAccessStream>;

class DataReader {
 public:
  virtual ~DataReader() = default;
  virtual AsyncOperationPtr<uint32_t> LoadAsync(uint32_t count) = 0;
  // Fails when fewer than count bytes were loaded.
  virtual void ReadBytes(uint32_t count, uint8_t* out) = 0;
};

class StreamReference {
 public:
  virtual ~StreamReference() = default;
  virtual AsyncOperationPtr<RandomAccessStreamPtr> OpenReadAsync() = 0;
};

class MediaProperties {
 public:
  virtual ~MediaProperties() = default;
  virtual std::u16string Title() = 0;
  virtual std::u16string Artist() = 0;
  // Null when the app publishes no art.
  virtual std::unique_ptr<StreamReference> Thumbnail() = 0;
};
using MediaPropertiesPtr = std::unique_ptr<MediaProperties>;

class MediaSession {
 public:
  virtual ~MediaSession() = default;
  virtual std::u16string SourceAppUserModelId() = 0;
  virtual AsyncOperationPtr<MediaPropertiesPtr> TryGetMediaPropertiesAsync() = 0;
  virtual std::unique_ptr<TimelineProperties> GetTimelineProperties() = 0;
  virtual std::unique_ptr<PlaybackInfo> GetPlaybackInfo() = 0;
  virtual AsyncOperationPtr<bool> TryPlayAsync() = 0;
  virtual AsyncOperationPtr<bool> TryPauseAsync() = 0;
  virtual AsyncOperationPtr<bool> TrySkipNextAsync() = 0;
  virtual AsyncOperationPtr<bool> TrySkipPreviousAsync() = 0;
  // Whether both objects stand for one session of the system, however each was obtained (every
  // listing hands out objects of its own): an app that reopens its session, or a second
  // session of one app, is another session. A session of a test's own is only itself.
  virtual bool SameSession(MediaSession& other) { return this == &other; }
  // The name the app gives itself, where the desktop carries one (an MPRIS player's
  // Identity); Windows' sessions carry none.
  virtual std::u16string DisplayName() { return {}; }
  // Change events of this session; a remove of a token it does not know does nothing. A
  // session without events (a test's own) fails every add.
  virtual EventToken AddTimelinePropertiesChanged(EventHandler) { throw NoEvents(); }
  virtual void RemoveTimelinePropertiesChanged(EventToken) {}
  virtual EventToken AddPlaybackInfoChanged(EventHandler) { throw NoEvents(); }
  virtual void RemovePlaybackInfoChanged(EventToken) {}
  virtual EventToken AddMediaPropertiesChanged(EventHandler) { throw NoEvents(); }
  virtual void RemoveMediaPropertiesChanged(EventToken) {}

 private:
  static PlatformError NoEvents() { return PlatformError(kErrorNotImplemented); }
};
using MediaSessionPtr = std::unique_ptr<MediaSession>;

// A read-only list, as GetSessions gives it.
class SessionList {
 public:
  virtual ~SessionList() = default;
  virtual uint32_t Size() = 0;
  virtual MediaSessionPtr GetAt(uint32_t index) = 0;
};

class SessionManager {
 public:
  virtual ~SessionManager() = default;
  // Null when the system has no current session.
  virtual MediaSessionPtr GetCurrentSession() = 0;
  virtual std::unique_ptr<SessionList> GetSessions() = 0;
  virtual EventToken AddCurrentSessionChanged(EventHandler handler) = 0;
  virtual void RemoveCurrentSessionChanged(EventToken token) = 0;
  virtual EventToken AddSessionsChanged(EventHandler handler) = 0;
  virtual void RemoveSessionsChanged(EventToken token) = 0;
};
using SessionManagerPtr = std::unique_ptr<SessionManager>;

// The manager class's static RequestAsync.
AsyncOperationPtr<SessionManagerPtr> RequestSessionManagerAsync();

// Windows.Storage.Streams.DataReader on the stream's input stream.
std::unique_ptr<DataReader> CreateDataReader(RandomAccessStream& stream);

// Waits, at most bound_ms, until the system has let go of every handler this module handed
// it (the completion handlers above), so that none of them can call into the module once the
// host has unloaded it. True when none is held any more. When some still are at the bound,
// the module stays loaded for the rest of the process instead, so a late call finds its code.
// Host thread, once the worker has ended.
bool WaitUntilHandlersReleased(uint32_t bound_ms);

}  // namespace carvox::platform
