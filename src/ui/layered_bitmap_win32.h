// The 32-bit premultiplied top-down bitmap a layered window is drawn into and shown from.
#pragma once

#include <windows.h>

#include <cstdint>

#include "support/error.h"
#include "support/unique_resource.h"

namespace kavrel {

// A GDI bitmap deleted with DeleteObject.
using UniqueBitmap = UniqueResource<HBITMAP, CloseWith<&DeleteObject>>;

// A memory DC deleted with DeleteDC, once the object it was made with is selected back into it.
struct DeleteMemoryDc {
  HGDIOBJ original = nullptr;
  void operator()(HDC dc) const noexcept {
    SelectObject(dc, original);
    DeleteDC(dc);
  }
};
using UniqueMemoryDc = UniqueResource<HDC, DeleteMemoryDc>;

class LayeredBitmap {
 public:
  LayeredBitmap() = default;
  ~LayeredBitmap();
  LayeredBitmap(const LayeredBitmap&) = delete;
  LayeredBitmap& operator=(const LayeredBitmap&) = delete;

  // Makes the bitmap this size (contents undefined after a change).
  Status ensure(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return width_ * 4; }
  std::uint8_t* bits() const { return bits_; }
  std::uint32_t pixel(int x, int y) const;

  // Shows the bitmap as the window's content with per-pixel alpha.
  Status present(HWND hwnd) const;

 private:
  void release();
  UniqueBitmap bitmap_;
  UniqueMemoryDc dc_;  // with bitmap_ selected; deleted before it
  std::uint8_t* bits_ = nullptr;
  int width_ = 0, height_ = 0;
};

}  // namespace kavrel
