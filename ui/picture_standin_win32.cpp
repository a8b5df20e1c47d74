// TEMPORARY STAND-IN, to be deleted when the artwork and picture loaders arrive (ui/picture_win32.cpp):
// it only lets the window link and be looked at. Assets are drawn as simple shapes in their
// documented geometry; files are read with GDI+ (no SVG).
#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <functional>

#include "platform/wide.h"
#include "support/format.h"
#include "ui/assets/asset_ids.h"
#include "ui/picture_win32.h"

namespace kavrel {
namespace {

// Owns one decoded bitmap and stretches all of it over the destination on each draw, without
// altering its pixels.
class BitmapPicture final : public Picture {
 public:
  explicit BitmapPicture(std::unique_ptr<Gdiplus::Bitmap> bitmap) : bitmap_(std::move(bitmap)) {}
  void draw(Gdiplus::Graphics& g, const Gdiplus::RectF& dest, float opacity) const override {
    // Only the alpha row is scaled, so colours stay as they are and existing transparency is kept:
    // a pixel of alpha 200 drawn at opacity 0.5 comes out at 100.
    Gdiplus::ColorMatrix m = {{{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, opacity, 0}, {0, 0, 0, 0, 1}}};
    Gdiplus::ImageAttributes attributes;
    attributes.SetColorMatrix(&m);
    // Mirrored tiling gives the scaling filter image pixels to sample past the border; otherwise
    // the edges would blend with transparency and show a faint fringe.
    attributes.SetWrapMode(Gdiplus::WrapModeTileFlipXY);
    // The source rectangle is given in pixels, so the whole image is used whatever resolution is
    // stored in it.
    g.DrawImage(bitmap_.get(), dest, 0, 0, static_cast<Gdiplus::REAL>(bitmap_->GetWidth()),
                static_cast<Gdiplus::REAL>(bitmap_->GetHeight()), Gdiplus::UnitPixel, &attributes);
  }

 private:
  std::unique_ptr<Gdiplus::Bitmap> bitmap_;
};

// Shapes in a unit box of `w` x `h`, stretched onto the destination.
class ShapePicture final : public Picture {
 public:
  using Paint = std::function<void(Gdiplus::Graphics&, float opacity)>;
  // Both sizes are divisors in draw(), so they must not be zero.
  ShapePicture(float w, float h, Paint paint) : w_(w), h_(h), paint_(std::move(paint)) {}
  void draw(Gdiplus::Graphics& g, const Gdiplus::RectF& dest, float opacity) const override {
    Gdiplus::Matrix saved;
    g.GetTransform(&saved);
    // GDI+ prepends by default, so a point is scaled first, then moved, then put through the
    // caller's transform. With a 30 x 30 box and a 60 x 60 destination at (100, 10), point (15,
    // 15) lands on (130, 40).
    g.TranslateTransform(dest.X, dest.Y);
    g.ScaleTransform(dest.Width / w_, dest.Height / h_);
    paint_(g, opacity);
    g.SetTransform(&saved);
  }

