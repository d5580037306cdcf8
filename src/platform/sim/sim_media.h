// Control of the simulated desktop's media apps and mixer: apps that publish a media
// session, the system's current session, processes with image paths and their audio
// sessions on the default playback device. Any thread; every call takes the desktop's lock.
// Fault injection for these calls goes through sim_desktop.h with the call names listed in
// sim_calls.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/media_sessions.h"
#include "platform/sim/sim_api.h"

namespace carvox::sim {

// Every thumbnail stream of the simulated desktop is one of these, and its CreateDataReader
// reads from any of them: tests may hand in streams of their own.
class SimStream : public platform::RandomAccessStream {
 public:
  virtual const std::vector<uint8_t>& Bytes() const = 0;
};

struct SimTrack {
  std::u16string title;
  std::u16string artist;
  int64_t length_ms = 0;           // 0: no timeline (start equals end)
  std::vector<uint8_t> thumbnail;  // empty: the app publishes no art
  // Bytes that several tracks share, held once (taken before thumbnail): the desktop keeps
  // every track's thumbnail this way, and hands it to each reader without a copy.
  std::shared_ptr<const std::vector<uint8_t>> shared_thumbnail;
};

// What an app was asked to do through its media session.
struct MediaRequest {
  int app;              // the id AddMediaApp returned
  std::string command;  // "play", "pause", "next" or "previous"
  bool accepted;        // false when the app refused
  uint64_t at_tick_ms;  // platform::TickCount64 at the request
};

// Opens an app with a media session; it starts paused on its first track (or with no track
// when the list is empty). Returns the app's id. Sessions list in the order apps opened.
CARVOX_SIM_API int AddMediaApp(const std::u16string& app_id, std::vector<SimTrack> tracks);
// Closes the app's media session.
CARVOX_SIM_API void RemoveMediaApp(int app);
// The raw playback status (0 Closed .. 5 Paused).
CARVOX_SIM_API void SetPlaybackStatus(int app, int32_t status);
CARVOX_SIM_API int32_t PlaybackStatusOf(int app);
// Jumps to a track (0-based) at position 0, as a track change inside the app.
CARVOX_SIM_API void SetTrack(int app, int index);
CARVOX_SIM_API int TrackOf(int app);
CARVOX_SIM_API void SetPositionMs(int app, int64_t position_ms);
CARVOX_SIM_API int64_t PositionMsOf(int app);  // where the app's playback really is now
// While refusing, the app answers every request with false and changes nothing.
CARVOX_SIM_API void SetRefusesRequests(int app, bool refuses);
// How often the app refreshes its published timeline while playing; 0 updates on every read.
CARVOX_SIM_API void SetTimelineUpdateIntervalMs(int app, int64_t interval_ms);
// The system's current session: an app id from AddMediaApp, or -1 for none.
CARVOX_SIM_API void SetCurrentSession(int app);

CARVOX_SIM_API std::vector<MediaRequest> Requests();
CARVOX_SIM_API void ClearRequests();
// The requests so far, which are then cleared: what a long run polls, so none piles up.
CARVOX_SIM_API std::vector<MediaRequest> TakeRequests();

// Change events. The desktop raises them on a thread of its own when its model changes: an app
// opening or closing (SessionsChanged), SetCurrentSession (CurrentSessionChanged), a change of
// playback status (PlaybackInfoChanged and TimelinePropertiesChanged), of track or thumbnail
// (MediaPropertiesChanged, and TimelinePropertiesChanged for a track), of position
// (TimelinePropertiesChanged). Once a remove has returned, its handler is neither running nor
// called again.
// While stopped, the app's session raises none of its events, as a long-lived session can.
CARVOX_SIM_API void SetAppEventsStopped(int app, bool stopped);
// While stopped, the manager raises neither of its events.
CARVOX_SIM_API void SetManagerEventsStopped(bool stopped);
// Returns once every event raised so far has been delivered (false if that took over 5 s).
CARVOX_SIM_API bool FlushEvents();
// The completion handlers the desktop holds for operations that have not ended (or whose
// handler is still running), and how many times the module has begun to wait for their release
// (platform::WaitUntilHandlersReleased) since the last reset.
CARVOX_SIM_API int HeldCompletionHandlers();
CARVOX_SIM_API int HandlerReleaseWaits();
// Handlers added and not yet removed, on the manager and every session.
CARVOX_SIM_API int EventSubscriptionCount();
// Replaces a track's thumbnail (empty: none), as an app that publishes its art late.
CARVOX_SIM_API void SetTrackThumbnail(int app, int index, std::vector<uint8_t> thumbnail);

// How long the asynchronous operations take to complete, on a thread of the desktop's own;
// 0 completes them before the call returns. 1 ms after a reset.
CARVOX_SIM_API void SetAsyncDelayMs(uint32_t delay_ms);
// The same for the thumbnail stream's open and load alone, as a slow art server; 0 (after a
// reset) takes the general delay.
CARVOX_SIM_API void SetThumbnailDelayMs(uint32_t delay_ms);

// Processes with their full image paths (as QueryFullProcessImageNameW reports them).
CARVOX_SIM_API void AddProcess(uint32_t process_id, const std::u16string& image_path);
CARVOX_SIM_API void RemoveProcess(uint32_t process_id);

// Audio sessions of the default playback device. Returns the session's id.
CARVOX_SIM_API int AddAudioSession(uint32_t process_id, float level);
CARVOX_SIM_API void RemoveAudioSession(int session);
CARVOX_SIM_API void SetAudioLevel(int session, float level);
CARVOX_SIM_API float AudioLevel(int session);
// Without a default playback device every mixer lookup fails.
CARVOX_SIM_API void SetAudioDevicePresent(bool present);

}  // namespace carvox::sim
