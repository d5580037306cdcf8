// See picture_encoders.h.
#include "support/encoders/picture_encoders.h"

#include <algorithm>
#include <cstdlib>

namespace carvox_test {

// Encodes test pictures to JPEG or PNG bytes in memory through libjpeg and libpng. Each encoder
// takes a layout, lets an optional callback adjust the library's settings before the header is
// written, then asks a second callback for the pixels row by row.
std::vector<uint8_t> CompressJpeg(const JpegLayout& layout,
                                  const std::function<void(jpeg_compress_struct&)>& configure,
                                  const std::function<const uint8_t*(uint32_t y)>& row) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  jpeg_mem_dest(&info, &buffer, &length);
  info.image_width = layout.width;
  info.image_height = layout.height;
  info.input_components = layout.components;
  info.in_color_space = layout.colour_space;
  // The defaults depend on the input colour space, so that is set first; configure runs afterwards
  // or its choices would be overwritten.
  jpeg_set_defaults(&info);
  if (configure) configure(info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // libjpeg only reads the rows it is handed.
    JSAMPROW pointer = const_cast<JSAMPROW>(row(info.next_scanline));
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<uint8_t> out(buffer, buffer + length);
  jpeg_destroy_compress(&info);
  // jpeg_mem_dest allocated this buffer and leaves it to the caller, so it is freed once its bytes
  // are copied.
  std::free(buffer);
  return out;
}

namespace {

// libpng calls this for each chunk of output; the io pointer is the vector given to
// png_set_write_fn.
void AppendToVector(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

}  // namespace

std::vector<uint8_t> CompressPng(const PngLayout& layout,
                                 const std::function<void(png_structp, png_infop)>& configure,
                                 const std::function<void(uint32_t y, uint8_t* row)>& fill) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, AppendToVector, nullptr);
  png_set_IHDR(png, info, layout.width, layout.height, layout.depth, layout.colour_type,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (configure) configure(png, info);
  png_write_info(png, info);
  std::vector<uint8_t> row(png_get_rowbytes(png, info));
  // Adam7 takes 7 passes, otherwise 1. Every pass is handed all the full rows, so fill must give
  // the same row for the same y each time.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < layout.height; ++y) {
      // Zeroed before each call, so fill may set only part of a row.
      std::fill(row.begin(), row.end(), 0);
      fill(y, row.data());
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace carvox_test
