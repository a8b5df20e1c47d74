// Pictures for the window: embedded artwork and a publisher's background file.
// GDI+ must already be started (GdiplusStartup) by the caller before any of these are loaded or
// drawn, and stay started until the last Picture is gone.
#pragma once

#include <windows.h>
#include <objidl.h>  // gdiplus.h needs it, and WIN32_LEAN_AND_MEAN leaves it out
#include <gdiplus.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"
#include "ui/svg/svg_document.h"

namespace kavrel {

// The pixels a Graphics draws on, where its owner has them at hand: premultiplied BGRA, top-down.
struct PixelSurface {
  std::uint8_t* bits = nullptr;
  int width = 0, height = 0, stride = 0;
};

// A raster bitmap or an SVG document, drawn stretched into a rectangle.
class Picture {
 public:
  virtual ~Picture() = default;
  virtual void draw(Gdiplus::Graphics& graphics, const Gdiplus::RectF& dest, float opacity) const = 0;
  // Readies the picture to be drawn at `width` x `height` device pixels, so that the first draw at
  // that size is quick (a raster picture keeps a copy at that size). Callable on another thread
  // while nobody else uses the picture.
  virtual void prepare(int width, int height) const {
    (void)width;
    (void)height;
  }
  // Draws as draw() would, by writing `surface` (the pixels `graphics` draws on) directly, where
  // that is quicker and gives the same pixels: an opaque raster picture at full opacity under a
  // plain scaling transform, copied inside the clip (GDI+ takes over ten milliseconds for the
  // background under Wine). False, with nothing drawn, where it does not apply.
  virtual bool copy_into(Gdiplus::Graphics& graphics, const PixelSurface& surface, const Gdiplus::RectF& dest,
                         float opacity) const {
    (void)graphics, (void)surface, (void)dest, (void)opacity;
    return false;
  }
  // The natural size: pixels of a bitmap, viewBox units of an SVG document (for aspect-kept fits).
  virtual double natural_width() const = 0;
  virtual double natural_height() const = 0;
};

// Loads an embedded RCDATA resource of ui/assets by its id (ui/assets/asset_ids.h) from the
// executable's own module.
Result<std::unique_ptr<Picture>> load_asset_picture(int resource_id);

// Loads a picture file: SVG when its text begins with markup, else whatever GDI+ decodes (JPEG,
// PNG, ICO, BMP, GIF). The error describes the fault: the system's message when the file cannot
// be read, "不支持的图片格式" when it is no picture GDI+ can decode.
Result<std::unique_ptr<Picture>> load_picture_file(std::u16string_view path);

// Decodes picture bytes held in memory (the work of both loaders above).
Result<std::unique_ptr<Picture>> decode_picture(std::string_view bytes);

}  // namespace kavrel
