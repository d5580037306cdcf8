// A do-nothing game hook for timing the card: libcard_null_hook.so's drawRect, drawText,
// drawImage and createTexture take the place of the stand-in's recording ones. Game thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace null_hook {

enum class Kind { kRect, kText, kImage };

struct Call {
  Kind kind;
  float x, y, w, h;
  uint32_t color;
  int align;
  int texture;
  float alpha;
  char text[64];
};

inline constexpr size_t kCapacity = 4096;

// Every call counts; while recording, calls are also kept (up to kCapacity) for replay.
extern uint64_t rect_calls;
extern uint64_t all_calls;
extern bool recording;
extern Call recorded[kCapacity];
extern size_t recorded_count;

}  // namespace null_hook
