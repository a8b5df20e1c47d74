// Parser for the SVG subset our artwork and publishers' simple backgrounds use: <svg>, <g> and the
// basic shapes, solid fills with opacity, transforms. Everything is reduced to cubic Béziers in
// viewBox units so the renderer only fills paths. Work and memory are bounded for hostile input.
// Here the markup is read and its elements walked; values, shapes and path data have their files.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/format.h"
#include "ui/svg/svg_document.h"
#include "ui/svg/svg_path_builder.h"
#include "ui/svg/svg_path_data.h"
#include "ui/svg/svg_shapes.h"
#include "ui/svg/svg_values.h"

namespace kavrel {
namespace svg_detail {
namespace {

// The limit is inclusive: 16u << 20 is 16,777,216, and a text of exactly that many bytes is still
// read.
constexpr std::size_t kMaxInputBytes = 16u << 20;
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxElements = 1u << 18;
// Counts cubics over the whole document, not per shape. A line costs one, and an arc up to one for
// each quarter turn.
constexpr std::size_t kMaxSegments = 1u << 20;

// A single forward pass over the text: read() jumps from one '<' to the next, markup() consumes
// one construct, and start_tag() hands elements to element(), which appends finished shapes to
// doc_. The stack of open elements carries the inherited styles. An instance serves one read(),
// since that moves doc_ out.
class SvgReader {
 public:
  explicit SvgReader(std::string_view text) : s_(text) {}

  Result<SvgDocument> read() {
    if (s_.size() > kMaxInputBytes) return Error("SVG document too large");
    // Steps over a UTF-8 byte order mark; offsets in errors still count its three bytes.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    for (;;) {
      // Character data between tags is passed over unread. markup() starts with pos_ on the '<'
      // and must move beyond it whenever it succeeds, or this loop would not end.
      const auto lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) break;
      pos_ = lt;
      KAVREL_TRY(markup());
    }
    if (!root_seen_) return Error("no <svg> element");
    // Elements still open here mean that their end tags never came.
    if (!stack_.empty()) return Error("unexpected end of document");
    return std::move(doc_);
  }

 private:
  // An element whose end tag is awaited. The name keeps its namespace prefix, because the end tag
  // must repeat it exactly.
  struct Open {
    std::string_view name;
    Style style;
  };

  Error fail(std::string what) const { return Error(format("{} at offset {}", what, pos_)); }

  Status skip_past(std::string_view terminator, const char* what) {
    const auto end = s_.find(terminator, pos_);
    if (end == std::string_view::npos) return fail(what);
    pos_ = end + terminator.size();
    return success();
  }

  // Bytes from 0x80 up count as name characters, so UTF-8 names pass through whole without being
  // decoded. The cast matters because std::isalnum is undefined for negative char values.
  static bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80;
  }

  // May return an empty view; start_tag() rejects that for tags and attributes alike.
  std::string_view read_name() {
    const std::size_t begin = pos_;
    while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
    return s_.substr(begin, pos_ - begin);
  }

