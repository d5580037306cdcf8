// Cover and backdrop rendering, the PNG writer, the blur and the corner mask, file to file.
// Worker thread. None of these throws for an image or file problem: each reports false.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace carvox {

inline constexpr uint32_t kCoverSize = 176;
inline constexpr int32_t kCoverRadius = 8;
inline constexpr uint32_t kBackdropWidth = 190;
inline constexpr uint32_t kBackdropHeight = 56;
inline constexpr int32_t kBackdropRadius = 4;
inline constexpr int32_t kBackdropBlurRadius = 7;

// The most pixels a source may claim to be rendered at all: store art at 3000 x 3000 fits,
// while a hostile header costs no more than decoding this much. Judged from the header, so a
// refused source costs no pixel.
inline constexpr uint64_t kMaxThumbnailPixels = 3072ull * 3072;

// A 176 x 176 PNG with rounded corners, cut from the middle of the source scaled so that its
// shorter side is 176. Both renders refuse a source past kMaxThumbnailPixels, and give up
// mid-decode when the worker is asked to stop.
bool RenderCover(const std::u16string& source, const std::u16string& destination);
// A 190 x 56 PNG: the middle band of the source stretched to 190 x 190, blurred, saturated a
// little and darkened. Right after RenderCover failed to decode the same source, it fails
// without decoding it again.
bool RenderBackdrop(const std::u16string& source, const std::u16string& destination);
// pixels: width x height BGRA with straight alpha, stride width x 4.
bool WritePng(const std::u16string& path, uint32_t width, uint32_t height,
              const std::vector<uint8_t>& pixels);

// image: width x height x 3 floats (blue, green, red), blurred in place by a box of
// 2 x radius + 1 taps in each direction, edges repeated.
void BoxBlur(std::vector<float>& image, int32_t width, int32_t height, int32_t radius);
// Replaces the alpha byte of every pixel of a width x height BGRA buffer with the coverage of
// a box with corners rounded by radius.
void ApplyCornerMask(std::vector<uint8_t>& pixels, int32_t width, int32_t height, int32_t radius);

}  // namespace carvox
