// The do-nothing hook's functions, in a shared library loaded ahead of libvicehook.so so that
// they take the place of its own, recording a frame on request. Game thread.
#include "null_hook.h"

#include <cstdio>

#include "platform/game_hook.h"

namespace null_hook {

uint64_t rect_calls = 0;
uint64_t all_calls = 0;
bool recording = false;
Call recorded[kCapacity];
size_t recorded_count = 0;

namespace {

void Keep(const Call& call) {
  if (recording && recorded_count < kCapacity) recorded[recorded_count++] = call;
}

}  // namespace

}  // namespace null_hook

using null_hook::Call;
using null_hook::Kind;

extern "C" {

void drawRect(float x, float y, float w, float h, uint32_t color) {
  ++null_hook::rect_calls;
  ++null_hook::all_calls;
  if (null_hook::recording) null_hook::Keep(Call{Kind::kRect, x, y, w, h, color, 0, 0, 0, {}});
}

void drawText(const char* text, float x, float y, float size, uint32_t color, int align) {
  ++null_hook::all_calls;
  if (null_hook::recording) {
    Call call{Kind::kText, x, y, 0, size, color, align, 0, 0, {}};
    std::snprintf(call.text, sizeof call.text, "%s", text);
    null_hook::Keep(call);
  }
}

void drawImage(int texture, float x, float y, float w, float h, float alpha) {
  ++null_hook::all_calls;
  if (null_hook::recording)
    null_hook::Keep(Call{Kind::kImage, x, y, w, h, 0, 0, texture, alpha, {}});
}

int createTexture(const char*) {
  static int next = 1;
  return next++;
}

}  // extern "C"
