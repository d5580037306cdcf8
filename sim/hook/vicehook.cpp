// The game hook stand-in (libvicehook.so, ViceHook.dll for Wine runs): natives answered from
// a scriptable game state, drawing and texture calls recorded. Game thread.
#include <cstdio>
#include <cstring>

#include "hook/vicehook_control.h"
#include "platform/game_natives.h"

namespace vicehook {
namespace {

// Holds all state in one Hook, which the exported C functions fill and the control functions read
// or script. A native takes three steps: nativeInit starts a fresh call, nativePush64 appends
// arguments, and nativeCall logs it and answers from the game state through a shared result
// buffer. The draw functions each build a DrawCall and pass it to Record, which keeps up to this
// many. Nothing here takes a lock.
constexpr size_t kDrawCapacity = 1 << 15;
// Natives past this number are still answered but leave no record, and unlike draws they are not
// counted.
constexpr size_t kNativeCapacity = 1 << 14;

struct Hook {
  GameState game;
  std::vector<DrawCall> draws;
  size_t dropped_draws = 0;
  std::vector<NativeCall> natives;
  NativeCall current{};
  // Room for the two 64-bit player words. Each nativeCall overwrites it, so a caller must read its
  // answer before the next call.
  alignas(16) unsigned char result[16] = {};
  std::vector<TextureRecord> textures;
  std::vector<std::string> failing_fragments;
  TextureDecoder decoder = nullptr;
  void* decoder_context = nullptr;
  // Only a successful createTexture uses up a number, so failures leave no gaps in the ids.
  int next_texture = 1;
  uint16_t pad_buttons = 0;
  bool pad_fails = false;
  int pad_reads = 0;
  int block_calls = 0;
  int last_block = 0;

