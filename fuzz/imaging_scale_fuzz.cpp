// Fuzz target: arbitrary bytes as an image file, decoded and scaled by the imaging stand-in
// alone, without the blur and the PNG writing of the renders, so that each run reaches the
// decoders and the scaler sooner. The first four bytes choose the scaled size and a window of
// it; a window copy must equal the same pixels of the whole scaled image and leave the
// stride's padding alone. Fuzzer thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "art/images.h"
#include "input_folder.h"
#include "platform/imaging.h"
#include "platform/platform_error.h"

namespace {

constexpr uint8_t kUntouched = 0xA5;

void Scale(const uint8_t* choice, carvox::platform::ImageFrame& frame) {
  uint32_t width = 0, height = 0;
  frame.GetSize(&width, &height);
  // What the renders refuse is not worth a decode here either.
  if (width == 0 || height == 0 ||
      static_cast<uint64_t>(width) * height > carvox::kMaxThumbnailPixels) {
    return;
  }
  const uint32_t dw = 1 + choice[0] % 200;
  const uint32_t dh = 1 + choice[1] % 200;
  std::vector<uint8_t> whole(static_cast<size_t>(dw) * dh * 4);
  frame.CopyScaledPixels(dw, dh, nullptr, dw * 4, static_cast<uint32_t>(whole.size()),
                         whole.data());

  const uint32_t x = choice[2] % dw;
  const uint32_t y = choice[3] % dh;
  const carvox::platform::PixelRect rect{static_cast<int32_t>(x), static_cast<int32_t>(y),
                                         static_cast<int32_t>(1 + (choice[2] / 2) % (dw - x)),
                                         static_cast<int32_t>(1 + (choice[3] / 2) % (dh - y))};
  const uint32_t row_bytes = static_cast<uint32_t>(rect.width) * 4;
  const uint32_t stride = row_bytes + 4;
  std::vector<uint8_t> window(static_cast<size_t>(stride) * rect.height, kUntouched);
  frame.CopyScaledPixels(dw, dh, &rect, stride, static_cast<uint32_t>(window.size()),
                         window.data());
  for (int32_t i = 0; i < rect.height; ++i) {
    const uint8_t* got = window.data() + static_cast<size_t>(i) * stride;
    const uint8_t* want = whole.data() + (static_cast<size_t>(y + i) * dw + x) * 4;
    for (uint32_t b = 0; b < row_bytes; ++b) {
      if (got[b] != want[b]) std::abort();
    }
    for (uint32_t b = row_bytes; b < stride; ++b) {
      if (got[b] != kUntouched) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  InputFolder folder;
  const std::string source = folder.path() + "image";
  std::FILE* file = std::fopen(source.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 4 && std::fwrite(data + 4, 1, size - 4, file) != size - 4) std::abort();
  std::fclose(file);
  try {
    auto frame = carvox::platform::OpenImageFile(std::u16string(source.begin(), source.end()));
    Scale(data, *frame);
  } catch (const carvox::platform::PlatformError&) {
    // Damaged and unsupported files fail; that is all that is asked of them.
  }
  return 0;
}
