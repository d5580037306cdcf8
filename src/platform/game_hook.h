// The game hook's functions under their plain C names, and its pad record.
// Game thread only, inside the frame callback.
#pragma once

#include <cstdint>

#include "platform/game_natives.h"  // the natives' hashes and the pad record's bits

#if defined(_WIN32)
#if defined(VICEHOOK_BUILDING)
#define VICEHOOK_API __declspec(dllexport)
#else
#define VICEHOOK_API __declspec(dllimport)
#endif
#else
#define VICEHOOK_API __attribute__((visibility("default")))
#endif

extern "C" {

// The 12-byte XInput gamepad record; only the buttons are read.
struct PadState {
  uint16_t buttons;
  uint8_t left_trigger;
  uint8_t right_trigger;
  int16_t thumb_lx;
  int16_t thumb_ly;
  int16_t thumb_rx;
  int16_t thumb_ry;
};
static_assert(sizeof(PadState) == 12);

VICEHOOK_API void nativeInit(uint64_t hash);
VICEHOOK_API void nativePush64(uint64_t value);
// Points at the result; read it at once, it is overwritten by the next native.
VICEHOOK_API void* nativeCall();
VICEHOOK_API void drawRect(float x, float y, float w, float h, uint32_t color);
VICEHOOK_API void drawText(const char* text, float x, float y, float size, uint32_t color,
                           int align);
VICEHOOK_API void drawImage(int texture, float x, float y, float w, float h, float alpha);
VICEHOOK_API int createTexture(const char* path);
VICEHOOK_API void blockGameInput(int mode);

// getPadState is optional: the module looks it up by name and never links it.
using GetPadStateFn = int (*)(PadState* out);
}

namespace carvox::platform {

// The hook module's name as the game knows it; the Linux stand-in maps it to libvicehook.so.
inline constexpr char kGameHookModule[] = "ViceHook.dll";

}  // namespace carvox::platform
