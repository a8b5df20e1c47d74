/*
 * Feeds SVG text to parse_svg and checks the flat list of shapes that comes back: outlines as
 * cubic segments in view coordinates, each with a resolved fill colour. Most tests are tables,
 * with snippets wrapped by doc_with() or parse_path() and geometry compared either as the string
 * from describe() or point by point with expect_point(). Malformed input must give an error
 * containing a given phrase, while valid markup that paints nothing must give a document without
 * shapes. The last test parses the artwork files from the source tree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ui/svg/svg_document.h"

namespace kavrel {
namespace {

// Rounds to four significant digits so that outlines can be compared as text. Values below 5e-5
// become plain 0 first; otherwise the rounding residue of an arc or rotation would print as
// something like 6.1e-17 or -0.
std::string num(double v) {
  if (std::fabs(v) < 5e-5) v = 0;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.4g", v);
  return buffer;
}

// "M x y x y ... Z | M ..." with every segment's end point: the shape of the geometry at a glance.
std::string describe(const SvgShape& shape) {
  std::string out;
  for (const SvgSubpath& s : shape.subpaths) {
    if (!out.empty()) out += " | ";
    out += "M" + num(s.start.x) + " " + num(s.start.y);
    // c[2] is the segment's end point, c[0] and c[1] its two handles. The handles are left out, so
    // a line and a curve with the same end look alike here; CurvesBecomeExactCubics checks the
    // handles.
    for (const auto& c : s.cubics) out += " " + num(c[2].x) + " " + num(c[2].y);
    if (s.closed) out += " Z";
  }
  return out;
}

std::string doc_with(const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\">" + body + "</svg>";
}

// The data is pasted into a double-quoted attribute without escaping, so it must not contain a
// double quote, & or <.
Result<SvgDocument> parse_path(const std::string& d) { return parse_svg(doc_with("<path d=\"" + d + "\"/>")); }

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which the parser then rejects for having no <svg> element.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct PathCase {
  const char* d;
  const char* expected;
};

// Every relative pair counts from the end of the segment before it: "m1 2l3 4 5 6" goes from (1,2)
// to (4,6) and on to (9,12). Arc flags are single digits, so "0010" in the packed arc reads as
// flag 0, flag 0 and x = 10.
TEST(SvgPathTest, CommandsGiveTheirEndPoints) {
  const PathCase cases[] = {
      {"M1 2L3 4", "M1 2 3 4"},
      {"m1 2l3 4 5 6", "M1 2 4 6 9 12"},                    // relative, implicit repeat
      {"M0 0 10 0 10 10z", "M0 0 10 0 10 10 Z"},              // numbers after M are linetos
      {"m1 1 2 2", "M1 1 3 3"},                               // ... relative after m
      {"M0 0H5V5h-2v-1", "M0 0 5 0 5 5 3 5 3 4"},
      {"M1.5.5L-1-2", "M1.5 0.5 -1 -2"},                      // packed numbers
      {"M1e1 2E-1l.5e1,0", "M10 0.2 15 0.2"},                 // exponents
      {" M 1,2 , 3,4 ", "M1 2 3 4"},                          // spaces and one comma
      {"M0 0L1 1ZL2 2", "M0 0 1 1 Z | M0 0 2 2"},             // drawing on after Z starts at the start
      {"M1 1L2 1Zm5 5l1 0", "M1 1 2 1 Z | M6 6 7 6"},         // m after Z is relative to the start
      {"M0 0C0 10 10 10 10 0S20 -10 20 0", "M0 0 10 0 20 0"},
      {"M1 1c1 1 2 2 3 3s1 1 2 2", "M1 1 4 4 6 6"},
      {"M0 0Q5 10 10 0T20 0", "M0 0 10 0 20 0"},
      {"M0 0q5 10 10 0t10 0", "M0 0 10 0 20 0"},
      {"M0 0A5 5 0 0 1 10 0", "M0 0 5 -5 10 0"},              // half turn: two quarter cubics
      {"M0 0a5 5 0 0010 0", "M0 0 5 5 10 0"},                 // packed flags, other sweep
      {"M0 0A1 1 0 0 1 10 0", "M0 0 5 -5 10 0"},              // radii too small are scaled up
      {"M0 0A5 5 0 1 0 5 5", "M0 0 -5 5 0 10 5 5"},           // large arc: three quarters
      {"M0 0A0 5 0 0 1 10 0", "M0 0 10 0"},                   // zero radius: a line
      {"M0 0A5 5 0 0 1 0 0L1 0", "M0 0 1 0"},                 // same end point: nothing
      {"M0 0a5 5 90 0 1 10 0", "M0 0 5 -5 10 0"},             // rotation of a circle changes nothing
      {"M5 5M1 1L2 2", "M1 1 2 2"},                           // a lone moveto draws nothing
      {"", ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.d);
    auto doc = parse_path(c.d);
    ASSERT_TRUE(doc) << doc.error().text();
    // An empty expectation means that parsing succeeds but yields no shape at all, not a shape
    // without subpaths.
    if (*c.expected == '\0') {
      EXPECT_TRUE(doc->shapes.empty());
      continue;
    }
    ASSERT_EQ(doc->shapes.size(), 1u);
    EXPECT_EQ(describe(doc->shapes[0]), c.expected);
  }
}

// The tolerance lets the expected values be written with three or four decimals.
void expect_point(SvgPoint p, double x, double y) {
  EXPECT_NEAR(p.x, x, 1e-3);
  EXPECT_NEAR(p.y, y, 1e-3);
}

TEST(SvgPathTest, CurvesBecomeExactCubics) {
  // Quadratic to cubic, then the smooth quadratic reflects the previous control point (9,-6).
  auto q = parse_path("M0 0Q3 6 6 0T12 0");
  ASSERT_TRUE(q);
  const auto& qc = q->shapes[0].subpaths[0].cubics;
  ASSERT_EQ(qc.size(), 2u);
  // Each cubic handle lies two thirds of the way from an end point to the quadratic control point.
  // From (0,0) towards (3,6) that is (2,4), and from (6,0) it is (4,4).
  expect_point(qc[0][0], 2, 4);
  expect_point(qc[0][1], 4, 4);
  // The same rule with the reflected control (9,-6), between (6,0) and (12,0).
  expect_point(qc[1][0], 8, -4);
  expect_point(qc[1][1], 10, -4);

  // S reflects the last C control about the current point; with no C before, it uses the point.
  auto s = parse_path("M0 0C1 2 3 4 5 5S9 6 10 0M20 0S23 4 25 5");
  ASSERT_TRUE(s);
  const auto& sp = s->shapes[0].subpaths;
  ASSERT_EQ(sp.size(), 2u);
  // The second control (3,4) mirrored about (5,5) gives (7,6). The new subpath must not reuse a
  // control from the first one, so its first handle is its own start, (20,0).
  expect_point(sp[0].cubics[1][0], 7, 6);
  expect_point(sp[1].cubics[0][0], 20, 0);

  // A quarter circle: the usual 0.5523 handle length.
  auto a = parse_path("M10 0A10 10 0 0 1 0 10");
  ASSERT_TRUE(a);
  const auto& ac = a->shapes[0].subpaths[0].cubics;
  ASSERT_EQ(ac.size(), 1u);
  // The handles follow the tangents at both ends: 10 × 0.55228 down from (10,0), and the same
  // length to the right from (0,10).
  expect_point(ac[0][0], 10, 5.5228);
  expect_point(ac[0][1], 5.5228, 10);
  expect_point(ac[0][2], 0, 10);
}

struct TransformCase {
  const char* transform;
  double x, y;  // where the point (1, 2) lands
};

// The rightmost entry of a list is applied first: "translate(10,0) scale(2)" takes (1,2) to (2,4)
// and then (12,4), while the reverse order gives (11,2) and then (22,4). A rotation with a centre
// moves that centre to the origin and back: (1,2) becomes (-9,-8), turns to (8,-9) and lands at
// (18,1).
TEST(SvgTransformTest, ListsComposeRightToLeft) {
  const TransformCase cases[] = {
      {"translate(10)", 11, 2},
      {"translate(10 20)", 11, 22},
      {"scale(2)", 2, 4},
      {"scale(2,3)", 2, 6},
      {"rotate(90)", -2, 1},
      {"rotate(90 10 10)", 18, 1},
      {"skewX(45)", 3, 2},
      {"skewY(45)", 1, 3},
      {"matrix(1 2 3 4 5 6)", 12, 16},
      {"translate(10,0) scale(2)", 12, 4},
      {"scale(2) translate(10,0)", 22, 4},
      {"translate(1),scale(2)", 3, 4},
      {" rotate( -90 ) ", 2, -1},
  };
  for (const TransformCase& c : cases) {
    SCOPED_TRACE(c.transform);
    auto doc = parse_svg(doc_with(std::string("<path transform=\"") + c.transform + "\" d=\"M1 2L3 4\"/>"));
    ASSERT_TRUE(doc) << doc.error().text();
    // The path starts at (1,2), so its start point alone shows where the transform sends that
    // point.
    expect_point(doc->shapes[0].subpaths[0].start, c.x, c.y);
  }
  // Groups apply outside the element's own transform.
  auto nested = parse_svg(doc_with(
      "<g transform=\"translate(100)\"><g transform=\"rotate(90)\">"
      "<path transform=\"scale(2)\" d=\"M1 2L3 4\"/></g></g>"));
  ASSERT_TRUE(nested);
  // Innermost first: the scale gives (2,4), the rotation (-4,2) and the outer translation (96,2).
  expect_point(nested->shapes[0].subpaths[0].start, 96, 2);
}

struct PaintCase {
  const char* body;
  std::uint32_t argb;  // 0: nothing is drawn
};

// Opacity ends up in the alpha byte. Group opacities multiply with the element's own: three times
// 0.5 is 0.125, and 0.125 × 255 rounds to 32, or 0x20. A fill-opacity on a group is inherited
// instead, and a style attribute wins over the plain attribute. A url() paint draws nothing unless
// a fallback colour follows it.
TEST(SvgPaintTest, ColoursAndOpacity) {
  const PaintCase cases[] = {
      {"<path d=\"M0 0L1 1\"/>", 0xFF000000},
      {"<path fill=\"#fff\" d=\"M0 0L1 1\"/>", 0xFFFFFFFF},
      {"<path fill=\"#1a2B3c\" d=\"M0 0L1 1\"/>", 0xFF1A2B3C},
      {"<path fill=\"White\" d=\"M0 0L1 1\"/>", 0xFFFFFFFF},
      {"<path fill=\"rgb(255, 0, 128)\" d=\"M0 0L1 1\"/>", 0xFFFF0080},
      {"<path fill=\"rgb(100%,0%,50%)\" d=\"M0 0L1 1\"/>", 0xFFFF0080},
      {"<path fill=\"none\" d=\"M0 0L1 1\"/>", 0},
      {"<path fill=\"url(#g)\" d=\"M0 0L1 1\"/>", 0},
      {"<path fill=\"url(#g) #0f0\" d=\"M0 0L1 1\"/>", 0xFF00FF00},
      {"<path fill=\"#fff\" fill-opacity=\"0.5\" d=\"M0 0L1 1\"/>", 0x80FFFFFF},
      {"<path fill=\"#fff\" opacity=\"0\" d=\"M0 0L1 1\"/>", 0},
      {"<g fill=\"#f00\"><path d=\"M0 0L1 1\"/></g>", 0xFFFF0000},
      {"<g fill=\"#f00\"><path fill=\"inherit\" d=\"M0 0L1 1\"/></g>", 0xFFFF0000},
      {"<g opacity=\"0.5\"><g opacity=\"0.5\"><path fill=\"#fff\" fill-opacity=\"0.5\" d=\"M0 0L1 1\"/></g></g>",
       0x20FFFFFF},
      {"<g fill-opacity=\"0.5\"><path fill=\"#fff\" d=\"M0 0L1 1\"/></g>", 0x80FFFFFF},
      {"<path fill=\"#f00\" style=\"fill: #00f; fill-opacity:.5\" d=\"M0 0L1 1\"/>", 0x800000FF},
  };
  for (const PaintCase& c : cases) {
    SCOPED_TRACE(c.body);
    auto doc = parse_svg(doc_with(c.body));
    ASSERT_TRUE(doc) << doc.error().text();
    // A fully transparent or absent fill must leave no shape behind, not one with zero alpha.
    if (c.argb == 0) {
      EXPECT_TRUE(doc->shapes.empty());
    } else {
      ASSERT_EQ(doc->shapes.size(), 1u);
      EXPECT_EQ(doc->shapes[0].fill_argb, c.argb);
    }
  }
  auto rule = parse_svg(doc_with("<g fill-rule=\"evenodd\"><path d=\"M0 0L1 1\"/>"
                                 "<path fill-rule=\"nonzero\" d=\"M0 0L1 1\"/></g>"));
  ASSERT_TRUE(rule);
  // The first path inherits the rule from its group; the second overrides it.
  EXPECT_TRUE(rule->shapes[0].fill_even_odd);
  EXPECT_FALSE(rule->shapes[1].fill_even_odd);
}

// With rx = 20 on a 30 by 10 rect, ry also starts at 20, and the two are clamped to 15 and 5. The
// straight sides shrink to nothing but stay as segments, which is why points repeat in the
// expected text. A circle starts at its rightmost point and takes four quarter arcs. A polygon is
// closed, a polyline is not.
TEST(SvgShapeTest, RectsCirclesAndPolygons) {
  struct Case {
    const char* body;
    const char* expected;
  } cases[] = {
      {"<rect x=\"1\" y=\"2\" width=\"3\" height=\"4\"/>", "M1 2 4 2 4 6 1 6 Z"},
      // rx alone serves for ry; each corner is one quarter arc between the straight sides.
      {"<rect width=\"30\" height=\"30\" rx=\"4\"/>", "M4 0 26 0 30 4 30 26 26 30 4 30 0 26 0 4 4 0 Z"},
      // Radii are clamped to half the sides.
      {"<rect width=\"30\" height=\"10\" rx=\"20\"/>", "M15 0 15 0 30 5 30 5 15 10 15 10 0 5 0 5 15 0 Z"},
      {"<rect width=\"0\" height=\"10\"/>", ""},
      {"<circle cx=\"5\" cy=\"5\" r=\"2\"/>", "M7 5 5 7 3 5 5 3 7 5 Z"},
      {"<ellipse cx=\"0\" cy=\"0\" rx=\"4\" ry=\"2\"/>", "M4 0 0 2 -4 0 0 -2 4 0 Z"},
      {"<polygon points=\"0,0 4,0 4,4\"/>", "M0 0 4 0 4 4 Z"},
      {"<polyline points=\"0 0 4 0 4 4\"/>", "M0 0 4 0 4 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto doc = parse_svg(doc_with(c.body));
    ASSERT_TRUE(doc) << doc.error().text();
    // A zero-sized rect is valid and simply not drawn; a negative size is an error, covered in
    // MalformedInputIsAnError.
    if (*c.expected == '\0') {
      EXPECT_TRUE(doc->shapes.empty());
      continue;
    }
    ASSERT_EQ(doc->shapes.size(), 1u);
    EXPECT_EQ(describe(doc->shapes[0]), c.expected);
  }
}

TEST(SvgDocumentTest, ViewBoxSizeAndSkippedMarkup) {
  auto vb = parse_svg("<svg viewBox=\"-1,2 52.9111 15.5726\"/>");
  ASSERT_TRUE(vb) << vb.error().text();
  EXPECT_DOUBLE_EQ(vb->view_x, -1);
  EXPECT_DOUBLE_EQ(vb->view_y, 2);
  EXPECT_DOUBLE_EQ(vb->view_width, 52.9111);
  EXPECT_DOUBLE_EQ(vb->view_height, 15.5726);

  // Without a viewBox, the width and height set the view size. The px unit and single-quoted
  // values are accepted.
  auto sized = parse_svg("<svg width=\"30px\" height='20'></svg>");
  ASSERT_TRUE(sized) << sized.error().text();
  EXPECT_DOUBLE_EQ(sized->view_width, 30);
  EXPECT_DOUBLE_EQ(sized->view_height, 20);

  // Prolog, doctype with an internal subset, comments, text and elements that are not drawn.
  auto skipped = parse_svg(
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!DOCTYPE svg [ <!ENTITY a \"<b>\"> ]>\n<!-- <path/> -->\n"
      "<svg:svg xmlns:svg=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\">"
      "<title>Kavrel</title><defs><path d=\"M0 0L1 1\"/></defs>"
      "<linearGradient id=\"g\"><stop offset=\"0\"/></linearGradient>"
      "<svg viewBox=\"0 0 1 1\"><path d=\"M0 0L1 1\"/></svg><text>hi</text>"
      "<![CDATA[ <path d='M0 0L1 1'/> ]]>"
      "<svg:path d=\"M0 0L2 2\"/><a href=\"#\"><path d=\"M0 0L3 3\"/></a></svg:svg>\n");
  ASSERT_TRUE(skipped) << skipped.error().text();
  // Just two of the paths count: the one with the svg: prefix and the one inside the link. Those
  // in the comment, the defs, the nested svg and the CDATA section must leave no shape.
  ASSERT_EQ(skipped->shapes.size(), 2u);
  EXPECT_EQ(describe(skipped->shapes[0]), "M0 0 2 2");
  EXPECT_EQ(describe(skipped->shapes[1]), "M0 0 3 3");
}

TEST(SvgDocumentTest, MalformedInputIsAnError) {
  std::string deep = "<svg viewBox=\"0 0 1 1\">";
  // The groups are never closed, yet the expected fault is the depth, so the limit has to be
  // applied on the way down and not after the end of the text is reached.
  for (int i = 0; i < 70; ++i) deep += "<g>";
  struct Case {
    std::string text;
    // Searched for as a part of the error text, so a row can leave out the offset or the quoted
    // value where it does not matter.
    const char* fault;
  } cases[] = {
      {"", "no <svg> element"},
      {"<html/>", "the root element is not <svg>"},
      {"<svg viewBox=\"0 0 1 1\">", "unexpected end of document"},
      {"<svg viewBox=\"0 0 1 1\"><g></svg>", "unexpected end tag </svg>"},
      {"<svg/>", "neither a viewBox nor a width and height"},
      {"<svg viewBox=\"0 0 0 1\"/>", "invalid viewBox"},
      {"<svg width=\"100%\" height=\"1\"/>", "invalid width"},
      {"<svg viewBox=\"0 0 1 1\"/><svg viewBox=\"0 0 1 1\"/>", "content after the root element"},
      {"<svg viewBox=\"0 0 1 1\"><!-- x", "unterminated comment"},
      {"<svg viewBox=\"0 0 1 1\"><path d=M0/></svg>", "unquoted attribute value"},
      {"<svg viewBox=\"0 0 1 1\"><path d></svg>", "attribute without value"},
      {"<svg viewBox=\"0 0 1 1\"><path d=\"M0 0", "unterminated attribute value"},
      {deep, "elements nested too deeply"},
      {doc_with("<path d=\"L1 1\"/>"), "invalid path data at offset 0"},
      {doc_with("<path d=\"M1\"/>"), "invalid path data"},
      {doc_with("<path d=\"M0 0A1 1 0 2 1 5 5\"/>"), "invalid path data"},
      {doc_with("<path d=\"M0 0Z 1 1\"/>"), "invalid path data"},
      {doc_with("<path d=\"M0 0L1e999 0\"/>"), "invalid path data"},
      {doc_with("<path d=\"M0 0X1 1\"/>"), "invalid path data at offset 4"},
      {doc_with("<path fill=\"#12\" d=\"M0 0L1 1\"/>"), "invalid colour \"#12\""},
      {doc_with("<path fill=\"rgb(1,2)\" d=\"M0 0L1 1\"/>"), "invalid colour"},
      {doc_with("<path fill-opacity=\"half\" d=\"M0 0L1 1\"/>"), "invalid opacity"},
      {doc_with("<path fill-rule=\"odd\" d=\"M0 0L1 1\"/>"), "invalid fill-rule"},
      {doc_with("<path transform=\"rotate(1 2)\" d=\"M0 0L1 1\"/>"), "invalid transform \"rotate(1 2)\""},
      {doc_with("<path transform=\"spin(1)\" d=\"M0 0L1 1\"/>"), "invalid transform"},
      {doc_with("<path transform=\"scale(1e300) scale(1e300)\" d=\"M0 0L1 1\"/>"), "coordinates out of range"},
      {doc_with("<rect width=\"-1\" height=\"1\"/>"), "negative width"},
      {doc_with("<rect width=\"1em\" height=\"1\"/>"), "invalid width"},
      {doc_with("<circle r=\"-2\"/>"), "negative r"},
      {doc_with("<polygon points=\"0 0 1\"/>"), "odd number of coordinates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse_svg(c.text);
    ASSERT_FALSE(doc);
    // The rows cover the less obvious limits too: an arc flag must be 0 or 1, rotate takes one or
    // three numbers but not two, and two scales of 1e300 overflow a double once multiplied.
    EXPECT_NE(doc.error().text().find(c.fault), std::string::npos) << doc.error().text();
  }
}

TEST(SvgDocumentTest, SegmentCountIsBounded) {
  std::string d = "M0 0";
  // The arcs go back and forth between (0,0) and (0,0.5), because an arc that ends where it starts
  // would be dropped and add nothing. Each one is the long way round a unit circle, about 331
  // degrees, and so needs several cubics; the 600,000 arcs make far more segments than the text
  // has commands.
  for (int i = 0; i < 300000; ++i) d += "A1 1 0 1 1 0 0.5A1 1 0 1 1 0 0";
  auto doc = parse_path(d);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().text().find("too many path segments"), std::string::npos);
}

// Reads the files from the source tree through KAVREL_SOURCE_DIR, which the build has to define. A
// changed drawing must keep the sizes, shape counts and colours below, or this test has to change
// with it.
TEST(SvgAssetsTest, EmbeddedArtworkParses) {
  const std::string dir = std::string(KAVREL_SOURCE_DIR) + "/src/ui/assets/";
  auto wordmark = parse_svg(read_text(dir + "wordmark.svg"));
  ASSERT_TRUE(wordmark) << wordmark.error().text();
  EXPECT_DOUBLE_EQ(wordmark->view_width, 52.9111);
  EXPECT_DOUBLE_EQ(wordmark->view_height, 15.5726);
  ASSERT_EQ(wordmark->shapes.size(), 6u);  // K A V R E L
  for (const SvgShape& s : wordmark->shapes) EXPECT_EQ(s.fill_argb, 0xFFFFFFFFu);

  auto minimize = parse_svg(read_text(dir + "icon_minimize.svg"));
  ASSERT_TRUE(minimize) << minimize.error().text();
  ASSERT_EQ(minimize->shapes.size(), 1u);
  EXPECT_EQ(describe(minimize->shapes[0]), "M8 14.5 22 14.5 22 16.5 8 16.5 Z");

  // Each bar of the X: the middle of its short end lies at (8.64, 9.14) or (21.36, 9.14).
  auto close = parse_svg(read_text(dir + "icon_close.svg"));
  ASSERT_TRUE(close) << close.error().text();
  ASSERT_EQ(close->shapes.size(), 2u);
  const SvgSubpath& bar = close->shapes[0].subpaths[0];
  // cubics[2][2] is the end of the third side and so the fourth corner. Halfway between it and the
  // start is the middle of the short end, which does not depend on the thickness of the bar.
  const SvgPoint corner0 = bar.start, corner3 = bar.cubics[2][2];
  expect_point({(corner0.x + corner3.x) / 2, (corner0.y + corner3.y) / 2}, 8.636, 9.136);
  const SvgSubpath& other = close->shapes[1].subpaths[0];
  expect_point({(other.start.x + other.cubics[2][2].x) / 2, (other.start.y + other.cubics[2][2].y) / 2},
               8.636, 21.864);

  for (const char* name : {"icon_minimize_hover.svg", "icon_close_hover.svg"}) {
    SCOPED_TRACE(name);
    auto hover = parse_svg(read_text(dir + name));
    ASSERT_TRUE(hover) << hover.error().text();
    // The rounded backdrop must be the first shape, with at least one more for the icon itself;
    // only the backdrop is checked in detail.
    ASSERT_GE(hover->shapes.size(), 2u);
    EXPECT_EQ(hover->shapes[0].fill_argb, 0x1AFFFFFFu);  // white at 10 %
    // The same outline as the 30 by 30 rect with rx = 4 in RectsCirclesAndPolygons.
    EXPECT_EQ(describe(hover->shapes[0]), "M4 0 26 0 30 4 30 26 26 30 4 30 0 26 0 4 4 0 Z");
  }
}

}  // namespace
}  // namespace kavrel
