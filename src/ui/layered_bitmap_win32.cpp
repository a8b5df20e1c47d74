#include "ui/layered_bitmap_win32.h"

#include <cstring>

#include "platform/system_error.h"

namespace kavrel {

LayeredBitmap::~LayeredBitmap() { release(); }

void LayeredBitmap::release() {
  if (dc_) {
    SelectObject(dc_, previous_);
    DeleteDC(dc_);
  }
  if (bitmap_) DeleteObject(bitmap_);
  dc_ = nullptr;
  bitmap_ = nullptr;
  bits_ = nullptr;
  width_ = height_ = 0;
}

Status LayeredBitmap::ensure(int width, int height) {
  if (bitmap_ && width == width_ && height == height_) return success();
  release();
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  bitmap_ = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap_) {
    Error cause = last_os_error();
    return Error("创建窗口位图失败", std::move(cause));
  }
  dc_ = CreateCompatibleDC(nullptr);
  if (!dc_) {
    Error cause = last_os_error();
    Error error("创建窗口位图失败", std::move(cause));
    release();
    return error;
  }
  previous_ = SelectObject(dc_, bitmap_);
  bits_ = static_cast<std::uint8_t*>(bits);
  width_ = width;
  height_ = height;
  std::memset(bits_, 0, static_cast<std::size_t>(stride()) * static_cast<std::size_t>(height_));
  return success();
}

std::uint32_t LayeredBitmap::pixel(int x, int y) const {
  if (!bits_ || x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  std::uint32_t value;
  const std::size_t at =
      static_cast<std::size_t>(y) * static_cast<std::size_t>(stride()) + static_cast<std::size_t>(x) * 4;
  std::memcpy(&value, bits_ + at, 4);
  return value;  // BGRA in memory: 0xAARRGGBB as a little-endian word
}

Status LayeredBitmap::present(HWND hwnd) const {
  SIZE size{width_, height_};
  POINT source{0, 0};
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  if (!UpdateLayeredWindow(hwnd, nullptr, nullptr, &size, dc_, &source, 0, &blend, ULW_ALPHA)) {
    Error cause = last_os_error();
    return Error("更新窗口内容失败", std::move(cause));
  }
  return success();
}

}  // namespace kavrel
