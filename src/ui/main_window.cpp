#include "ui/main_window.h"


#include "ui/assets/asset_ids.h"
#include "ui/layout.h"
#include "ui/window_state.h"

namespace kavrel {
namespace {

constexpr std::uint32_t kTextGrey = 0xFF9F9F9F;
constexpr std::uint32_t kTextLight = 0xFFD8D8D9;

Element rect(int depth, float x, float y, float w, float h, std::uint32_t fill, float radius = 0) {
  Element e;
  e.kind = ElementKind::Rectangle;
  e.depth = depth;
  e.x = x, e.y = y, e.width = w, e.height = h;
  e.fill = fill;
  e.radius = radius;
  return e;
}

Element with_kind(Element e, ElementKind kind) {
  e.kind = kind;
  return e;
}

Element image(int depth, float x, float y, float w, float h, int asset, ImageFit fit,
              float natural_w, float natural_h) {
  Element e = with_kind(rect(depth, x, y, w, h, 0), ElementKind::Image);
  e.source = ImageSource::Asset;
  e.asset = asset;
  e.fit = fit;
  e.natural_width = natural_w, e.natural_height = natural_h;
  return e;
}

// Just the picture: it takes no clicks. The button() at the same x does, and `hover_of` must name
// that button for the hover picture to appear.
Element icon(float x, int asset, int hover_asset, Button hover_of) {
  Element e = image(2, x, 12, 30, 30, asset, ImageFit::Contain, 30, 30);
  e.hover_asset = hover_asset;
  e.hover_of = hover_of;
  return e;
}

Element button(float x, Button which) {
  Element e = with_kind(rect(2, x, 12, 30, 30, 0), ElementKind::PointerArea);
  e.button = which;
  return e;
}

Element text(int depth, float x, float y, TextBinding binding, std::uint32_t color) {
  Element e = with_kind(rect(depth, x, y, 0, 0, 0), ElementKind::Text);
  e.text = binding;
  e.font_size = 16;
  e.color = color;
  return e;
}

Element row_text(std::size_t cell, TextBinding binding, std::uint32_t color) {
  Element e = text(4, 0, 0, binding, color);
  e.geometry = Geometry::RowCell;
  e.cell = cell;
  return e;
}

// Order matters twice here: later elements are drawn over earlier ones, and a child must come
// after its parent, before any other element of the parent's depth or less.
std::vector<Element> build_elements() {
  std::vector<Element> v;
  // Base panel and the clip to its rounded shape.
  v.push_back(rect(0, 0, 0, 720, 496, 0xFF101612, 4));
  // Everything below has depth 2 or more and so descends from this clip, which keeps it inside the
  // rounded corners.
  v.push_back(with_kind(rect(1, 0, 0, 720, 496, 0, 4), ElementKind::Clip));
  // Built-in background, then the configured one over the upper part.
  v.push_back(image(2, 0, 0, 720, 496, IDR_BACKGROUND_JPEG, ImageFit::Stretch, 2032, 1348));
  Element group = with_kind(rect(2, 0, 0, 720, 412, 0), ElementKind::Group);
  group.visibility = Visibility::HasBackground;
  v.push_back(group);
  Element configured = image(3, 0, 0, 720, 412, 0, ImageFit::Stretch, 0, 0);
  configured.source = ImageSource::Background;
  configured.visibility = Visibility::HasBackground;
  v.push_back(configured);
  // Top shade behind the title strip.
  Element shade = rect(2, 0, 0, 720, 80, 0);
  shade.gradient = {{{0.0f, 0xCC000000}, {0.52604f, 0x8C000000}, {1.0f, 0x00000000}}};
  shade.gradient_stops = 3;
  v.push_back(shade);
  // Brand, caption and the title strip's buttons.
  v.push_back(image(2, 16, 17, 28, 20, IDR_BRAND_PNG, ImageFit::Contain, 100, 56));
  v.push_back(image(2, 48, 19, 53, 16, IDR_WORDMARK_SVG, ImageFit::Contain, 52.9111f, 15.5726f));
  Element caption = text(2, 110, 17, TextBinding::Fixed, 0xFFFFFFFF);
  caption.geometry = Geometry::NaturalText;
  caption.fixed_text = "专属下载器";
  v.push_back(caption);
  v.push_back(icon(644, IDR_ICON_MINIMIZE_SVG, IDR_ICON_MINIMIZE_HOVER_SVG, Button::Minimize));
  v.push_back(icon(674, IDR_ICON_CLOSE_SVG, IDR_ICON_CLOSE_HOVER_SVG, Button::Close));
  v.push_back(button(644, Button::Minimize));
  v.push_back(button(674, Button::Close));
  // Ends at x 644, where the minimise button begins. It follows the buttons in the list and
  // hit_test lets the last match win, so a wider area would take their clicks.
  v.push_back(with_kind(rect(2, 0, 0, 644, 52, 0), ElementKind::DragArea));
  // Bottom bar: track, fill and the info row.
  v.push_back(rect(2, 0, 412, 720, 84, 0xFF2F3136));
  // Relative to the bar above: y 20 is 432 in the window.
  v.push_back(rect(3, 16, 20, 688, 14, 0x59000000, kTrackRadius));
  Element fill = rect(3, 16, 20, 0, 14, 0xFFFF7A00);
  fill.geometry = Geometry::ProgressFill;
  v.push_back(fill);
  v.push_back(with_kind(rect(3, 16, 44, 688, 22, 0), ElementKind::Row));
  v.push_back(row_text(0, TextBinding::SizeLine, kTextGrey));
  v.push_back(row_text(1, TextBinding::SpeedLine, kTextGrey));
  // Cell 2 is the stretching spacer, which has no element.
  v.push_back(row_text(3, TextBinding::PercentageLine, kTextLight));
  return v;
}

std::string bound_text(const Element& e, const WindowState& state) {
  switch (e.text) {
    case TextBinding::Fixed: return e.fixed_text;
    case TextBinding::SizeLine: return state.size_line();
    case TextBinding::SpeedLine: return state.speed_line();
    case TextBinding::PercentageLine: return state.percentage_line();
  }
  return {};
}

bool visible(const Element& e, const WindowState& state) {
  return e.visibility == Visibility::Always || state.has_background();
}

// The placement context an element's children inherit.
struct Frame {
  // Below every element's depth, so the root frame is never popped and the stack never runs empty.
  int depth = -1;
  float x = 0, y = 0, width = 0, height = 0;
  float opacity = 1;
  std::optional<RectF> clip;
  float clip_radius = 0;
  std::array<RowCell, 4> cells{};  // when the frame is a row
};

// The natural widths of a row's cells, measured from its children's texts.
std::array<RowCell, 4> layout_row(std::span<const Element> elements, std::size_t row,
                                  const WindowState& state, const MeasureText& measure) {
  // Slot 2 stays unused, since the spacer is computed from the others. `cell` indexes this array
  // directly and must lie in 0..3.
  std::array<float, 4> widths{};
  for (std::size_t i = row + 1; i < elements.size() && elements[i].depth > elements[row].depth; ++i) {
    const Element& child = elements[i];
    if (child.geometry == Geometry::RowCell && child.kind == ElementKind::Text)
      widths[child.cell] = measure(bound_text(child, state), child.font_size).width;
  }
  return layout_info_row(elements[row].width, widths[0], widths[1], widths[3]);
}

}  // namespace

// Static storage keeps the `element` pointers of placed elements valid between frames.
std::span<const Element> main_window_elements() {
  static const std::vector<Element> elements = build_elements();
  return elements;
}

std::vector<PlacedElement> place_elements(std::span<const Element> elements, const ViewInputs& view,
                                          const MeasureText& measure) {
  const WindowState& state = *view.state;
  std::vector<PlacedElement> placed;
  std::vector<Frame> frames{Frame{}};
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Element& e = elements[i];
    while (frames.back().depth >= e.depth) frames.pop_back();
    // Refers into `frames`, so it must not be used after the push_back further down, which may
    // move the storage.
    const Frame& parent = frames.back();
    if (!visible(e, state)) {
      // Skip the whole subtree.
      while (i + 1 < elements.size() && elements[i + 1].depth > e.depth) ++i;
      // `i` now stands on the last descendant; the loop's increment moves on to the next element
      // outside the subtree.
      continue;
    }

    PlacedElement p;
    p.element = &e;
    p.opacity = parent.opacity;
    p.clip = parent.clip;
    p.clip_radius = parent.clip_radius;
    p.radius = e.radius;
    p.rect = {parent.x + e.x, parent.y + e.y, e.width, e.height};
    if (e.kind == ElementKind::Text) p.text = bound_text(e, state);

    switch (e.geometry) {
      case Geometry::Fixed: break;
      case Geometry::NaturalText: {
        const TextSize size = measure(p.text, e.font_size);
        p.rect.width = size.width;
        p.rect.height = size.height;
        break;
      }
      case Geometry::ProgressFill: {
        // The radius replaces the element's own, so a short fill keeps round ends.
        const FillGeometry fill = progress_fill(state.progress());
        p.rect.width = fill.width;
        p.radius = fill.radius;
        break;
      }
      case Geometry::RowCell: {
        const RowCell cell = parent.cells[e.cell];
        // The written x and y are ignored. The cell takes the row's full height, within which the
        // text is centred vertically.
        p.rect = {parent.x + cell.x, parent.y, cell.width, parent.height};
        break;
      }
    }
    if (e.kind == ElementKind::Image) {
      p.asset = (e.hover_of != Button::None && e.hover_of == view.hovered) ? e.hover_asset : e.asset;
    }

    Frame frame;
    frame.depth = e.depth;
    frame.x = p.rect.x;
    frame.y = p.rect.y;
    frame.width = p.rect.width;
    frame.height = p.rect.height;
    frame.opacity = p.opacity;
    frame.clip = p.clip;
    frame.clip_radius = p.clip_radius;
    // Applies to descendants only: the element itself keeps its parent's clip. A nested clip would
    // replace the outer one, not intersect with it.
    if (e.kind == ElementKind::Clip) {
      frame.clip = p.rect;
      frame.clip_radius = e.radius;
    }
    // Measured now because the children read their cells from this frame when their turn comes.
    if (e.kind == ElementKind::Row) {
      frame.cells = layout_row(elements, i, state, measure);
    }
    frames.push_back(frame);

    // Drops, for example, the fill at 0 %. Written as a negation so that a NaN width counts as
    // empty too. The frame is already pushed, so children still find their parent.
    const bool empty = (e.kind == ElementKind::Rectangle || e.kind == ElementKind::Text) &&
                       !(p.rect.width > 0);
    if (!empty) placed.push_back(std::move(p));
  }
  return placed;
}

// Walks to the end without stopping, so the last match, which is the topmost, wins. Visibility,
// clips and computed geometry are not consulted: pointer and drag areas need fixed rectangles. The
// point (650, 20) lies in the minimise button, which spans 644..674 by 12..42.
Hit hit_test(std::span<const Element> elements, float x, float y) {
  Hit hit;
  std::vector<Frame> frames{Frame{}};
  for (const Element& e : elements) {
    while (frames.back().depth >= e.depth) frames.pop_back();
    const Frame& parent = frames.back();
    const RectF r{parent.x + e.x, parent.y + e.y, e.width, e.height};
    if (r.contains(x, y)) {
      if (e.kind == ElementKind::PointerArea) hit = {HitKind::Button, e.button};
      if (e.kind == ElementKind::DragArea) hit = {HitKind::Drag, Button::None};
    }
    Frame frame;
    frame.depth = e.depth;
    frame.x = r.x;
    frame.y = r.y;
    frames.push_back(frame);
  }
  return hit;
}

}  // namespace kavrel
