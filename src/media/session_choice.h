// Which media session the worker controls this cycle: the Player setting, never the game's own
// session, playing media first, then the app last seen playing. Worker thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include "art/worker_state.h"  // kLastPlayingUnits, where the key is kept

#include "art/worker_state.h"  // kLastPlayingUnits, where the key is kept
#include "platform/media_sessions.h"

namespace carvox {

// The lowered app id of the last controlled session seen playing, empty until one is seen. It
// lives for the process, so a worker started after a shutdown still prefers that app: plain
// storage without a destructor and without heap, which keeps the first kLastPlayingUnits
// units of a key and its whole length (no app id comes near that bound).
void SetLastPlayingApp(std::u16string_view app_key);
// The key as kept (cut to kLastPlayingUnits).
std::u16string_view LastPlayingApp();
// Same length and the same units as the key last set (up to the bound); two empty keys match.
bool IsLastPlayingApp(std::u16string_view key);
// Empty again, as at load; for tests.
void ClearLastPlayingApp();

// The app id with only the letters A to Z lowered, the form every app id is compared in.
std::u16string AppKey(std::u16string_view app_id);

// What follows the last of the separators, without a ".exe" ending in any case (a bare ".exe"
// is too short to be a program name).
std::u16string_view ProgramName(std::u16string_view text, std::u16string_view separators);

// True when the lowered text names the game the addon runs in.
bool IsGameApp(std::u16string_view lowered);

// True only for a session that reports Playing; a failure reads as not playing.
bool IsPlaying(platform::MediaSession& session);

// The session to control, or null. Failures of the session listing are thrown.
platform::MediaSessionPtr ChooseSession(platform::SessionManager& manager);

}  // namespace carvox
