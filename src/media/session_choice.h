// Which media session the worker controls this cycle: the Player setting, never the game's own
// session, playing media first, then the app last seen playing. Worker thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/media_sessions.h"

namespace carvox {

// The lowered app id of the last controlled session seen playing, empty until one is seen.
// A worker restart keeps it. It sits on the heap from its first setting until
// ReleaseLastPlayingApp, so no destructor runs when the module unloads.
std::u16string_view LastPlayingApp();
void SetLastPlayingApp(std::u16string_view app_key);
// After the worker has been joined: the module is about to go.
void ReleaseLastPlayingApp();

// The app id with only the letters A to Z lowered, the form every app id is compared in.
std::u16string AppKey(std::u16string_view app_id);

// True when the lowered text names the game the addon runs in.
bool IsGameApp(std::u16string_view lowered);

// True only for a session that reports Playing; a failure reads as not playing.
bool IsPlaying(platform::MediaSession& session);

// The session to control, or null. Failures of the session listing are thrown.
platform::MediaSessionPtr ChooseSession(platform::SessionManager& manager);

}  // namespace carvox
