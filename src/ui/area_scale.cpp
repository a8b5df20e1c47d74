#include "ui/area_scale.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kavrel {
namespace {

// Coverage weights for one axis, in units where one destination pixel is 1 << 16 wide. Source
// pixel i covers [edge(i), edge(i + 1)); the edges are rounded once, so the weights of every
// destination pixel add up to exactly 1 << 16.
constexpr int kShift = 16;
constexpr std::uint32_t kOne = 1u << kShift;

struct Tap {
  int first = 0;  // first source pixel
  int count = 0;
  int weights = 0;  // index of its first weight
};

struct AxisTaps {
  std::vector<Tap> taps;                // one per destination pixel
  std::vector<std::uint32_t> weights;  // `count` per tap, adding up to kOne
};

AxisTaps axis_taps(int src, int dst) {
  // Both sizes are positive: the caller checks them.
  const auto src_size = static_cast<std::uint64_t>(src), dst_size = static_cast<std::uint64_t>(dst);
  auto edge = [&](int i) { return (static_cast<std::uint64_t>(i) * dst_size * kOne + src_size / 2) / src_size; };
  AxisTaps axis;
  axis.taps.resize(static_cast<std::size_t>(dst));
  axis.weights.reserve(static_cast<std::size_t>(src) + static_cast<std::size_t>(dst));
  int i = 0;
  for (int j = 0; j < dst; ++j) {
    const std::uint64_t begin = std::uint64_t{kOne} * static_cast<std::uint64_t>(j), end = begin + kOne;
    while (i < src && edge(i + 1) <= begin) ++i;  // pixels wholly before this one
    Tap& tap = axis.taps[static_cast<std::size_t>(j)];
    tap.first = i;
    tap.weights = static_cast<int>(axis.weights.size());
    for (int k = i; k < src; ++k) {
      const std::uint64_t from = edge(k), to = edge(k + 1);
      if (from >= end) break;
      const std::uint64_t lo = from > begin ? from : begin, hi = to < end ? to : end;
      if (hi > lo) {
        if (tap.count == 0) tap.first = k;
        axis.weights.push_back(static_cast<std::uint32_t>(hi - lo));
        ++tap.count;
      }
    }
  }
  return axis;
}

// One source row shrunk horizontally: four channels a pixel, 8 fractional bits (at most 255 << 8).
void shrink_row(const PixelRows& src, int y, const AxisTaps& across, std::vector<std::uint32_t>& out) {
  const std::uint8_t* row = src.data + static_cast<std::ptrdiff_t>(y) * src.stride;
  const int bpp = src.bytes_per_pixel;
  std::uint32_t* o = out.data();
  for (const Tap& tap : across.taps) {
    std::uint32_t b = 0, g = 0, r = 0, a = 0;
    const std::uint8_t* p = row + static_cast<std::ptrdiff_t>(tap.first) * bpp;
    const std::uint32_t* w = across.weights.data() + tap.weights;
    for (int k = 0; k < tap.count; ++k, p += bpp) {
      b += p[0] * w[k];
      g += p[1] * w[k];
      r += p[2] * w[k];
      if (bpp == 4) a += p[3] * w[k];
    }
    if (bpp != 4) a = 255u << kShift;
    constexpr std::uint32_t half = 1u << (kShift - 9);
    o[0] = (b + half) >> (kShift - 8);
    o[1] = (g + half) >> (kShift - 8);
    o[2] = (r + half) >> (kShift - 8);
    o[3] = (a + half) >> (kShift - 8);
    o += 4;
  }
}

}  // namespace

bool scale_area_average(const PixelRows& src, std::uint8_t* dst, int dst_width, int dst_height, int dst_stride) {
  if (!src.data || src.width <= 0 || src.height <= 0 || dst_width <= 0 || dst_height <= 0) return false;
  if (dst_width > src.width || dst_height > src.height) return false;
  if (src.bytes_per_pixel != 3 && src.bytes_per_pixel != 4) return false;
  const AxisTaps across = axis_taps(src.width, dst_width), down = axis_taps(src.height, dst_height);

  const std::size_t values = static_cast<std::size_t>(dst_width) * 4;
  std::vector<std::uint32_t> row(values), sum(values);
  int row_y = -1;  // the source row `row` holds; neighbouring destination rows share one
  for (int j = 0; j < dst_height; ++j) {
    const Tap& tap = down.taps[static_cast<std::size_t>(j)];
    std::fill(sum.begin(), sum.end(), 0u);
    for (int k = 0; k < tap.count; ++k) {
      const int y = tap.first + k;
      if (y != row_y) {
        shrink_row(src, y, across, row);
        row_y = y;
      }
      // At most (255 << 8) x (1 << 16) in total: within 32 bits.
      const std::uint32_t w = down.weights[static_cast<std::size_t>(tap.weights + k)];
      for (std::size_t v = 0; v < values; ++v) sum[v] += row[v] * w;
    }
    std::uint8_t* out = dst + static_cast<std::ptrdiff_t>(j) * dst_stride;
    constexpr std::uint32_t half = 1u << (kShift + 7);
    for (std::size_t v = 0; v < values; ++v) out[v] = static_cast<std::uint8_t>((sum[v] + half) >> (kShift + 8));
  }
  return true;
}

}  // namespace kavrel
