// Control of the game hook stand-in: the game-state model its natives answer from, and the
// record of what the module drew, created, polled and blocked. Game thread (the driver and
// the module run their frames on one thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/game_hook.h"

namespace vicehook {

// The game as the natives report it.
struct GameState {
  uint64_t player_low = 1;  // both words zero: no player
  uint64_t player_high = 0;
  int32_t busy_gate = 0;   // first gate: nonzero means "do not probe now"
  int32_t ready_gate = 1;  // second gate: zero means "do not probe now"
  bool in_vehicle = false;
  uint32_t radio = 0;  // the radio native's value (platform/game_natives.h)
};

enum class DrawKind { kRect, kText, kImage };

struct DrawCall {
  DrawKind kind;
  float x, y, w, h;  // fractions of the window; h is the text size for kText
  uint32_t color;    // kRect and kText
  int align;         // kText
  int texture;       // kImage
  float alpha;       // kImage
  char text[160];    // kText, cut to fit
};

struct NativeCall {
  uint64_t hash;
  int arg_count;
  uint64_t args[8];
};

struct TextureRecord {
  int id;
  std::string path;
};

VICEHOOK_API GameState& Game();

// Draw calls since the last ClearDraws, in order. Recording never allocates: calls beyond
// the reserved capacity are only counted in DroppedDraws.
VICEHOOK_API const std::vector<DrawCall>& Draws();
VICEHOOK_API size_t DroppedDraws();
VICEHOOK_API void ClearDraws();

// Natives called since the last ClearNatives (with the same capacity rule).
VICEHOOK_API const std::vector<NativeCall>& Natives();
VICEHOOK_API void ClearNatives();

// createTexture: ids count up from 1 for files that exist; -1 for a missing file, a path
// containing a text given to FailTexturesContaining, or a file the decoder rejects.
// The decoder is the renderer's: with one set, a file it cannot decode gets no texture, as
// with a real renderer; without one (the default) any file that exists gets its id.
VICEHOOK_API const std::vector<TextureRecord>& Textures();
VICEHOOK_API void FailTexturesContaining(const std::string& fragment);
using TextureDecoder = bool (*)(const char* path, void* context);
VICEHOOK_API void SetTextureDecoder(TextureDecoder decoder, void* context);
VICEHOOK_API const std::string* TexturePath(int id);  // null for an unknown id

// The pad: the buttons getPadState reports, and whether the poll fails.
VICEHOOK_API void SetPadButtons(uint16_t buttons);
VICEHOOK_API void SetPadFails(bool fails);
VICEHOOK_API int PadReads();
VICEHOOK_API bool HasPadState();  // false in the build without getPadState

// blockGameInput: how often it was called, and with which value last.
VICEHOOK_API int BlockCalls();
VICEHOOK_API int LastBlockValue();

// Everything back to the start: a player on foot, no records, textures forgotten, no decoder.
VICEHOOK_API void Reset();

}  // namespace vicehook
