#include "ui/layered_bitmap_win32.h"

#include <cstring>

#include "platform/system_error.h"

namespace kavrel {

LayeredBitmap::~LayeredBitmap() { release(); }

void LayeredBitmap::release() {
  dc_.reset();
  bitmap_.reset();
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
  UniqueBitmap bitmap(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bitmap) {
    Error cause = last_os_error();
    return Error("创建窗口位图失败", std::move(cause));
  }
  const HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) {
    Error cause = last_os_error();
    return Error("创建窗口位图失败", std::move(cause));
  }
  dc_ = UniqueMemoryDc(dc, DeleteMemoryDc{SelectObject(dc, bitmap.get())});
  bitmap_ = std::move(bitmap);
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
  if (!UpdateLayeredWindow(hwnd, nullptr, nullptr, &size, dc_.get(), &source, 0, &blend, ULW_ALPHA)) {
    Error cause = last_os_error();
    return Error("更新窗口内容失败", std::move(cause));
  }
  return success();
}

}  // namespace kavrel
