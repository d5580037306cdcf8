// The window probe: the largest of the own process's windows becomes the drawing size.
// Game thread.
#include "game/window_probe.h"

#include <cstdint>

#include "game/controller_state.h"
#include "platform/system.h"

namespace carvox {
namespace {

constexpr int32_t kSmallestWindowSide = 100;

struct LargestWindow {
  bool found = false;
  int64_t area = 0;
  int32_t width = 0;
  int32_t height = 0;
};

void VisitWindow(void* context, int32_t client_width, int32_t client_height) {
  LargestWindow& largest = *static_cast<LargestWindow*>(context);
  // 64 bits, so that two large sides cannot overflow into a small area; a negative side
  // (never reported by a sane system) counts as no area at all.
  int64_t width = client_width > 0 ? client_width : 0;
  int64_t height = client_height > 0 ? client_height : 0;
  int64_t area = width * height;
  // Strictly larger: of equal windows the first one listed wins.
  if (!largest.found || area > largest.area) {
    largest.found = true;
    largest.area = area;
    largest.width = client_width;
    largest.height = client_height;
  }
}

}  // namespace

void ProbeWindow() {
  LargestWindow largest;
  platform::EnumerateOwnWindows(&VisitWindow, &largest);
  if (!largest.found) return;
  if (largest.width <= kSmallestWindowSide || largest.height <= kSmallestWindowSide) return;
  controller.screen_w = static_cast<float>(largest.width);
  controller.screen_h = static_cast<float>(largest.height);
}

}  // namespace carvox
