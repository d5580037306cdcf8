// Writes the seed corpus of fuzz_art_images into the folder named on the command line: small
// PNGs (RGBA, grey, palette, 16-bit, interlaced), JPEGs (baseline, progressive, grey, CMYK)
// and BMPs (8, 24, 32 bits). Run once, by hand.
#include <png.h>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Fills every seed with a fixed arithmetic pattern instead of real picture data, so the content
// depends only on the sizes and formats listed in main. main must set this folder before the first
// save, because the writers build their paths from it. The JPEG and BMP writers assemble a whole
// file in memory and pass it to Save, while SavePng lets libpng write straight to its own FILE. A
// file that cannot be opened ends the program with exit code 1, and seeds written earlier stay.
std::string folder;

void Save(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::FILE* file = std::fopen((folder + "/" + name).c_str(), "wb");
  if (file == nullptr) std::exit(1);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

void SavePng(const std::string& name, int width, int height, int colour_type, int depth,
             bool interlaced) {
  std::FILE* file = std::fopen((folder + "/" + name).c_str(), "wb");
  if (file == nullptr) std::exit(1);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, depth, colour_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // A palette image needs its PLTE chunk set before png_write_info, which writes the chunks that
  // precede the pixels. Two alpha values for four colours leave entries 2 and 3 opaque.
  if (colour_type == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    png_set_PLTE(png, info, palette, 4);
    png_byte alpha[2] = {0, 128};
    png_set_tRNS(png, info, alpha, 2, nullptr);
  }
  png_write_info(png, info);
  int channels = png_get_channels(png, info);
  // Rounds the bits of a row up to whole bytes: 4 pixels of 3 channels at 16 bits are 192 bits, so
  // 24 bytes.
  size_t row_bytes = (static_cast<size_t>(width) * channels * depth + 7) / 8;
  std::vector<uint8_t> row(row_bytes);
  // Gives 7 passes for Adam7 and 1 otherwise. libpng picks each pass's pixels out of full rows, so
  // every pass must be fed the whole image again with the same content; the pattern depends only
  // on i and y.
  int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < height; ++y) {
      for (size_t i = 0; i < row_bytes; ++i) row[i] = static_cast<uint8_t>((i * 7 + y * 13) & 0xFF);
      if (colour_type == PNG_COLOR_TYPE_PALETTE) {
        for (auto& b : row) b &= 0x03;  // indices 0..3
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

void SaveJpeg(const std::string& name, int width, int height, int components, J_COLOR_SPACE space,
              bool progressive) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and zero size libjpeg allocates the output itself, and the caller has to
  // free it.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = space;
  // The defaults depend on in_color_space, so that is set first; quality and progression come
  // after, or the defaults would overwrite them.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 80, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * components);
  while (info.next_scanline < info.image_height) {
    for (size_t i = 0; i < row.size(); ++i) {
      row[i] = static_cast<uint8_t>((i * 3 + info.next_scanline * 5) & 0xFF);
    }
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&info, &line, 1);
  }
  // Only after this call do buffer and size describe the complete file.
  jpeg_finish_compress(&info);
  Save(name, std::vector<uint8_t>(buffer, buffer + size));
  jpeg_destroy_compress(&info);
  std::free(buffer);
}

void SaveBmp(const std::string& name, int width, int height, int bits) {
  // BMP rows are padded to a multiple of 4 bytes: 7 pixels of 24 bits take 21 bytes and become 24.
  int row_bytes = (width * bits + 31) / 32 * 4;
  int palette = bits == 8 ? 256 * 4 : 0;
  int offset = 54 + palette;
  std::vector<uint8_t> out(static_cast<size_t>(offset + row_bytes * height), 0);
  auto put32 = [&out](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, static_cast<uint32_t>(out.size()));
  put32(10, static_cast<uint32_t>(offset));
  put32(14, 40);
  put32(18, static_cast<uint32_t>(width));
  put32(22, static_cast<uint32_t>(height));
  out[26] = 1;
  out[28] = static_cast<uint8_t>(bits);
  // Starts behind the 54 header bytes, so the pattern fills the palette, if there is one, and the
  // pixels.
  for (size_t i = 54; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 11);
  Save(name, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: art_fuzz_seeds FOLDER\n");
    return 2;
  }
  folder = argv[1];
  SavePng("rgba.png", 9, 7, PNG_COLOR_TYPE_RGB_ALPHA, 8, false);
  SavePng("grey.png", 5, 11, PNG_COLOR_TYPE_GRAY, 8, false);
  SavePng("palette.png", 8, 8, PNG_COLOR_TYPE_PALETTE, 8, false);
  SavePng("rgb16.png", 4, 4, PNG_COLOR_TYPE_RGB, 16, false);
  SavePng("interlaced.png", 12, 10, PNG_COLOR_TYPE_RGB, 8, true);
  SaveJpeg("baseline.jpg", 24, 16, 3, JCS_RGB, false);
  // 17 by 23 is no multiple of the 8-pixel JPEG block, so the blocks at the right and bottom edges
  // are only partly covered.
  SaveJpeg("progressive.jpg", 17, 23, 3, JCS_RGB, true);
  SaveJpeg("grey.jpg", 16, 8, 1, JCS_GRAYSCALE, false);
  SaveJpeg("cmyk.jpg", 8, 8, 4, JCS_CMYK, false);
  SaveBmp("bits8.bmp", 5, 3, 8);
  SaveBmp("bits24.bmp", 7, 4, 24);
  SaveBmp("bits32.bmp", 3, 5, 32);
  return 0;
}
