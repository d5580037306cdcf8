// Mixer volume: process keys and the walk over the default device's audio sessions.
// Worker thread, inside its multithreaded apartment.
#include "media/mixer_volume.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "media/desktop.h"
#include "media/session_choice.h"
#include "platform/audio_mixer.h"

namespace carvox {
namespace {

bool Contains(std::u16string_view text, std::u16string_view part) {
  return text.find(part) != std::u16string_view::npos;
}

// Percent from a read-back level; false for a level that is no number at all.
bool LevelPercent(float level, int32_t* percent) {
  if (std::isnan(level)) return false;
  *percent = static_cast<int32_t>(std::clamp(level, 0.0f, 1.0f) * 100.0f + 0.5f);
  return true;
}

// Applies the request to one audio session if it belongs to the key's app; -1, or the volume
// it reads back. A failed step skips only this session.
int32_t VisitSession(platform::AudioSessionEnumerator& sessions, int32_t index,
                     std::u16string_view key, int32_t request, uint32_t own_process,
                     const DesktopChoice* desktop) {
  try {
    std::unique_ptr<platform::AudioSession> session = sessions.GetSession(index);
    const uint32_t process_id = session->QueryControl2()->GetProcessId();
    // Process 0 is the system's idle sounds; our own process is the game.
    if (process_id == 0 || process_id == own_process) return -1;
    const std::u16string name = ImageKey(process_id, desktop);
    if (name.empty() || IsGameApp(name)) return -1;
    if (!std::u16string_view(name).starts_with(key)) return -1;
    std::unique_ptr<platform::SimpleAudioVolume> volume = session->QuerySimpleAudioVolume();
    if (request >= 0) {
      try {
        volume->SetMasterVolume(static_cast<float>(request) / 100.0f);
      } catch (const platform::PlatformError&) {
        // Not reported: the read-back below shows the volume the app really has.
      }
    }
    int32_t percent = -1;
    if (!LevelPercent(volume->GetMasterVolume(), &percent)) return -1;
    return percent;
  } catch (const platform::PlatformError&) {
    return -1;
  }
}

}  // namespace

std::u16string ProcessKey(std::u16string_view app_key) {
  std::u16string_view name = ProgramName(app_key, u"\\!");
  if (Contains(name, u"spotifast")) return u"spotifast";
  if (Contains(name, u"spotify") || Contains(app_key, u"spotify")) return u"spotify";
  return std::u16string(name);
}

std::u16string ImageKey(uint32_t process_id, const DesktopChoice* desktop) {
  std::u16string path;
  try {
    path = DesktopProcessImagePath(desktop, process_id);
  } catch (const platform::PlatformError&) {
    return {};
  }
  size_t separator = path.find_last_of(u'\\');
  std::u16string name =
      AppKey(separator == std::u16string::npos ? std::u16string_view(path)
                                               : std::u16string_view(path).substr(separator + 1));
  return std::u16string(ProgramName(name, u""));
}

int32_t LookupMixerVolume(std::u16string_view key, int32_t request, const DesktopChoice* desktop) {
  if (key.empty() || IsGameApp(key)) return -1;
  std::unique_ptr<platform::AudioSessionEnumerator> sessions;
  int32_t count = 0;
  try {
    sessions = DesktopDeviceEnumerator(desktop)
                   ->GetDefaultRenderEndpoint()
                   ->ActivateSessionManager()
                   ->GetSessionEnumerator();
  } catch (const platform::PlatformError&) {
    return -1;  // no mixer to look in: the snapshot shows no volume
  }
  try {
    count = sessions->GetCount();
  } catch (const platform::PlatformError&) {
    count = 0;
  }
  const uint32_t own_process = DesktopProcessId(desktop);
  int32_t result = -1;
  for (int32_t i = 0; i < count; ++i) {
    int32_t volume = VisitSession(*sessions, i, key, request, own_process, desktop);
    if (result < 0) result = volume;
  }
  return result;
}

int32_t MixerVolume(std::u16string_view app_key, int32_t request, const DesktopChoice* desktop) {
  return LookupMixerVolume(ProcessKey(app_key), request, desktop);
}

}  // namespace carvox
