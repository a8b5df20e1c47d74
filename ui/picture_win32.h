// Pictures for the window: embedded artwork and a publisher's background file.
#pragma once

#include <windows.h>
#include <gdiplus.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"
#include "ui/svg/svg_document.h"

namespace kavrel {

// A raster bitmap or an SVG document, drawn stretched into a rectangle.
class Picture {
 public:
  virtual ~Picture() = default;
  virtual void draw(Gdiplus::Graphics& graphics, const Gdiplus::RectF& dest, float opacity) const = 0;
};

// Loads an embedded resource of ui/assets by its id (ui/assets/asset_ids.h).
Result<std::unique_ptr<Picture>> load_asset_picture(int resource_id);

// Loads a picture file (JPEG, PNG, ICO or SVG, told apart by content); the error describes the fault.
Result<std::unique_ptr<Picture>> load_picture_file(std::u16string_view path);

}  // namespace kavrel
