// The imaging stand-in's decoders (PNG, JPEG and uncompressed BMP, to straight-alpha BGRA)
// and its PNG writer. Worker thread.
#include <png.h>
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "platform/sim/imaging_sim.h"

namespace carvox::platform::sim_imaging {
namespace {

// A progressive JPEG may declare any number of scans, and each one walks every block again;
// encoders write about ten, so three times that is the most a real file needs.
constexpr int kMaxJpegScans = 32;
// What libjpeg may hold for one decode besides the caller's pixels: the coefficients of a
// multi-scan image at the thumbnail ceiling fit, a hostile claim does not.
constexpr long kMaxJpegMemory = 64l * 1024 * 1024;

// Sizes the pixel buffer; false when there is no memory for it, so that the decoder's own
// objects are still released by the caller.
bool Allocate(Bitmap* out) {
  try {
    out->bgra.assign(static_cast<size_t>(out->width) * out->height * 4, 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// --- PNG -------------------------------------------------------------------------------
// The low-level libpng reader, set up to hand over the samples as stored: no gamma is
// applied whatever gAMA, sRGB or iCCP say, 16-bit samples are scaled to 8 bits, and palettes,
// grey and tRNS are expanded to BGRA with straight alpha.
void PngFail(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void PngWarn(png_structp, png_const_charp) {}

struct PngSource {
  const std::vector<uint8_t>* file;
  size_t at;
};

void PngReadBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source->file->size() - source->at) png_error(png, "truncated");
  std::memcpy(data, source->file->data() + source->at, length);
  source->at += length;
}

// The functions that call into libpng hold no object with a destructor, so the error
// handler's jump back into them skips nothing.
bool PngReadHeader(png_structp png, png_infop info, PngSource* source) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_read_fn(png, source, PngReadBytes);
  png_read_info(png, info);
  return true;
}

bool PngReadPixels(png_structp png, png_infop info, uint8_t* pixels, DecodeStopQuery stop) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  const uint32_t width = png_get_image_width(png, info);
  const uint32_t height = png_get_image_height(png, info);
  const png_byte colour = png_get_color_type(png, info);
  const png_byte depth = png_get_bit_depth(png, info);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);
  }
  png_set_bgr(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4) return false;
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < height; ++y) {
      if (stop != nullptr && stop()) return false;
      png_read_row(png, pixels + static_cast<size_t>(y) * width * 4, nullptr);
    }
  }
  // What follows the image data is not needed for the pixels; a missing IEND is no damage.
  return true;
}

}  // namespace

bool ReadPng(const std::vector<uint8_t>& file, uint32_t* width, uint32_t* height, Bitmap* out,
             DecodeStopQuery stop) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngWarn);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  PngSource source{&file, 0};
  bool ok = info != nullptr && PngReadHeader(png, info, &source);
  if (ok) {
    *width = png_get_image_width(png, info);
    *height = png_get_image_height(png, info);
    ok = SizeAllowed(*width, *height);
  }
  if (ok && out != nullptr) {
    out->width = *width;
    out->height = *height;
    ok = Allocate(out) && PngReadPixels(png, info, out->bgra.data(), stop);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

namespace {

struct PngWriteJob {
  const uint8_t* pixels;
  uint32_t width;
  uint32_t height;
  std::FILE* file;
};

// Every libpng call of the writer happens here, among objects without destructors, so the
// error handler's jump back skips nothing. Stored deflate blocks, unfiltered: these files are
// temporary, written once and read once, and any compression of a photo's noise cost more
// time than the cover's decode and scale together.
bool EncodePngFile(png_structp png, png_infop info, const PngWriteJob* job) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, job->file);
  png_set_IHDR(png, info, job->width, job->height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 0);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  png_set_bgr(png);
  for (uint32_t y = 0; y < job->height; ++y) {
    png_write_row(png, job->pixels + static_cast<size_t>(y) * job->width * 4);
  }
  png_write_end(png, nullptr);
  return true;
}

// --- JPEG ------------------------------------------------------------------------------
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool truncated;
  DecodeStopQuery stop;
};

void JpegFail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

// Warnings stay quiet, but running out of data is a damaged file, not a grey picture.
void JpegMessage(j_common_ptr info, int level) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  if (level < 0 && errors->manager.msg_code == JWRN_JPEG_EOF) errors->truncated = true;
}

