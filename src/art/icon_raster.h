// The icon rasterisers: BGRA buffers (grey levels, straight alpha) of the transport icons,
// drawn on a design frame of frame units across width pixels. Worker thread.
#pragma once

#include <cstdint>
#include <vector>

namespace carvox {

std::vector<uint8_t> RasterizePlayIcon(uint32_t width, uint32_t height, float frame);
std::vector<uint8_t> RasterizePauseIcon(uint32_t width, uint32_t height, float frame);
// index kIconPrevious (2) gives the previous icon, the next icon mirrored; any other the next.
std::vector<uint8_t> RasterizeSkipIcon(uint32_t width, uint32_t height, float frame, int32_t index);

}  // namespace carvox
