// The controlled app's own volume in the Windows mixer: its audio sessions on the default
// playback device, found through a process key. Worker thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace carvox {

struct DesktopChoice;

// The process key for a lowered app id: the program name without folder or ".exe", or
// "spotify" / "spotifast".
std::u16string ProcessKey(std::u16string_view app_key);

// The desktop whose mixer is meant is the worker's choice (desktop.h); null is the system's.

// The process key of a running process, or empty when it cannot be read.
std::u16string ImageKey(uint32_t process_id, const DesktopChoice* desktop = nullptr);

// Sets every matching session to request (0..100, or -1 to only read) and returns the volume
// of the first one that reads back, or -1. Failed system calls never raise out of here.
int32_t LookupMixerVolume(std::u16string_view key, int32_t request,
                          const DesktopChoice* desktop = nullptr);

int32_t MixerVolume(std::u16string_view app_key, int32_t request,
                    const DesktopChoice* desktop = nullptr);

}  // namespace carvox
