// Draws the placed elements of the window's description with GDI+.
#pragma once

#include <windows.h>
#include <objidl.h>  // GDI+ needs it under WIN32_LEAN_AND_MEAN
#include <gdiplus.h>

#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "ui/main_window.h"
#include "ui/picture_preload_win32.h"
#include "ui/picture_win32.h"

namespace kavrel {

class Renderer {
 public:
  Renderer();
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Starts decoding the embedded picture `id` on a thread of its own; its first draw waits for it.
  void preload_asset(int id);
  // The device size a preloaded picture will be drawn at, for the preload to prepare.
  void expect_asset_size(int id, int width, int height);

  // The configured background picture (drawn by the image elements bound to it).
  void set_background(std::unique_ptr<Picture> picture) { background_ = std::move(picture); }

  // Sets up a Graphics for drawing: antialiasing, grid-fitted antialiased text (no ClearType: the
  // layered window's alpha would fringe), good image scaling.
  static void prepare(Gdiplus::Graphics& graphics);

  // Natural size of a text in logical pixels, measured on `graphics`.
  TextSize measure(Gdiplus::Graphics& graphics, std::string_view utf8, float font_size);

  // Draws the elements in order; `graphics` already maps logical pixels onto the bitmap, whose
  // pixels `surface` gives (or nothing, where they are not at hand).
  void draw(Gdiplus::Graphics& graphics, const PixelSurface& surface, const std::vector<PlacedElement>& placed);

 private:
  // The font family in use (the first installed one of the CJK-capable list), found on first use:
  // the first font lookup of the process is slow under Wine and need not delay the preloads.
  const Gdiplus::FontFamily& family();
  const Picture* asset(int id);
  Gdiplus::Font& font(float size);
  void draw_rectangle(Gdiplus::Graphics& g, const PlacedElement& p);
  void draw_image(Gdiplus::Graphics& g, const PixelSurface& surface, const PlacedElement& p);
  void draw_text(Gdiplus::Graphics& g, const PlacedElement& p);

  std::unique_ptr<Gdiplus::FontFamily> family_;
  std::unique_ptr<Gdiplus::StringFormat> format_;
  std::map<float, std::unique_ptr<Gdiplus::Font>> fonts_;
  std::map<int, std::unique_ptr<Picture>> assets_;  // null: the asset could not be loaded
  std::map<int, std::unique_ptr<PicturePreload>> preloads_;  // until their first draw
  std::unique_ptr<Picture> background_;
};

}  // namespace kavrel
