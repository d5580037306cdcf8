// Fuzz target: arbitrary bytes as a thumbnail file, rendered as cover and backdrop, and the
// backdrop rendered again from a cover that succeeded. Fuzzer thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "art/images.h"
#include "input_folder.h"
#include "platform/imaging.h"
#include "platform/platform_error.h"

namespace {

std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// A render that reports success must have written a PNG of its fixed size that decodes.
void CheckWritten(const std::u16string& path, uint32_t width, uint32_t height) {
  uint32_t w = 0, h = 0;
  try {
    auto frame = carvox::platform::OpenImageFile(path);
    frame->GetSize(&w, &h);
    uint8_t pixel[4];
    const carvox::platform::PixelRect last{static_cast<int32_t>(width) - 1,
                                           static_cast<int32_t>(height) - 1, 1, 1};
    if (w == width && h == height) frame->CopyScaledPixels(w, h, &last, 4, 4, pixel);
  } catch (const carvox::platform::PlatformError&) {
    std::abort();
  }
  if (w != width || h != height) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputFolder folder;
  const std::string source = folder.path() + "thumbnail";
  std::FILE* file = std::fopen(source.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  const std::u16string cover = Wide(folder.path() + "cover.png");
  const std::u16string backdrop = Wide(folder.path() + "bg.png");
  if (carvox::RenderCover(Wide(source), cover)) {
    CheckWritten(cover, carvox::kCoverSize, carvox::kCoverSize);
    if (!carvox::RenderBackdrop(cover, backdrop)) std::abort();
    CheckWritten(backdrop, carvox::kBackdropWidth, carvox::kBackdropHeight);
  }
  if (carvox::RenderBackdrop(Wide(source), backdrop)) {
    CheckWritten(backdrop, carvox::kBackdropWidth, carvox::kBackdropHeight);
  }
  return 0;
}