  // Reserved once, so pushing below the capacity never reallocates; clear() keeps the capacity.
  Hook() {
    draws.reserve(kDrawCapacity);
    natives.reserve(kNativeCapacity);
  }
};

// The Hook is never deleted, so it stays usable while static objects are destroyed at exit.
Hook& TheHook() {
  static Hook* hook = new Hook();
  return *hook;
}

void Record(const DrawCall& call) {
  Hook& h = TheHook();
  if (h.draws.size() < kDrawCapacity) {
    h.draws.push_back(call);
  } else {
    ++h.dropped_draws;
  }
}

bool FileExists(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

}  // namespace

GameState& Game() {
  return TheHook().game;
}
const std::vector<DrawCall>& Draws() {
  return TheHook().draws;
}
size_t DroppedDraws() {
  return TheHook().dropped_draws;
}
void ClearDraws() {
  TheHook().draws.clear();
  TheHook().dropped_draws = 0;
}
const std::vector<NativeCall>& Natives() {
  return TheHook().natives;
}
void ClearNatives() {
  TheHook().natives.clear();
}
const std::vector<TextureRecord>& Textures() {
  return TheHook().textures;
}
// Fragments add up until Reset and affect only later createTexture calls. An empty fragment is
// found in every path and so fails them all.
void FailTexturesContaining(const std::string& fragment) {
  TheHook().failing_fragments.push_back(fragment);
}
void SetTextureDecoder(TextureDecoder decoder, void* context) {
  TheHook().decoder = decoder;
  TheHook().decoder_context = context;
}
const std::string* TexturePath(int id) {
  for (const TextureRecord& t : TheHook().textures) {
    // Failed textures are recorded with id -1; without the second test, asking for -1 would return
    // the first failed path. The pointer leads into the texture list, so a later createTexture or
    // Reset can invalidate it.
    if (t.id == id && id >= 0) return &t.path;
  }
  return nullptr;
}
void SetPadButtons(uint16_t buttons) {
  TheHook().pad_buttons = buttons;
}
void SetPadFails(bool fails) {
  TheHook().pad_fails = fails;
}
int PadReads() {
  return TheHook().pad_reads;
}
bool HasPadState() {
#if defined(VICEHOOK_WITHOUT_PAD)
  return false;
#else
  return true;
#endif
}
int BlockCalls() {
  return TheHook().block_calls;
}
int LastBlockValue() {
  return TheHook().last_block;
}

// Clears the lists in place instead of making a new Hook, which keeps the reserved capacity and
// the reference Game() returned. Texture ids start at 1 again, so an old id may come to name
// another file.
void Reset() {
  Hook& h = TheHook();
  h.game = GameState{};
  h.draws.clear();
  h.dropped_draws = 0;
  h.natives.clear();
  h.current = NativeCall{};
  h.textures.clear();
  h.failing_fragments.clear();
  h.decoder = nullptr;
  h.decoder_context = nullptr;
  h.next_texture = 1;
  h.pad_buttons = 0;
  h.pad_fails = false;
  h.pad_reads = 0;
  h.block_calls = 0;
  h.last_block = 0;
}

}  // namespace vicehook

using vicehook::TheHook;

extern "C" {

VICEHOOK_API void nativeInit(uint64_t hash) {
  TheHook().current = vicehook::NativeCall{};
  TheHook().current.hash = hash;
}

VICEHOOK_API void nativePush64(uint64_t value) {
  vicehook::NativeCall& call = TheHook().current;
  // Arguments past the eighth are counted but not stored: nine pushes give arg_count 9 with eight
  // values, so readers must stop at 8.
  if (call.arg_count < 8) call.args[call.arg_count] = value;
  ++call.arg_count;
}

VICEHOOK_API void* nativeCall() {
  vicehook::Hook& h = TheHook();
  if (h.natives.size() < vicehook::kNativeCapacity) h.natives.push_back(h.current);
  // Most answers fill only 4 of the 16 bytes; zeroing first keeps a previous player answer from
  // showing in the rest.
  std::memset(h.result, 0, sizeof h.result);
  const vicehook::GameState& g = h.game;
  int32_t value32 = 0;
  switch (h.current.hash) {
    case carvox::platform::kNativePlayerCharacter:
      std::memcpy(h.result, &g.player_low, 8);
      std::memcpy(h.result + 8, &g.player_high, 8);
      return h.result;
    case carvox::platform::kNativeBusyGate:
      value32 = g.busy_gate;
      break;
    case carvox::platform::kNativeReadyGate:
      value32 = g.ready_gate;
      break;
    case carvox::platform::kNativeInVehicle:
      value32 = g.in_vehicle ? 1 : 0;
      break;
    case carvox::platform::kNativeRadio:
      std::memcpy(h.result, &g.radio, 4);
      return h.result;
    // An unknown hash is answered with zeros.
    default:
      break;
  }
  std::memcpy(h.result, &value32, 4);
  return h.result;
}

VICEHOOK_API void drawRect(float x, float y, float w, float h, uint32_t color) {
  vicehook::DrawCall call{};
  call.kind = vicehook::DrawKind::kRect;
  call.x = x;
  call.y = y;
  call.w = w;
  call.h = h;
  call.color = color;
  vicehook::Record(call);
}

VICEHOOK_API void drawText(const char* text, float x, float y, float size, uint32_t color,
                           int align) {
  vicehook::DrawCall call{};
  call.kind = vicehook::DrawKind::kText;
  call.x = x;
  call.y = y;
  call.h = size;
  call.color = color;
  call.align = align;
  // Null becomes an empty text, and longer texts are cut to 159 bytes plus the terminator.
  std::snprintf(call.text, sizeof call.text, "%s", text != nullptr ? text : "");
  vicehook::Record(call);
}

VICEHOOK_API void drawImage(int texture, float x, float y, float w, float h, float alpha) {
  vicehook::DrawCall call{};
  call.kind = vicehook::DrawKind::kImage;
  call.texture = texture;
  call.x = x;
  call.y = y;
  call.w = w;
  call.h = h;
  call.alpha = alpha;
  vicehook::Record(call);
}

VICEHOOK_API int createTexture(const char* path) {
  vicehook::Hook& h = TheHook();
  std::string p = path != nullptr ? path : "";
  int id = -1;
  bool failing = false;
  for (const std::string& fragment : h.failing_fragments) {
    if (p.find(fragment) != std::string::npos) failing = true;
  }
  bool decodes = !failing && !p.empty() && vicehook::FileExists(p.c_str());
  // The decoder is asked last, so it only sees paths that could be opened and match no failing
  // fragment.
  if (decodes && h.decoder != nullptr) decodes = h.decoder(p.c_str(), h.decoder_context);
  if (decodes) id = h.next_texture++;
  h.textures.push_back({id, p});
  return id;
}

VICEHOOK_API void blockGameInput(int mode) {
  ++TheHook().block_calls;
  TheHook().last_block = mode;
}

#if !defined(VICEHOOK_WITHOUT_PAD)
VICEHOOK_API int getPadState(PadState* out) {
  vicehook::Hook& h = TheHook();
  ++h.pad_reads;
  // A failed poll still counts as a read and leaves the caller's state untouched.
  if (h.pad_fails || out == nullptr) return 0;
  out->buttons = h.pad_buttons;
  return 1;
}
#endif

}  // extern "C"
