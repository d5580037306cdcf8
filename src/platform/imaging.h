// Image files: open (the header only), size, a Fant-scaled 32-bit BGRA copy (or a window of
// it), which decodes the pixels, and writing a BGRA PNG. Worker thread only. Failures throw
// PlatformError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform_error.h"

namespace carvox::platform {

struct PixelRect {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
};

// Asked now and then while pixels decode; true ends the decode, which then fails.
using DecodeStopQuery = bool (*)();

// Frame 0 of an image file, with the imaging factory that opened it. Opening reads no more
// than the header, so the size can be judged before any pixel costs memory or time.
class ImageFrame {
 public:
  virtual ~ImageFrame() = default;
  // The size the header claims.
  virtual void GetSize(uint32_t* width, uint32_t* height) = 0;
  // Scales the whole frame to scaled_width x scaled_height (Fant), converts it to 32-bit BGRA
  // with straight alpha and copies the rectangle (or everything, when rect is null) into
  // buffer with the given stride.
  virtual void CopyScaledPixels(uint32_t scaled_width, uint32_t scaled_height,
                                const PixelRect* rect, uint32_t stride, uint32_t buffer_size,
                                uint8_t* buffer) = 0;
};

// stop may be null. An adapter whose decoder cannot be interrupted ignores it.
std::unique_ptr<ImageFrame> OpenImageFile(const std::u16string& path,
                                          DecodeStopQuery stop = nullptr);

// Encodes width x height BGRA pixels (stride width x 4) as a PNG that keeps 32-bit BGRA;
// fails when the encoder would store any other format.
void WriteBgraPng(const std::u16string& path, uint32_t width, uint32_t height,
                  const uint8_t* pixels, size_t size);

}  // namespace carvox::platform