 private:
  float w_, h_;
  Paint paint_;
};

// Expects alpha within 0 to 1; the cast drops the fraction, so 0.5 gives 127.
Gdiplus::Color white(float alpha) { return Gdiplus::Color(static_cast<BYTE>(255 * alpha), 255, 255, 255); }

// Adds only the four corners, clockwise from the top left; GDI+ joins successive arcs with
// straight lines and CloseFigure supplies the left side. Each arc box is 2r wide, so 2r must not
// exceed w or h.
void rounded(Gdiplus::GraphicsPath& p, float x, float y, float w, float h, float r) {
  p.AddArc(x, y, 2 * r, 2 * r, 180, 90);
  p.AddArc(x + w - 2 * r, y, 2 * r, 2 * r, 270, 90);
  p.AddArc(x + w - 2 * r, y + h - 2 * r, 2 * r, 2 * r, 0, 90);
  p.AddArc(x, y + h - 2 * r, 2 * r, 2 * r, 90, 90);
  p.CloseFigure();
}

// A faint backing at a tenth of the given opacity: alpha 25 at full opacity.
void hover_square(Gdiplus::Graphics& g, float opacity) {
  Gdiplus::GraphicsPath p;
  rounded(p, 0, 0, 30, 30, 4);
  Gdiplus::SolidBrush b(white(0.1f * opacity));
  g.FillPath(&b, &p);
}

// The bar is centred on (15, 15.5), the same point where the strokes of close_cross meet.
void minimise_bar(Gdiplus::Graphics& g, float opacity) {
  Gdiplus::SolidBrush b(white(opacity));
  g.FillRectangle(&b, 8.0f, 14.5f, 14.0f, 2.0f);
}

void close_cross(Gdiplus::Graphics& g, float opacity) {
  Gdiplus::Pen pen(white(opacity), 2.0f);
  g.DrawLine(&pen, 8.64f, 9.14f, 21.36f, 21.86f);
  g.DrawLine(&pen, 21.36f, 9.14f, 8.64f, 21.86f);
}

// Returns null for an id it has no drawing for, which load_asset_picture turns into an error. The
// lambdas capture nothing, so a picture depends on no state from this call.
std::unique_ptr<Picture> stand_in(int id) {
  switch (id) {
    case IDR_BACKGROUND_JPEG:
      // The opacity parameter is left unnamed: this backdrop paints with opaque colours whatever
      // value is passed.
      return std::make_unique<ShapePicture>(2032.0f, 1348.0f, [](Gdiplus::Graphics& g, float) {
        Gdiplus::LinearGradientBrush sky(Gdiplus::PointF(0, 0), Gdiplus::PointF(0, 1348),
                                         Gdiplus::Color(255, 46, 84, 96), Gdiplus::Color(255, 18, 30, 28));
        g.FillRectangle(&sky, 0, 0, 2032, 1348);
        Gdiplus::SolidBrush hill(Gdiplus::Color(255, 24, 48, 40));
        g.FillEllipse(&hill, -400.0f, 700.0f, 1800.0f, 1200.0f);
        Gdiplus::SolidBrush hill2(Gdiplus::Color(255, 30, 60, 50));
        g.FillEllipse(&hill2, 900.0f, 800.0f, 1600.0f, 1000.0f);
      });
    case IDR_BRAND_PNG:
      return std::make_unique<ShapePicture>(100.0f, 56.0f, [](Gdiplus::Graphics& g, float opacity) {
        Gdiplus::GraphicsPath p;
        rounded(p, 0, 0, 100, 56, 12);
        Gdiplus::SolidBrush b(Gdiplus::Color(static_cast<BYTE>(255 * opacity), 255, 122, 0));
        g.FillPath(&b, &p);
      });
    case IDR_WORDMARK_SVG:
      return std::make_unique<ShapePicture>(52.9111f, 15.5726f, [](Gdiplus::Graphics& g, float opacity) {
        Gdiplus::SolidBrush b(white(opacity));
        // Bars start every 8.6 units and are 6.5 wide, leaving gaps of 2.1; the last runs from 44
        // to 50.5, inside the 52.9111 width.
        for (int i = 0; i < 6; ++i) g.FillRectangle(&b, 1.0f + i * 8.6f, 2.0f, 6.5f, 11.5f);
      });
    case IDR_ICON_MINIMIZE_SVG:
      return std::make_unique<ShapePicture>(30.0f, 30.0f, minimise_bar);
    case IDR_ICON_MINIMIZE_HOVER_SVG:
      return std::make_unique<ShapePicture>(30.0f, 30.0f, [](Gdiplus::Graphics& g, float o) {
        // The backing goes first so that the glyph is painted over it.
        hover_square(g, o);
        minimise_bar(g, o);
      });
    case IDR_ICON_CLOSE_SVG:
      return std::make_unique<ShapePicture>(30.0f, 30.0f, close_cross);
    case IDR_ICON_CLOSE_HOVER_SVG:
      return std::make_unique<ShapePicture>(30.0f, 30.0f, [](Gdiplus::Graphics& g, float o) {
        hover_square(g, o);
        close_cross(g, o);
      });
    default:
      return nullptr;
  }
}

}  // namespace

Result<std::unique_ptr<Picture>> load_asset_picture(int resource_id) {
  if (auto picture = stand_in(resource_id)) return picture;
  return Error(format("资源 {} 不存在", resource_id));
}

// GDI+ must already be started when this is called.
Result<std::unique_ptr<Picture>> load_picture_file(std::u16string_view path) {
  const std::wstring wide = to_wide(path);
  auto bitmap = std::make_unique<Gdiplus::Bitmap>(wide.c_str());
  // The constructor reports failure only through this status, and reading it resets it to Ok, so
  // it is read once and kept for both the test and the message.
  const Gdiplus::Status status = bitmap->GetLastStatus();
  if (status != Gdiplus::Ok) return Error(format("无法读取图片（GDI+ 状态 {}）", static_cast<int>(status)));
  // Ownership of the bitmap passes to the picture; GDI+ keeps the file locked until that bitmap is
  // destroyed.
  return std::unique_ptr<Picture>(std::make_unique<BitmapPicture>(std::move(bitmap)));
}

}  // namespace kavrel
