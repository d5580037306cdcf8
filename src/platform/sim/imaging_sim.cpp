// Linux stand-in for the imaging service: PNG, JPEG and uncompressed BMP decoding, an
// area-averaging scaler in the role of Fant, BGRA conversion and PNG writing. Worker thread.
// Not covered: other formats (GIF, WebP, TIFF, ...), which fail to decode; colour profiles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/imaging.h"
#include "platform/sim/imaging_sim.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_internal.h"
#include "platform/system.h"

namespace carvox::sim {
// The stand-in keeps no state of its own; its faults live in the shared table.
void ResetImagingDesktop() {}
}  // namespace carvox::sim

namespace carvox::platform {
namespace {

using sim_imaging::Bitmap;
using sim_imaging::kMaxSide;
using sim_imaging::ReadImage;

// No picture this stand-in decodes needs a bigger file; a bigger one is not read at all.
constexpr long kMaxFileBytes = 256l * 1024 * 1024;

std::string NativePath(const std::u16string& path) {
  std::string bytes = ToUtf8(path);
  if (bytes.empty()) throw PlatformError(kErrorInvalidArgument);
  return bytes;
}

std::vector<uint8_t> ReadWholeFile(const std::u16string& path) {
  // A FIFO or a device in place of the file would block or never end: it fails at once, as a
  // file that does not decode.
  int fd = sim::OpenRegularFile(NativePath(path).c_str(), O_RDONLY);
  if (fd < 0) throw PlatformError(errno == EINVAL ? kErrorBadImage : kErrorFileNotFound);
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_size < 0 || info.st_size > kMaxFileBytes) {
    close(fd);
    throw PlatformError(kErrorBadImage);
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != bytes.size()) throw PlatformError(kErrorFail);
  return bytes;
}

// Holds the file and the size its header claims until the first pixel copy decodes it, as
// WIC decodes on demand; the pixels then replace the file.
class SimImageFrame : public ImageFrame {
 public:
  SimImageFrame(std::vector<uint8_t> file, ReadImage read, uint32_t width, uint32_t height,
                DecodeStopQuery stop)
      : file_(std::move(file)), read_(read), width_(width), height_(height), stop_(stop) {}

  void GetSize(uint32_t* width, uint32_t* height) override {
    sim::ThrowIfFault("Imaging.GetSize");
    if (width == nullptr || height == nullptr) throw PlatformError(kErrorPointer);
    *width = width_;
    *height = height_;
  }

  void CopyScaledPixels(uint32_t scaled_width, uint32_t scaled_height, const PixelRect* rect,
                        uint32_t stride, uint32_t buffer_size, uint8_t* buffer) override {
    sim::ThrowIfFault("Imaging.CopyScaledPixels");
    if (buffer == nullptr) throw PlatformError(kErrorPointer);
    if (width_ == 0 || height_ == 0 || scaled_width == 0 || scaled_height == 0) {
      throw PlatformError(kErrorInvalidArgument);
    }
    PixelRect whole{0, 0, static_cast<int32_t>(std::min<uint32_t>(scaled_width, INT32_MAX)),
                    static_cast<int32_t>(std::min<uint32_t>(scaled_height, INT32_MAX))};
    const PixelRect& r = rect != nullptr ? *rect : whole;
    if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0 ||
        static_cast<uint64_t>(r.x) + static_cast<uint64_t>(r.width) > scaled_width ||
        static_cast<uint64_t>(r.y) + static_cast<uint64_t>(r.height) > scaled_height) {
      throw PlatformError(kErrorInvalidArgument);
    }
    uint64_t row_bytes = static_cast<uint64_t>(r.width) * 4;
    if (stride < row_bytes ||
        static_cast<uint64_t>(stride) * (static_cast<uint64_t>(r.height) - 1) + row_bytes >
            buffer_size) {
      throw PlatformError(kErrorInvalidArgument);
    }
    Decode();
    sim_imaging::ScaleArea(bitmap_, scaled_width, scaled_height, r, stride, buffer);
  }

 private:
  void Decode() {
    if (read_ == nullptr) {
      if (bitmap_.bgra.empty()) throw PlatformError(kErrorBadHeader);  // failed before
      return;
    }
    sim::ThrowIfFault("Imaging.Decode");
    Bitmap bitmap;
    uint32_t w = 0;
    uint32_t h = 0;
    const bool ok = read_(file_, &w, &h, &bitmap, stop_);
    read_ = nullptr;
    file_ = {};
    if (!ok || w != width_ || h != height_) throw PlatformError(kErrorBadHeader);
    bitmap_ = std::move(bitmap);
  }

  std::vector<uint8_t> file_;
  ReadImage read_;  // null once decoded or failed
  uint32_t width_;
  uint32_t height_;
  DecodeStopQuery stop_;
  Bitmap bitmap_;
};

}  // namespace

std::unique_ptr<ImageFrame> OpenImageFile(const std::u16string& path, DecodeStopQuery stop) {
  sim::ThrowIfFault("Imaging.OpenImageFile");
  std::vector<uint8_t> file = ReadWholeFile(path);
  ReadImage read = nullptr;
  if (file.size() >= 8 && file[0] == 0x89 && file[1] == 'P' && file[2] == 'N' && file[3] == 'G') {
    read = sim_imaging::ReadPng;
  } else if (file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF) {
    read = sim_imaging::ReadJpeg;
  } else if (file.size() >= 2 && file[0] == 'B' && file[1] == 'M') {
    read = sim_imaging::ReadBmp;
  } else {
    throw PlatformError(kErrorBadImage);  // no decoder for this content
  }
  uint32_t width = 0;
  uint32_t height = 0;
  if (!read(file, &width, &height, nullptr, nullptr)) throw PlatformError(kErrorBadHeader);
  return std::make_unique<SimImageFrame>(std::move(file), read, width, height, stop);
}

void WriteBgraPng(const std::u16string& path, uint32_t width, uint32_t height,
                  const uint8_t* pixels, size_t size) {
  sim::ThrowIfFault("Imaging.WriteBgraPng");
  if (pixels == nullptr) throw PlatformError(kErrorPointer);
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
      size < static_cast<size_t>(width) * height * 4) {
    throw PlatformError(kErrorInvalidArgument);
  }
  std::string native = NativePath(path);
  // Not fresh: the icons are written over at every worker start.
  int fd = sim::CreateOwnFile(native, /*fresh=*/false);
  std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (file == nullptr) {
    if (fd >= 0) close(fd);
    throw PlatformError(kErrorAccessDenied);
  }
  bool ok = sim_imaging::WritePngFile(file, pixels, width, height);
  ok = std::fclose(file) == 0 && ok;
  if (!ok) {
    std::remove(native.c_str());
    throw PlatformError(kErrorFail);
  }
}

}  // namespace carvox::platform
