// Cover and backdrop rendering and PNG writing over the imaging seam; the blur, grading and
// corner mask are our own pixel work. Worker thread.
#include "art/images.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "art/worker_state.h"
#include "platform/imaging.h"
#include "platform/platform_error.h"
#include "shared/media_state.h"

namespace carvox {
namespace {

// The band of the 190 x 190 backdrop source that the strip shows: rows 67 to 122.
constexpr uint32_t kBackdropSourceSize = 190;
constexpr uint32_t kBandTop = (kBackdropSourceSize - kBackdropHeight) / 2;

// Bright art is pulled down to this mean luminance, and all art to at most kMaxBrightness.
constexpr float kTargetLuminance = 62.0f;
constexpr float kMaxBrightness = 0.55f;
constexpr float kSaturationBoost = 1.25f;

float Clamp(float value, float low, float high) {
  return value < low ? low : (value > high ? high : value);
}

// A source whose pixels failed to decode in RenderCover is kept (worker_thread's
// last_failed_cover) for the RenderBackdrop that the art cache calls next with that same file;
// any other render forgets it.

// FNV-1a over the UTF-16 units.
uint64_t PathHash(const std::u16string& path) {
  uint64_t hash = 14695981039346656037ull;
  for (char16_t unit : path) {
    hash = (hash ^ static_cast<uint64_t>(unit)) * 1099511628211ull;
  }
  return hash;
}

// Opens the source and reads the size its header claims; null when that is empty or past the
// ceiling, before any pixel is decoded.
std::unique_ptr<platform::ImageFrame> OpenWithinCeiling(const std::u16string& source, uint32_t* w,
                                                        uint32_t* h) {
  std::unique_ptr<platform::ImageFrame> frame = platform::OpenImageFile(source, StopRequested);
  frame->GetSize(w, h);
  if (*w == 0 || *h == 0 || static_cast<uint64_t>(*w) * *h > kMaxThumbnailPixels) return nullptr;
  return frame;
}

bool RenderCoverPixels(const std::u16string& source, std::vector<uint8_t>& pixels) {
  worker_thread.last_failed_cover = kNoFailedDecode;
  uint32_t w = 0;
  uint32_t h = 0;
  std::unique_ptr<platform::ImageFrame> frame = OpenWithinCeiling(source, &w, &h);
  if (frame == nullptr) return false;
  double long_side = w > h ? static_cast<double>(w) * kCoverSize / h + 0.5
                           : static_cast<double>(h) * kCoverSize / w + 0.5;
  // A sliver of a picture would scale past what a pixel rectangle can address.
  if (long_side >= 2147483648.0) return false;
  uint32_t scaled_w = w > h ? static_cast<uint32_t>(long_side) : kCoverSize;
  uint32_t scaled_h = w > h ? kCoverSize : static_cast<uint32_t>(long_side);
  platform::PixelRect middle{static_cast<int32_t>((scaled_w - kCoverSize) / 2),
                             static_cast<int32_t>((scaled_h - kCoverSize) / 2),
                             static_cast<int32_t>(kCoverSize), static_cast<int32_t>(kCoverSize)};
  pixels.assign(kCoverSize * kCoverSize * 4, 0);
  try {
    frame->CopyScaledPixels(scaled_w, scaled_h, &middle, kCoverSize * 4,
                            static_cast<uint32_t>(pixels.size()), pixels.data());
  } catch (...) {
    worker_thread.last_failed_cover = {PathHash(source), w, h};  // the first copy is the decode
    throw;
  }
  // The source's own transparency is dropped: only the rounded corners show through.
  ApplyCornerMask(pixels, kCoverSize, kCoverSize, kCoverRadius);
  return true;
}

bool RenderBackdropPixels(const std::u16string& source, std::vector<uint8_t>& pixels) {
  const FailedDecode failed = worker_thread.last_failed_cover;
  worker_thread.last_failed_cover = kNoFailedDecode;
  std::vector<uint8_t> square(kBackdropSourceSize * kBackdropSourceSize * 4, 0);
  {
    uint32_t w = 0;
    uint32_t h = 0;
    std::unique_ptr<platform::ImageFrame> frame = OpenWithinCeiling(source, &w, &h);
    if (frame == nullptr) return false;
    if (w == failed.width && h == failed.height && PathHash(source) == failed.path_hash) {
      return false;
    }
    frame->CopyScaledPixels(kBackdropSourceSize, kBackdropSourceSize, nullptr,
                            kBackdropSourceSize * 4, static_cast<uint32_t>(square.size()),
                            square.data());
  }

  constexpr size_t kBandPixels = static_cast<size_t>(kBackdropWidth) * kBackdropHeight;
  std::vector<float> band(kBandPixels * 3);
  const uint8_t* top = square.data() + static_cast<size_t>(kBandTop) * kBackdropSourceSize * 4;
  for (size_t p = 0; p < kBandPixels; ++p) {
    for (size_t c = 0; c < 3; ++c) band[p * 3 + c] = top[p * 4 + c];
  }
  for (int pass = 0; pass < 3; ++pass) {
    BoxBlur(band, kBackdropWidth, kBackdropHeight, kBackdropBlurRadius);
  }

  double luminance_sum = 0.0;
  for (size_t p = 0; p < kBandPixels; ++p) {
    luminance_sum += 0.299 * static_cast<double>(band[p * 3 + 2]) +
                     0.587 * static_cast<double>(band[p * 3 + 1]) +
                     0.114 * static_cast<double>(band[p * 3]);
  }
  double mean = luminance_sum / static_cast<double>(kBandPixels);
  float g = mean > 1.0 ? static_cast<float>(kTargetLuminance / mean) : 1.0f;
  float k = std::min(g, kMaxBrightness);

  pixels.assign(kBandPixels * 4, 0);
  for (size_t p = 0; p < kBandPixels; ++p) {
    const float* in = &band[p * 3];
    float l = 0.114f * in[0] + 0.587f * in[1] + 0.299f * in[2];
    for (size_t c = 0; c < 3; ++c) {
      float graded = ((in[c] - l) * kSaturationBoost + l) * k;
      pixels[p * 4 + c] = static_cast<uint8_t>(Clamp(graded, 0.0f, 255.0f));
    }
  }
  ApplyCornerMask(pixels, kBackdropWidth, kBackdropHeight, kBackdropRadius);
  return true;
}

// The one place where a render's image failures become a false result: a source that cannot
// be decoded or scaled, or memory for its pixels, costs only this picture.
bool RenderToPng(bool (*render)(const std::u16string&, std::vector<uint8_t>&),
                 const std::u16string& source, const std::u16string& destination, uint32_t width,
                 uint32_t height) {
  std::vector<uint8_t> pixels;
  try {
    if (!render(source, pixels)) return false;
  } catch (const platform::PlatformError&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return WritePng(destination, width, height, pixels);
}

}  // namespace

bool WritePng(const std::u16string& path, uint32_t width, uint32_t height,
              const std::vector<uint8_t>& pixels) {
  if (width == 0 || height == 0 ||
      pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
    return false;
  }
  try {
    platform::WriteBgraPng(path, width, height, pixels.data(), pixels.size());
    return true;
  } catch (const platform::PlatformError&) {
    return false;  // a partial file may remain; its path is never handed out
  }
}

bool RenderCover(const std::u16string& source, const std::u16string& destination) {
  return RenderToPng(RenderCoverPixels, source, destination, kCoverSize, kCoverSize);
}

bool RenderBackdrop(const std::u16string& source, const std::u16string& destination) {
  return RenderToPng(RenderBackdropPixels, source, destination, kBackdropWidth, kBackdropHeight);
}

void BoxBlur(std::vector<float>& image, int32_t width, int32_t height, int32_t radius) {
  if (width <= 0 || height <= 0 || radius <= 0) return;
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  if (image.size() != w * h * 3) return;
  const float taps = static_cast<float>(2 * radius + 1);
  std::vector<float> temp(image.size(), 0.0f);

  for (size_t i = 0; i < h; ++i) {
    const float* row = image.data() + i * w * 3;
    float* out = temp.data() + i * w * 3;
    for (int32_t j = 0; j < width; ++j) {
      for (size_t c = 0; c < 3; ++c) {
        float sum = 0.0f;
        for (int32_t t = j - radius; t <= j + radius; ++t) {
          sum += row[static_cast<size_t>(std::clamp(t, 0, width - 1)) * 3 + c];
        }
        out[static_cast<size_t>(j) * 3 + c] = sum / taps;
      }
    }
  }

  for (int32_t i = 0; i < height; ++i) {
    float* out = image.data() + static_cast<size_t>(i) * w * 3;
    for (size_t j = 0; j < w; ++j) {
      for (size_t c = 0; c < 3; ++c) {
        float sum = 0.0f;
        for (int32_t t = i - radius; t <= i + radius; ++t) {
          sum += temp[(static_cast<size_t>(std::clamp(t, 0, height - 1)) * w + j) * 3 + c];
        }
        out[j * 3 + c] = sum / taps;
      }
    }
  }
}

void ApplyCornerMask(std::vector<uint8_t>& pixels, int32_t width, int32_t height, int32_t radius) {
  if (width <= 0 || height <= 0) return;
  const size_t w = static_cast<size_t>(width);
  if (pixels.size() != w * static_cast<size_t>(height) * 4) return;
  const float r = static_cast<float>(radius);
  const float x_low = r;
  const float x_high = static_cast<float>(width) - r;
  const float y_low = r;
  const float y_high = static_cast<float>(height) - r;
  const float threshold = r + 0.5f;
  for (int32_t i = 0; i < height; ++i) {
    const float y = static_cast<float>(i) + 0.5f;
    const float dy = y - Clamp(y, y_low, y_high);
    for (int32_t j = 0; j < width; ++j) {
      const float x = static_cast<float>(j) + 0.5f;
      const float dx = x - Clamp(x, x_low, x_high);
      const float d = std::sqrt(dx * dx + dy * dy);
      const float coverage = Clamp(threshold - d, 0.0f, 1.0f);
      pixels[(static_cast<size_t>(i) * w + static_cast<size_t>(j)) * 4 + 3] =
          static_cast<uint8_t>(coverage * 255.0f + 0.5f);
    }
  }
}

}  // namespace carvox