// libjpeg reports progress once per row of blocks while it reads scans and once per output
// row group, so both the scan limit and a stop take hold within a row.
void JpegProgress(j_common_ptr info) {
  if (info->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans) {
    JpegFail(info);
  }
  DecodeStopQuery stop = reinterpret_cast<JpegErrors*>(info->err)->stop;
  if (stop != nullptr && stop()) JpegFail(info);
}

// The functions that call into libjpeg hold no object with a destructor, so the error
// handler's longjmp back into them skips nothing; the caller owns every buffer.
bool JpegBegin(jpeg_decompress_struct* info, JpegErrors* errors, jpeg_progress_mgr* progress,
               const std::vector<uint8_t>* file) {
  info->err = jpeg_std_error(&errors->manager);
  errors->manager.error_exit = JpegFail;
  errors->manager.emit_message = JpegMessage;
  errors->truncated = false;
  if (setjmp(errors->jump) != 0) return false;
  jpeg_create_decompress(info);
  // Past this, a multi-scan image would need backing store, which this build of libjpeg
  // does not have, so the decode fails instead of growing.
  info->mem->max_memory_to_use = kMaxJpegMemory;
  progress->progress_monitor = JpegProgress;
  info->progress = progress;
  jpeg_mem_src(info, file->data(), static_cast<unsigned long>(file->size()));
  jpeg_read_header(info, TRUE);
  if (info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK) {
    info->out_color_space = JCS_CMYK;
  } else {
    info->out_color_space = JCS_EXT_BGRA;
  }
  return true;
}

// A multi-scan image is read whole here, into libjpeg's coefficient arrays, before any
// output row: so a file that fails on the way costs no pixel buffer.
bool JpegStart(jpeg_decompress_struct* info, JpegErrors* errors) {
  if (setjmp(errors->jump) != 0) return false;
  jpeg_start_decompress(info);
  return info->output_components == 4 && !errors->truncated;
}

bool JpegRead(jpeg_decompress_struct* info, JpegErrors* errors, uint8_t* pixels) {
  if (setjmp(errors->jump) != 0) return false;
  while (info->output_scanline < info->output_height && !errors->truncated) {
    JSAMPROW row = pixels + static_cast<size_t>(info->output_scanline) * info->output_width * 4;
    if (jpeg_read_scanlines(info, &row, 1) != 1) return false;
  }
  if (errors->truncated) return false;
  jpeg_finish_decompress(info);
  return !errors->truncated;
}

bool JpegEnd(jpeg_decompress_struct* info, JpegErrors* errors) {
  if (setjmp(errors->jump) != 0) return false;
  jpeg_destroy_decompress(info);
  return true;
}

// Reads the header, and the pixels too when out is given; the size is the header's.
}  // namespace

bool ReadJpeg(const std::vector<uint8_t>& file, uint32_t* width, uint32_t* height, Bitmap* out,
              DecodeStopQuery stop) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  errors.stop = stop;
  jpeg_progress_mgr progress{};
  bool ok = JpegBegin(&info, &errors, &progress, &file);
  if (ok) {
    *width = info.image_width;
    *height = info.image_height;
    ok = info.image_width > 0 && info.image_height > 0 &&
         SizeAllowed(info.image_width, info.image_height);
  }
  if (ok && out != nullptr) {
    out->width = info.image_width;
    out->height = info.image_height;
    ok = JpegStart(&info, &errors) && Allocate(out) && JpegRead(&info, &errors, out->bgra.data());
  }
  bool cmyk = info.out_color_space == JCS_CMYK;
  JpegEnd(&info, &errors);
  if (ok && out != nullptr && cmyk) {
    // Adobe writes CMYK inverted, and nearly every CMYK JPEG comes from Adobe software.
    for (size_t i = 0; i < out->bgra.size(); i += 4) {
      uint32_t c = out->bgra[i], m = out->bgra[i + 1], y = out->bgra[i + 2], k = out->bgra[i + 3];
      out->bgra[i] = static_cast<uint8_t>((y * k + 127) / 255);
      out->bgra[i + 1] = static_cast<uint8_t>((m * k + 127) / 255);
      out->bgra[i + 2] = static_cast<uint8_t>((c * k + 127) / 255);
      out->bgra[i + 3] = 255;
    }
  }
  return ok;
}

