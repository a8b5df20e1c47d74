#include "ui/renderer_win32.h"

#include <algorithm>

#include "platform/startup_trace.h"
#include "platform/wide.h"

namespace kavrel {
namespace {

// The families asked for, in order: the Windows CJK UI fonts, then CJK families found on other
// systems (Wine), then whatever sans-serif the system has.
const wchar_t* const kFontFamilies[] = {
    L"Microsoft YaHei UI", L"Microsoft YaHei", L"WenQuanYi Micro Hei", L"Noto Sans CJK SC",
    L"Source Han Sans SC", L"SimHei", L"SimSun",
};

Gdiplus::Color color(std::uint32_t argb) { return Gdiplus::Color(static_cast<Gdiplus::ARGB>(argb)); }

Gdiplus::RectF to_gdi(const RectF& r) { return {r.x, r.y, r.width, r.height}; }

// A rectangle with four equal rounded corners.
void add_rounded_rect(Gdiplus::GraphicsPath& path, const RectF& r, float radius) {
  // Two corners cannot take more than a whole side: radius 20 in a 100 x 30 rectangle becomes 15,
  // which gives half-round ends.
  radius = std::min({radius, r.width / 2, r.height / 2});
  if (radius <= 0) {
    path.AddRectangle(to_gdi(r));
    return;
  }
  const float d = radius * 2;
  // Angles run clockwise from the positive x axis, so 180 starts this arc at the left edge and 90
  // degrees bring it to the top. GDI+ joins successive arcs of a figure with straight lines, which
  // makes the sides.
  path.AddArc(r.x, r.y, d, d, 180, 90);
  path.AddArc(r.x + r.width - d, r.y, d, d, 270, 90);
  path.AddArc(r.x + r.width - d, r.y + r.height - d, d, d, 0, 90);
  path.AddArc(r.x, r.y + r.height - d, d, d, 90, 90);
  path.CloseFigure();
}

// The largest rectangle of the picture's proportions inside `box`, centred.
RectF contain(const RectF& box, float natural_w, float natural_h) {
  // A picture without a size has no proportions to keep, and dividing by zero is avoided.
  if (natural_w <= 0 || natural_h <= 0) return box;
  // The smaller scale wins: a 100 x 100 picture in a 200 x 100 box gets min(2, 1) = 1 and is moved
  // right by 50.
  const float s = std::min(box.width / natural_w, box.height / natural_h);
  const float w = natural_w * s, h = natural_h * s;
  return {box.x + (box.width - w) / 2, box.y + (box.height - h) / 2, w, h};
}

// Clips to the placed element's clip shape for the lifetime of this object.
class ScopedClip {
 public:
  ScopedClip(Gdiplus::Graphics& g, const PlacedElement& p) : g_(g) {
    if (!p.clip) return;
    Gdiplus::GraphicsPath path;
    add_rounded_rect(path, *p.clip, p.clip_radius);
    // SetClip replaces the current clip, and the destructor resets it to none instead of restoring
    // an earlier one, so these objects must not be nested on one Graphics.
    g_.SetClip(&path);
    active_ = true;
  }
  ~ScopedClip() {
    if (active_) g_.ResetClip();
  }

 private:
  Gdiplus::Graphics& g_;
  bool active_ = false;
};

}  // namespace

Renderer::Renderer() {
  // The generic format is shared by the whole process, so a clone is changed and owned here.
  format_.reset(Gdiplus::StringFormat::GenericTypographic()->Clone());
  // These replace the flags the clone came with. Without the trailing-spaces flag, "a " would
  // measure as wide as "a".
  format_->SetFormatFlags(Gdiplus::StringFormatFlagsNoWrap | Gdiplus::StringFormatFlagsNoClip |
                          Gdiplus::StringFormatFlagsMeasureTrailingSpaces);
  format_->SetAlignment(Gdiplus::StringAlignmentNear);
  format_->SetLineAlignment(Gdiplus::StringAlignmentCenter);
}

Renderer::~Renderer() = default;

const Gdiplus::FontFamily& Renderer::family() {
  if (family_) return *family_;
  for (const wchar_t* name : kFontFamilies) {
    auto family = std::make_unique<Gdiplus::FontFamily>(name);
    if (family->IsAvailable()) {
      family_ = std::move(family);
      break;
    }
  }
  // No listed family is installed. The generic one is cloned too, so family_ owns its object in
  // either case.
  if (!family_) family_.reset(Gdiplus::FontFamily::GenericSansSerif()->Clone());
  trace_startup("font-family");
  return *family_;
}

void Renderer::prepare(Gdiplus::Graphics& g) {
  g.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
  g.SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAliasGridFit);
  g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
  // Puts whole coordinates on pixel edges instead of pixel centres, so a rectangle at whole device
  // coordinates covers whole pixels.
  g.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
  g.SetCompositingQuality(Gdiplus::CompositingQualityHighQuality);
}

