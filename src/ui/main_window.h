// The window's description: every element with its kind, geometry, look and bindings, in drawing
// order. One generic renderer draws it and one hit test reads it; no element's look lives in code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

class WindowState;

inline constexpr float kWindowWidth = 720.0f;
inline constexpr float kWindowHeight = 496.0f;
inline constexpr const char* kWindowTitle = "Kavrel游戏下载器";

enum class ElementKind {
  Rectangle,    // filled (colour or vertical gradient), optionally rounded
  Clip,         // clips its descendants to its rounded shape
  Group,        // positions its children, drawn with an opacity
  Image,        // a picture, stretched or fitted
  Text,         // one line of text
  PointerArea,  // a button: hover and click
  DragArea,     // moves the window when dragged
  Row,          // lays out its children as the info row
};

enum class ImageFit { Stretch, Contain };

// Where an image takes its picture from.
enum class ImageSource {
  None,
  Asset,       // `asset`, or `hover_asset` while the button `hover_of` is hovered
  Background,  // the configured background picture
};

// What a text element shows.
enum class TextBinding { Fixed, SizeLine, SpeedLine, PercentageLine };

enum class Button { None, Minimize, Close };

// How an element's geometry is found; all others use x, y, width and height as written.
enum class Geometry {
  Fixed,
  NaturalText,   // at (x, y) with the text's natural size
  ProgressFill,  // width and radius follow the displayed progress
  RowCell,       // a cell of the parent row (`cell`)
};

// A condition on the state for drawing the element at all.
enum class Visibility { Always, HasBackground };

struct GradientStop {
  float position = 0;      // 0..1 from top to bottom
  std::uint32_t argb = 0;
};

struct Element {
  ElementKind kind = ElementKind::Rectangle;
  int depth = 0;  // nesting: children follow their parent with depth + 1
  float x = 0, y = 0, width = 0, height = 0;
  Geometry geometry = Geometry::Fixed;
  std::size_t cell = 0;
  Visibility visibility = Visibility::Always;

  // Rectangle
  std::uint32_t fill = 0;
  std::array<GradientStop, 3> gradient{};
  int gradient_stops = 0;
  float radius = 0;

  // Image
  ImageSource source = ImageSource::None;
  int asset = 0;
  int hover_asset = 0;
  Button hover_of = Button::None;
  ImageFit fit = ImageFit::Stretch;
  float natural_width = 0, natural_height = 0;  // the picture's proportions, for Contain

  // Text (vertically centred in its box, left aligned)
  TextBinding text = TextBinding::Fixed;
  const char* fixed_text = "";
  float font_size = 0;
  std::uint32_t color = 0;

  // PointerArea
  Button button = Button::None;
};

// The window's elements in drawing order.
std::span<const Element> main_window_elements();

struct RectF {
  float x = 0, y = 0, width = 0, height = 0;
  bool contains(float px, float py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

struct TextSize {
  float width = 0, height = 0;
};
// Natural size of a text at a font size in logical pixels (supplied by the renderer).
using MeasureText = std::function<TextSize(std::string_view utf8, float font_size)>;

// What the description is evaluated against besides the properties.
struct ViewInputs {
  const WindowState* state = nullptr;
  Button hovered = Button::None;
};

// One element placed for drawing: absolute logical geometry and resolved bindings.
struct PlacedElement {
  const Element* element = nullptr;
  RectF rect;
  float radius = 0;
  float opacity = 1;
  std::string text;                  // Text
  int asset = 0;                     // Image with an Asset source
  std::optional<RectF> clip;         // the nearest Clip ancestor's shape
  float clip_radius = 0;
};

// Evaluates the description: geometry, bindings and visibility, in drawing order. Elements that
// are not drawn (hidden, zero width) are left out; pointer areas and the drag area are kept.
std::vector<PlacedElement> place_elements(std::span<const Element> elements, const ViewInputs& view,
                                          const MeasureText& measure);

enum class HitKind { None, Drag, Button };
struct Hit {
  HitKind kind = HitKind::None;
  Button button = Button::None;
};

// The topmost pointer area or drag area under a point in logical window coordinates.
Hit hit_test(std::span<const Element> elements, float x, float y);

}  // namespace kavrel
