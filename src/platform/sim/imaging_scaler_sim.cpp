// The imaging stand-in's scaler. Worker thread.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/sim/imaging_sim.h"

namespace carvox::platform::sim_imaging {
namespace {

// --- Scaling ---------------------------------------------------------------------------
// Area averaging, the stand-in for Fant. Scaling sw x sh to dw x dh, the target pixel in
// column x and row y covers the source rectangle [x sw/dw, (x+1) sw/dw) x [y sh/dh,
// (y+1) sh/dh); each of blue, green, red and alpha becomes the mean of the source pixels
// over that rectangle, each weighted by the area it overlaps, rounded to nearest with halves
// up. Channels are averaged independently (straight alpha, nothing premultiplied). The sums
// are exact integers: a source pixel is dw units wide and a target pixel sw units, so every
// overlap is a whole number of units and the total weight of a target pixel is sw x sh. Hence
// an exact-size scale gives the source pixels unchanged and a uniform image stays uniform.
// Only the requested rectangle of the target is computed.
//
// Every partial sum is a whole number far below 2^53, and each sum across one source row is
// at most 255 x 16384 < 2^24, so single precision is exact across and double precision exact
// down; whatever order the additions run in, the result is the same integer. Floating point
// lanes are used because the vector units multiply them natively, unlike 32-bit integers.
using Lanes = float __attribute__((vector_size(16)));       // blue, green, red, alpha
using WideLanes = double __attribute__((vector_size(32)));  // the same, summed down

// The source pixels that target pixels from..from+count-1 of one axis cover, with their
// overlaps in units where a source pixel is `target` wide and a target pixel `source` wide.
struct Span {
  uint32_t first;     // first source pixel
  uint32_t count;     // how many
  size_t weights_at;  // index of its first weight
};

std::vector<Span> Spans(uint64_t source, uint64_t target, uint64_t from, uint64_t count,
                        std::vector<float>& weights) {
  std::vector<Span> spans(count);
  for (uint64_t n = 0; n < count; ++n) {
    uint64_t begin = (from + n) * source;
    uint64_t end = begin + source;
    Span& span = spans[n];
    span.first = static_cast<uint32_t>(begin / target);
    span.weights_at = weights.size();
    for (uint64_t s = span.first; s * target < end; ++s) {
      uint64_t lo = std::max(begin, s * target);
      uint64_t hi = std::min(end, (s + 1) * target);
      weights.push_back(static_cast<float>(hi - lo));  // at most 16384: exact
    }
    span.count = static_cast<uint32_t>(weights.size() - span.weights_at);
  }
  return spans;
}

Lanes PixelLanes(const uint8_t* p) {
#if defined(__SSE2__)
  // The compiler's generic byte-to-float conversion goes through scalar code; two unpacks
  // with zero do it in the vector unit.
  int32_t word;
  std::memcpy(&word, p, 4);
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_cvtsi32_si128(word);
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
#else
  return Lanes{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]),
               static_cast<float>(p[3])};
#endif
}

void ScaleRowAcross(const uint8_t* src, const std::vector<Span>& columns,
                    const std::vector<float>& x_weights, Lanes* across) {
  for (const Span& span : columns) {
    const uint8_t* p = src + static_cast<size_t>(span.first) * 4;
    const float* w = x_weights.data() + span.weights_at;
    Lanes sum{};
    for (uint32_t n = 0; n < span.count; ++n, p += 4) sum += PixelLanes(p) * w[n];
    *across++ = sum;
  }
}

// floor(x / total) for whole x and total below 2^53 and a quotient below 256: estimated
// through the reciprocal and then corrected by one either way, all steps exact.
uint8_t WholeQuotient(double x, double total, double inverse) {
  double q = static_cast<double>(static_cast<int64_t>(x * inverse));
  if (q * total > x) q -= 1.0;
  if ((q + 1.0) * total <= x) q += 1.0;
  return static_cast<uint8_t>(q);
}

}  // namespace

void ScaleArea(const Bitmap& source, uint32_t dw, uint32_t dh, const PixelRect& rect,
               uint32_t stride, uint8_t* out) {
  const uint32_t rw = static_cast<uint32_t>(rect.width);
  const uint32_t rh = static_cast<uint32_t>(rect.height);
  std::vector<float> x_weights;
  std::vector<float> y_weights;
  const std::vector<Span> columns =
      Spans(source.width, dw, static_cast<uint64_t>(rect.x), rw, x_weights);
  const std::vector<Span> rows =
      Spans(source.height, dh, static_cast<uint64_t>(rect.y), rh, y_weights);
  const uint64_t total = static_cast<uint64_t>(source.width) * source.height;
  const double total_d = static_cast<double>(total);
  const double inverse = 1.0 / total_d;
  const WideLanes half = WideLanes{} + static_cast<double>(total / 2);

  // One source row scaled across, and the target row's weighted sum of those. Neighbouring
  // target rows share at most their boundary source row, which stays in `across` for the
  // next one.
  std::vector<Lanes> across(rw);
  std::vector<WideLanes> sum(rw);
  uint64_t across_row = UINT64_MAX;
  for (uint32_t ty = 0; ty < rh; ++ty) {
    const Span& row_span = rows[ty];
    for (uint32_t k = 0; k < row_span.count; ++k) {
      const uint64_t sy = row_span.first + k;
      if (sy != across_row) {
        ScaleRowAcross(source.bgra.data() + sy * source.width * 4, columns, x_weights,
                       across.data());
        across_row = sy;
      }
      const double wy = y_weights[row_span.weights_at + k];
      if (k == 0) {
        for (uint32_t n = 0; n < rw; ++n)
          sum[n] = __builtin_convertvector(across[n], WideLanes) * wy;
      } else {
        for (uint32_t n = 0; n < rw; ++n)
          sum[n] += __builtin_convertvector(across[n], WideLanes) * wy;
      }
    }
    uint8_t* dst = out + static_cast<size_t>(ty) * stride;
    for (uint32_t n = 0; n < rw; ++n) {
      const WideLanes x = sum[n] + half;
      for (int c = 0; c < 4; ++c) *dst++ = WholeQuotient(x[c], total_d, inverse);
    }
  }
}

}  // namespace carvox::platform::sim_imaging