void Renderer::preload_asset(int id) {
  if (!assets_.count(id) && !preloads_.count(id)) preloads_.emplace(id, std::make_unique<PicturePreload>(id));
}

void Renderer::expect_asset_size(int id, int width, int height) {
  // Has no effect once the first draw has taken the preload, or if none was started.
  if (auto it = preloads_.find(id); it != preloads_.end()) it->second->set_device_size(width, height);
}

const Picture* Renderer::asset(int id) {
  auto it = assets_.find(id);
  if (it == assets_.end()) {
    auto preload = preloads_.find(id);
    Result<std::unique_ptr<Picture>> loaded = preload != preloads_.end() ? preload->second->take() : load_asset_picture(id);
    if (preload != preloads_.end()) preloads_.erase(preload);
    // A failed load is stored as null, so later draws skip the picture without trying to load it
    // again.
    it = assets_.emplace(id, loaded ? std::move(loaded).value() : nullptr).first;
  }
  return it->second.get();
}

Gdiplus::Font& Renderer::font(float size) {
  // Keyed by the exact float; a new size adds an empty slot that is filled at once.
  auto& slot = fonts_[size];
  if (!slot) slot = std::make_unique<Gdiplus::Font>(&family(), size, Gdiplus::FontStyleRegular,
                                                    Gdiplus::UnitPixel);
  return *slot;
}

TextSize Renderer::measure(Gdiplus::Graphics& g, std::string_view utf8, float font_size) {
  Gdiplus::Font& f = font(font_size);
  const float height = f.GetHeight(96.0f);
  // Empty text still reports the line height, so a layout can keep its row.
  if (utf8.empty()) return {0, height};
  const std::wstring text = utf8_to_wide(utf8);
  Gdiplus::RectF bounds;
  g.MeasureString(text.c_str(), static_cast<INT>(text.size()), &f, Gdiplus::PointF(0, 0), format_.get(),
                  &bounds);
  return {bounds.Width, height};
}

void Renderer::draw(Gdiplus::Graphics& g, const PixelSurface& surface, const std::vector<PlacedElement>& placed) {
  for (const PlacedElement& p : placed) {
    switch (p.element->kind) {
      case ElementKind::Rectangle: draw_rectangle(g, p); break;
      case ElementKind::Image: draw_image(g, surface, p); break;
      case ElementKind::Text: draw_text(g, p); break;
      default: break;  // structure and input only
    }
  }
}

void Renderer::draw_rectangle(Gdiplus::Graphics& g, const PlacedElement& p) {
  const Element& e = *p.element;
  ScopedClip clip(g, p);
  Gdiplus::GraphicsPath path;
  add_rounded_rect(path, p.rect, p.radius);
  if (e.gradient_stops > 0) {
    Gdiplus::Color colors[3];
    Gdiplus::REAL positions[3];
    for (std::size_t i = 0; i < static_cast<std::size_t>(e.gradient_stops); ++i) {
      colors[i] = color(e.gradient[i].argb);
      positions[i] = e.gradient[i].position;
    }
    Gdiplus::LinearGradientBrush brush(Gdiplus::PointF(0, p.rect.y),
                                       Gdiplus::PointF(0, p.rect.y + p.rect.height), colors[0],
                                       colors[e.gradient_stops - 1]);
    brush.SetInterpolationColors(colors, positions, e.gradient_stops);
    brush.SetWrapMode(Gdiplus::WrapModeTileFlipXY);  // no wrapped-around row at the edges
    g.FillPath(&brush, &path);
  } else {
    Gdiplus::SolidBrush brush(color(e.fill));
    g.FillPath(&brush, &path);
  }
}

void Renderer::draw_image(Gdiplus::Graphics& g, const PixelSurface& surface, const PlacedElement& p) {
  const Element& e = *p.element;
  const Picture* picture = nullptr;
  if (e.source == ImageSource::Asset) picture = asset(p.asset);
  if (e.source == ImageSource::Background) picture = background_.get();
  if (!picture) return;
  ScopedClip clip(g, p);
  const RectF dest = e.fit == ImageFit::Contain ? contain(p.rect, e.natural_width, e.natural_height) : p.rect;
  // copy_into() leaves the target untouched when it returns false, so draw() can follow without
  // painting twice.
  if (!picture->copy_into(g, surface, to_gdi(dest), p.opacity)) picture->draw(g, to_gdi(dest), p.opacity);
}

void Renderer::draw_text(Gdiplus::Graphics& g, const PlacedElement& p) {
  const Element& e = *p.element;
  ScopedClip clip(g, p);
  const std::wstring text = utf8_to_wide(p.text);
  Gdiplus::SolidBrush brush(color(e.color));
  g.DrawString(text.c_str(), static_cast<INT>(text.size()), &font(e.font_size), to_gdi(p.rect),
               format_.get(), &brush);
}

}  // namespace kavrel
