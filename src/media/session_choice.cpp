// Session choice: the Player setting, the game's own sessions and the playing preference.
// Worker thread.
#include "media/session_choice.h"

#include <algorithm>
#include <vector>

#include "shared/media_state.h"

namespace carvox {
namespace {

// Fragments of the game's app ids and process names, lower case.
constexpr std::u16string_view kGameFragments[] = {u"larp", u"ravo_duvirode", u"victory", u"darner"};

// The Player choice that keeps the key's app; kAnyApp for an app no choice names.
PlayerChoice PlayerKind(std::u16string_view key) {
  if (key.find(u"spotifast") != std::u16string_view::npos) return PlayerChoice::kSpotifast;
  if (key.find(u"spotify") != std::u16string_view::npos) return PlayerChoice::kSpotify;
  return PlayerChoice::kAnyApp;
}

// The system's current session, unless it is the game's; any failure counts as none.
platform::MediaSessionPtr CurrentNonGameSession(platform::SessionManager& manager) {
  try {
    platform::MediaSessionPtr current = manager.GetCurrentSession();
    if (current && !IsGameApp(AppKey(current->SourceAppUserModelId()))) return current;
  } catch (const platform::PlatformError&) {
  }
  return nullptr;
}

}  // namespace

void SetLastPlayingApp(std::u16string_view app_key) {
  const size_t kept = std::min(app_key.size(), kLastPlayingUnits);
  std::copy_n(app_key.data(), kept, worker_thread.last_playing_app.units);
  worker_thread.last_playing_app.length = app_key.size();
}

std::u16string_view LastPlayingApp() {
  return {worker_thread.last_playing_app.units,
          std::min(worker_thread.last_playing_app.length, kLastPlayingUnits)};
}

bool IsLastPlayingApp(std::u16string_view key) {
  if (key.size() != worker_thread.last_playing_app.length) return false;
  return key.substr(0, kLastPlayingUnits) == LastPlayingApp();
}

void ClearLastPlayingApp() {
  worker_thread.last_playing_app.length = 0;
}

std::u16string AppKey(std::u16string_view app_id) {
  std::u16string key(app_id);
  for (char16_t& unit : key)
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  return key;
}

std::u16string_view ProgramName(std::u16string_view text, std::u16string_view separators) {
  size_t separator = text.find_last_of(separators);
  if (separator != std::u16string_view::npos) text.remove_prefix(separator + 1);
  if (text.size() >= 5 && AppKey(text.substr(text.size() - 4)) == u".exe") text.remove_suffix(4);
  return text;
}

bool IsGameApp(std::u16string_view lowered) {
  for (std::u16string_view fragment : kGameFragments)
    if (lowered.find(fragment) != std::u16string_view::npos) return true;
  return false;
}

bool IsPlaying(platform::MediaSession& session) {
  try {
    return session.GetPlaybackInfo()->PlaybackStatus() == platform::kPlaybackPlaying;
  } catch (const platform::PlatformError&) {
    return false;
  }
}

platform::MediaSessionPtr ChooseSession(platform::SessionManager& manager) {
  const auto choice = static_cast<PlayerChoice>(player_choice.load());
  // One session may be first, playing and previous at once, so the roles are slots in the
  // few sessions kept; every other session is let go as the loop moves on.
  std::vector<platform::MediaSessionPtr> kept;
  int first = -1, playing = -1, previous = -1;
  std::unique_ptr<platform::SessionList> list = manager.GetSessions();
  const uint32_t count = list->Size();
  for (uint32_t i = 0; i < count; ++i) {
    platform::MediaSessionPtr session = list->GetAt(i);
    std::u16string key = AppKey(session->SourceAppUserModelId());
    if (IsGameApp(key)) continue;
    if (choice != PlayerChoice::kAnyApp && PlayerKind(key) != choice) continue;
    bool as_first = first < 0;
    bool as_playing = playing < 0 && IsPlaying(*session);
    bool as_previous = previous < 0 && IsLastPlayingApp(key);
    if (!as_first && !as_playing && !as_previous) continue;
    int slot = static_cast<int>(kept.size());
    kept.push_back(std::move(session));
    if (as_first) first = slot;
    if (as_playing) playing = slot;
    if (as_previous) previous = slot;
  }
  if (playing >= 0) return std::move(kept[playing]);
  if (previous >= 0) return std::move(kept[previous]);
  if (choice == PlayerChoice::kAnyApp) {
    platform::MediaSessionPtr current = CurrentNonGameSession(manager);
    if (current) return current;
  }
  if (first >= 0) return std::move(kept[first]);
  return nullptr;
}

}  // namespace carvox