  void skip_spaces() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }

  // Drops a namespace prefix, so "svg:rect" is handled as "rect"; the URI bound to the prefix is
  // not looked at.
  static std::string_view local_name(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
  }

  Status markup() {
    const std::string_view rest = s_.substr(pos_);
    // Comments and CDATA sections also begin with "<!", so they must be tested before the general
    // declaration, which would end at the first '>' inside them.
    if (rest.substr(0, 4) == "<!--") return skip_past("-->", "unterminated comment");
    if (rest.substr(0, 9) == "<![CDATA[") return skip_past("]]>", "unterminated CDATA section");
    if (rest.substr(0, 2) == "<?") return skip_past("?>", "unterminated processing instruction");
    if (rest.substr(0, 2) == "<!") return skip_declaration();
    if (rest.substr(0, 2) == "</") return end_tag();
    return start_tag();
  }

  // <!DOCTYPE ...>, possibly with an internal subset in brackets (its entities are never expanded).
  Status skip_declaration() {
    // A '>' ends the declaration only outside brackets. In <!DOCTYPE svg [<!ENTITY a "b">]> the
    // first '>' is met at depth 1 and skipped, and the second, at depth 0, ends it.
    int brackets = 0;
    for (std::size_t i = pos_ + 2; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '[') ++brackets;
      if (c == ']') --brackets;
      if (c == '>' && brackets <= 0) {
        pos_ = i + 1;
        return success();
      }
    }
    return fail("unterminated declaration");
  }

  Status end_tag() {
    pos_ += 2;
    const std::string_view name = read_name();
    skip_spaces();
    if (pos_ >= s_.size() || s_[pos_] != '>') return fail("malformed end tag");
    ++pos_;
    // Elements must close in strict reverse order of opening. The empty-stack test comes first
    // because back() needs an element.
    if (stack_.empty() || stack_.back().name != name) {
      return fail(format("unexpected end tag </{}>", std::string(name)));
    }
    stack_.pop_back();
    return success();
  }

  Status start_tag() {
    ++pos_;
    const std::string_view name = read_name();
    if (name.empty()) return fail("malformed tag");
    attributes_.clear();
    bool self_closing = false;
    for (;;) {
      // Remembers where the last token ended: if no space was skipped and the tag does not end
      // here, two attributes touch, as in a="1"b="2", which is refused.
      const std::size_t before = pos_;
      skip_spaces();
      if (pos_ >= s_.size()) return fail("unterminated tag");
      const char c = s_[pos_];
      if (c == '>') {
        ++pos_;
        break;
      }
      if (c == '/') {
        if (pos_ + 1 >= s_.size() || s_[pos_ + 1] != '>') return fail("malformed tag");
        pos_ += 2;
        self_closing = true;
        break;
      }
      if (pos_ == before) return fail("missing space between attributes");
      const std::string_view attr = read_name();
      if (attr.empty()) return fail("malformed attribute");
      skip_spaces();
      if (pos_ >= s_.size() || s_[pos_] != '=') return fail("attribute without value");
      ++pos_;
      skip_spaces();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return fail("unquoted attribute value");
      const char quote = s_[pos_++];
      const auto end = s_.find(quote, pos_);
      if (end == std::string_view::npos) return fail("unterminated attribute value");
      // Both parts are views into the input, and the value is stored as written, with no entity
      // references decoded.
      attributes_.push_back({attr, s_.substr(pos_, end - pos_)});
      pos_ = end + 1;
    }
    if (++elements_ > kMaxElements) return Error("too many elements");
    // Checked before the push, so an element inside 64 open ones fails even when it is
    // self-closing.
    if (stack_.size() >= kMaxDepth) return fail("elements nested too deeply");
    if (root_closed()) return fail("content after the root element");

    // Must run before the push, while the top of the stack is still the parent whose style is
    // inherited.
    KAVREL_TRY_ASSIGN(auto style, element(local_name(name)));
    if (!self_closing) stack_.push_back({name, style});
    // Only a self-closing root leaves the stack empty at this point.
    if (stack_.empty()) root_done_ = true;
    return success();
  }

  // The root ends in one of two ways: self-closing, which sets root_done_, or by its end tag,
  // which empties the stack after root_seen_ was set.
  bool root_closed() const { return root_done_ || (root_seen_ && stack_.empty()); }

  // Handles one start tag; returns the style its children inherit.
  Result<Style> element(std::string_view name) {
    const Properties props(attributes_);
    if (!root_seen_) {
      if (name != "svg") return fail("the root element is not <svg>");
      root_seen_ = true;
      KAVREL_TRY(view_box(props));
      return derive_style(Style{}, props);
    }
    // The stack cannot be empty here: start_tag() has already refused elements that follow a
    // closed root.
    const Style& parent = stack_.back().style;
    // Skipping spreads to all descendants, whose properties are then not even parsed, so odd
    // values inside <defs> cannot fail the document.
    if (parent.skip) return parent;
    static constexpr std::string_view kShapes[] = {"path", "rect", "circle", "ellipse", "polygon", "polyline"};
    const bool shape = std::find(std::begin(kShapes), std::end(kShapes), name) != std::end(kShapes);
    const bool group = name == "g" || name == "a";  // a link draws its content like a group
    if (!group && !shape) {
      Style skipped = parent;  // <defs>, <title>, <linearGradient>, nested <svg>, text...: not drawn
      skipped.skip = true;
      return skipped;
    }
    auto style = derive_style(parent, props);
    if (!style || !shape) return style;
    KAVREL_TRY(add_shape(name, props, *style));
    return style;
  }

  // A viewBox takes precedence over width and height. Without one, the origin stays at (0, 0) and
  // both lengths must be present and positive, so the view always has an area.
  Status view_box(const Properties& props) {
    if (auto vb = props.attribute("viewBox")) {
      auto list = parse_number_list(*vb, "viewBox");
      if (!list || list->size() != 4 || (*list)[2] <= 0 || (*list)[3] <= 0) {
        return Error(format("invalid viewBox \"{}\"", std::string(trim_space(*vb))));
      }
      doc_.view_x = (*list)[0];
      doc_.view_y = (*list)[1];
      doc_.view_width = (*list)[2];
      doc_.view_height = (*list)[3];
      return success();
    }
    const auto w = props.attribute("width"), h = props.attribute("height");
    if (!w || !h) return Error("the <svg> element has neither a viewBox nor a width and height");
    KAVREL_TRY_ASSIGN(auto wv, parse_length(*w, "width"));
    KAVREL_TRY_ASSIGN(auto hv, parse_length(*h, "height"));
    if (wv <= 0 || hv <= 0) return Error("the <svg> element has an empty size");
    doc_.view_width = wv;
    doc_.view_height = hv;
    return success();
  }

  // Builds the geometry before looking at the fill, so an invisible shape still uses up segment
  // budget and its malformed data still fails the document.
  Status add_shape(std::string_view name, const Properties& props, const Style& style) {
    PathBuilder path(style.ctm, segment_budget_);
    Status built;
    if (name == "path") {
      if (auto d = props.attribute("d")) built = parse_path_data(*d, path);
    } else if (name == "rect") {
      built = build_rect(props, path);
    } else if (name == "circle" || name == "ellipse") {
      built = build_ellipse(props, path, name == "circle");
    } else {
      built = build_polygon(props, path, name == "polygon");
    }
    if (!built) return Error(format("<{}>: {}", std::string(name), built.error().text()));
    // Has to be asked before the subpaths are used: once the budget ran out the builder dropped
    // segments, and the outline would be incomplete.
    if (path.overflow()) return Error("too many path segments");
    auto subpaths = path.finish();
    if (!subpaths) return Error(format("<{}>: {}", std::string(name), subpaths.error().text()));
    if (!style.fill || subpaths->empty()) return success();
    // Multiplies the fill's own alpha by both opacities. A fill alpha of 128 with fill opacity 0.5
    // and opacity 1 gives about 0.251, stored as 64.
    const double alpha = static_cast<double>(*style.fill >> 24) / 255 * style.fill_opacity * style.opacity;
    const auto a = static_cast<std::uint32_t>(std::lround(std::clamp(alpha, 0.0, 1.0) * 255));
    // Tested after rounding, so a shape too faint for one step of alpha is left out as well.
    if (a == 0) return success();
    SvgShape out;
    out.subpaths = std::move(*subpaths);
    out.fill_argb = (a << 24) | (*style.fill & 0xFFFFFFu);
    out.fill_even_odd = style.even_odd;
    doc_.shapes.push_back(std::move(out));
    return success();
  }

  // Viewed, not copied: the open names and the attributes point into it, so the text must outlive
  // the reader.
  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<Open> stack_;
  std::vector<Attribute> attributes_;
  bool root_seen_ = false;
  bool root_done_ = false;
  std::size_t elements_ = 0;
  // Passed by reference to each shape's PathBuilder, which counts it down.
  std::size_t segment_budget_ = kMaxSegments;
  SvgDocument doc_;
};

}  // namespace
}  // namespace svg_detail

// The document holds only numbers and vectors of its own, so the caller may release the text
// afterwards.
Result<SvgDocument> parse_svg(std::string_view text) { return svg_detail::SvgReader(text).read(); }

}  // namespace kavrel
