// Compares the pixels of PNG files of the same names in two folders (decoded to 8-bit RGBA),
// so that files written by different encoders can be held to the same picture. Main thread.
// Usage: png_pixels_equal <folder-a> <folder-b> <name>...
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  // Four bytes a pixel, rows packed without padding.
  std::vector<uint8_t> rgba;
};

// Uses libpng's simplified reader: the first call reads the header, the format is chosen, then the
// second call converts to it.
bool Decode(const std::string& path, Picture* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGBA;
  out->width = image.width;
  out->height = image.height;
  // PNG_IMAGE_SIZE depends on the format, so this has to follow its assignment. The stride of 0
  // below means packed rows.
  out->rgba.assign(PNG_IMAGE_SIZE(image), 0);
  bool ok = png_image_finish_read(&image, nullptr, out->rgba.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <folder-a> <folder-b> <name>...\n", argv[0]);
    return 2;
  }
  int differing = 0;
  for (int i = 3; i < argc; ++i) {
    std::string name = argv[i];
    Picture a;
    Picture b;
    if (!Decode(std::string(argv[1]) + "/" + name, &a) ||
        !Decode(std::string(argv[2]) + "/" + name, &b)) {
      std::printf("%s: cannot decode both files\n", name.c_str());
      ++differing;
      continue;
    }
    // Has to come before the pixel loop, which indexes both buffers by the size of the first.
    if (a.width != b.width || a.height != b.height) {
      std::printf("%s: %ux%u against %ux%u\n", name.c_str(), a.width, a.height, b.width, b.height);
      ++differing;
      continue;
    }
    size_t mismatched = 0;
    size_t first = 0;
    for (size_t p = 0; p < a.rgba.size(); p += 4) {
      bool same = a.rgba[p] == b.rgba[p] && a.rgba[p + 1] == b.rgba[p + 1] &&
                  a.rgba[p + 2] == b.rgba[p + 2] && a.rgba[p + 3] == b.rgba[p + 3];
      // The counter moves only for a differing pixel, and its old value of 0 marks the first. Byte
      // offset 132 is pixel 33, printed as (1, 1) for a width of 32.
      if (!same && mismatched++ == 0) first = p / 4;
    }
    if (mismatched == 0) {
      std::printf("%s: %ux%u, same pixels\n", name.c_str(), a.width, a.height);
    } else {
      std::printf("%s: %zu pixels differ, first at (%zu, %zu)\n", name.c_str(), mismatched,
                  first % a.width, first / a.width);
      ++differing;
    }
  }
  // A file that cannot be decoded counts as differing, so 0 means every named pair matched.
  return differing == 0 ? 0 : 1;
}
