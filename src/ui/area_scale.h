// Shrinks a picture by averaging the source area under each destination pixel (a box filter with
// exact partial coverage): the built-in background is drawn far below its natural size, and
// GDI+'s high-quality filters take longer than a frame for that under Wine.
#pragma once

#include <cstdint>

namespace kavrel {

// Pixels in memory, rows `stride` bytes apart. 4 bytes a pixel: premultiplied BGRA, averaged as
// they are. 3 bytes a pixel: opaque BGR, written out with alpha 255.
struct PixelRows {
  const std::uint8_t* data = nullptr;
  int width = 0, height = 0, stride = 0;
  int bytes_per_pixel = 4;
};

// Writes `dst_width` x `dst_height` premultiplied BGRA pixels to `dst` (rows `dst_stride` bytes
// apart). Each destination pixel is the coverage-weighted mean of the source pixels its area maps
// onto; a uniform source stays exactly uniform. Only for shrinking: the destination must be no
// larger than the source on either axis (false otherwise, and nothing is written).
bool scale_area_average(const PixelRows& src, std::uint8_t* dst, int dst_width, int dst_height, int dst_stride);

}  // namespace kavrel