// --- BMP -------------------------------------------------------------------------------
// Uncompressed BMPs only (BI_RGB with 8, 24 or 32 bits, BI_BITFIELDS with the usual 32-bit
// masks): what a media app might hand out as a raw bitmap.
uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Reads the header, and the pixels too when out is given; the size is the header's. The
// pixels are the file's own bytes, read in one pass too short to need a stop.
bool ReadBmp(const std::vector<uint8_t>& file, uint32_t* width_out, uint32_t* height_out,
             Bitmap* out, DecodeStopQuery) {
  const uint8_t* f = file.data();
  size_t size = file.size();
  if (size < 14 + 40) return false;
  uint32_t data_offset = Le32(f + 10);
  uint32_t header_size = Le32(f + 14);
  if (header_size < 40 || header_size > size - 14) return false;
  int32_t width = static_cast<int32_t>(Le32(f + 18));
  int32_t height = static_cast<int32_t>(Le32(f + 22));
  uint16_t bits = Le16(f + 28);
  uint32_t compression = Le32(f + 30);
  uint32_t palette_count = Le32(f + 46);
  bool bitfields = compression == 3 && bits == 32;
  if (compression != 0 && !bitfields) return false;
  if (bits != 8 && bits != 24 && bits != 32) return false;
  if (width < 0 || height == std::numeric_limits<int32_t>::min()) return false;
  bool top_down = height < 0;
  uint32_t w = static_cast<uint32_t>(width);
  uint32_t h = static_cast<uint32_t>(top_down ? -height : height);
  if (!SizeAllowed(w, h)) return false;
  *width_out = w;
  *height_out = h;

  const uint8_t* palette = f + 14 + header_size;
  if (bits == 8) {
    if (palette_count == 0 || palette_count > 256) palette_count = 256;
    if (14 + static_cast<uint64_t>(header_size) + palette_count * 4 > size) return false;
  }
  // Channel shifts of BI_BITFIELDS; only byte-aligned 8-bit masks are read.
  uint32_t shift[4] = {0, 8, 16, 24};  // blue, green, red, alpha
  bool has_alpha = bits == 32;
  if (bitfields) {
    if (14 + 40 + 12 > size) return false;
    uint32_t masks[3] = {Le32(f + 54 + 8), Le32(f + 54 + 4), Le32(f + 54)};
    for (int c = 0; c < 3; ++c) {
      int found = -1;
      for (int s = 0; s < 32; s += 8) {
        if (masks[c] == (0xFFu << s)) found = s;
      }
      if (found < 0) return false;
      shift[c] = static_cast<uint32_t>(found);
    }
    uint32_t alpha_mask = header_size >= 56 ? Le32(f + 54 + 12) : 0;
    has_alpha = alpha_mask == 0xFF000000u;
  }
  uint64_t row_bytes = ((static_cast<uint64_t>(w) * bits + 31) / 32) * 4;
  if (data_offset > size || row_bytes * h > size - data_offset) return false;
  if (out == nullptr) return true;

  out->width = w;
  out->height = h;
  out->bgra.assign(static_cast<size_t>(w) * h * 4, 0);
  // A 32-bit BMP whose alpha bytes are all zero means "no alpha", as most writers leave it.
  bool any_alpha = false;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* src = f + data_offset + (top_down ? y : h - 1 - y) * row_bytes;
    uint8_t* dst = out->bgra.data() + static_cast<size_t>(y) * w * 4;
    for (uint32_t x = 0; x < w; ++x, dst += 4) {
      if (bits == 8) {
        const uint8_t* entry =
            palette + static_cast<size_t>(std::min<uint32_t>(src[x], palette_count - 1)) * 4;
        dst[0] = entry[0];
        dst[1] = entry[1];
        dst[2] = entry[2];
        dst[3] = 255;
      } else if (bits == 24) {
        dst[0] = src[x * 3];
        dst[1] = src[x * 3 + 1];
        dst[2] = src[x * 3 + 2];
        dst[3] = 255;
      } else {
        uint32_t v = Le32(src + static_cast<size_t>(x) * 4);
        for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>(v >> shift[c]);
        dst[3] = has_alpha ? static_cast<uint8_t>(v >> 24) : 255;
        any_alpha = any_alpha || dst[3] != 0;
      }
    }
  }
  if (bits == 32 && !any_alpha) {
    for (size_t i = 3; i < out->bgra.size(); i += 4) out->bgra[i] = 255;
  }
  return true;
}

bool WritePngFile(std::FILE* file, const uint8_t* pixels, uint32_t width, uint32_t height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngWarn);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  PngWriteJob job{pixels, width, height, file};
  bool ok = info != nullptr && EncodePngFile(png, info, &job);
  png_destroy_write_struct(&png, &info);
  return ok;
}

}  // namespace carvox::platform::sim_imaging
