/*
 * Loads pictures, draws them through GDI+ into bitmaps in memory and checks sizes, single pixels
 * and error texts. The pictures come from the program's resources, directly or through a preload
 * on its own thread, and from files in the source tree or a scratch directory. GDI+ is started
 * once for the whole suite, and the objects drawn with it are locals of the tests, gone before it
 * shuts down. One canvas reads its pixels back through GDI+; the other exposes its memory, so a
 * direct copy can be compared with a GDI+ drawing bit by bit.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/system_error.h"
#include "platform/wide.h"
#include "ui/assets/asset_ids.h"
#include "ui/picture_preload_win32.h"
#include "ui/picture_win32.h"
#include "ui/svg/svg_render_win32.h"

namespace kavrel {
namespace {

class PictureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Gdiplus::GdiplusStartupInput input;
    ASSERT_EQ(Gdiplus::GdiplusStartup(&token_, &input, nullptr), Gdiplus::Ok);
  }
  static void TearDownTestSuite() { Gdiplus::GdiplusShutdown(token_); }
  // Static because the suite's set-up and tear-down are static; shutdown needs the very token that
  // startup filled in.
  static ULONG_PTR token_;
};
ULONG_PTR PictureTest::token_ = 0;

// A transparent ARGB canvas; pixels read back unpremultiplied.
class Canvas {
 public:
  // Clearing to zero alpha lets a test tell pixels nothing was drawn on: they read back with alpha
  // 0.
  Canvas(int w, int h) : bitmap_(w, h, PixelFormat32bppARGB), graphics_(&bitmap_) {
    graphics_.Clear(Gdiplus::Color(0, 0, 0, 0));
  }
  Gdiplus::Graphics& graphics() { return graphics_; }
  // GDI+ may still hold drawing back, so it is flushed and waited for before the pixel is read.
  Gdiplus::Color at(int x, int y) {
    graphics_.Flush(Gdiplus::FlushIntentionSync);
    Gdiplus::Color c;
    bitmap_.GetPixel(x, y, &c);
    return c;
  }

 private:
  // The bitmap must stay declared before the graphics: it is then built first and destroyed last,
  // and the graphics never refers to a dead bitmap.
  Gdiplus::Bitmap bitmap_;
  Gdiplus::Graphics graphics_;
};

// The limits leave room for antialiasing: a pixel that a white shape covers only partly keeps its
// colour and loses alpha, and 200 of 255 accepts about 78 % coverage.
bool is_white(Gdiplus::Color c) {
  return c.GetA() >= 200 && c.GetR() >= 230 && c.GetG() >= 230 && c.GetB() >= 230;
}

// The source tree as Wine sees it: the root of the Unix file system is drive Z:.
std::wstring source_path(const std::string& relative) {
  std::wstring path = L"Z:" + utf8_to_wide(std::string(KAVREL_SOURCE_DIR) + "/" + relative);
  // With a source directory of /w, src/a.svg becomes Z:\w\src\a.svg.
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

// A file that cannot be opened yields an empty string, not an error, so a caller that needs the
// content checks for that. Binary mode keeps line ends as they are.
std::string read_bytes(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scratch directory removed with its files at the end of the test.
class TempDir {
 public:
  TempDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    // The process id keeps test programs running side by side out of each other's files.
    path_ = std::wstring(base) + L"kavrel-picture-test-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TempDir() {
    // RemoveDirectoryW removes only an empty directory, so the files go first; a file not made
    // through write() would keep the directory alive.
    for (const std::wstring& f : files_) DeleteFileW(f.c_str());
    RemoveDirectoryW(path_.c_str());
  }
  std::u16string write(const std::wstring& name, const std::string& bytes) {
    const std::wstring file = path_ + L"\\" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before its path is returned.
    std::ofstream(file.c_str(), std::ios::binary) << bytes;
    files_.push_back(file);
    return from_wide(file);
  }
  // Only builds the name and creates nothing, which suits a test that needs an absent file.
  std::u16string path(const std::wstring& name) const { return from_wide(path_ + L"\\" + name); }

 private:
  std::wstring path_;
  std::vector<std::wstring> files_;
};

TEST_F(PictureTest, EveryEmbeddedAssetLoadsWithItsSize) {
  struct Case {
    int id;
    double width, height;
  } cases[] = {
      {IDR_BACKGROUND_JPEG, 2032, 1348},     {IDR_BRAND_PNG, 100, 56},
      {IDR_WORDMARK_SVG, 52.9111, 15.5726},  {IDR_ICON_MINIMIZE_SVG, 30, 30},
      {IDR_ICON_MINIMIZE_HOVER_SVG, 30, 30}, {IDR_ICON_CLOSE_SVG, 30, 30},
      {IDR_ICON_CLOSE_HOVER_SVG, 30, 30},
  };
  // Raster pictures report whole pixels, while an SVG may report fractions: the wordmark's 52.9111
  // must not be rounded to 53.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto picture = load_asset_picture(c.id);
    ASSERT_TRUE(picture) << picture.error().text();
    EXPECT_DOUBLE_EQ((*picture)->natural_width(), c.width);
    EXPECT_DOUBLE_EQ((*picture)->natural_height(), c.height);
  }
  auto missing = load_asset_picture(999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "找不到内嵌图片资源：999");

  // The window icon: one 64 x 64 image in the first icon group.
  HICON icon = static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_LAUNCHER), IMAGE_ICON, 64, 64, 0));
  ASSERT_NE(icon, nullptr);
  // Loaded without LR_SHARED, the icon belongs to the caller, who must destroy it.
  DestroyIcon(icon);
}

TEST_F(PictureTest, RasterAssetsDrawTheirPixels) {
  auto brand = load_asset_picture(IDR_BRAND_PNG);
  ASSERT_TRUE(brand) << brand.error().text();
  // The canvas has the picture's natural size, so the coordinates below are also those of the
  // picture's own pixels.
  Canvas canvas(100, 56);
  (*brand)->draw(canvas.graphics(), Gdiplus::RectF(0, 0, 100, 56), 1.0f);
  const Gdiplus::Color crystal = canvas.at(45, 28), corner = canvas.at(0, 55);
  EXPECT_EQ(crystal.GetA(), 255);
  EXPECT_GT(crystal.GetR(), 200);  // orange
  EXPECT_LT(crystal.GetB(), 100);
  EXPECT_EQ(corner.GetA(), 0);  // the mark keeps its transparency

  Canvas faded(100, 56);
  (*brand)->draw(faded.graphics(), Gdiplus::RectF(0, 0, 100, 56), 0.5f);
  // Half of 255 is 127.5; the tolerance of 3 covers rounding in the blend.
  EXPECT_NEAR(faded.at(45, 28).GetA(), 128, 3);

  auto background = load_asset_picture(IDR_BACKGROUND_JPEG);
  ASSERT_TRUE(background) << background.error().text();
  // The proportions differ from the picture's on purpose of the check: kept at 2032:1348, a
  // picture 72 wide would be only about 48 high and leave transparent rows at a corner tested
  // below.
  Canvas window(72, 50);
  (*background)->draw(window.graphics(), Gdiplus::RectF(0, 0, 72, 50), 1.0f);
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{71, 49}, std::pair{36, 25}}) {
    EXPECT_EQ(window.at(x, y).GetA(), 255) << x << "," << y;  // stretched over the whole rectangle
  }
}

TEST_F(PictureTest, PreloadedAssetDrawsAsTheLoadedOne) {
  // Prepared on its thread at the size it is then drawn at, or at another size, or not at all.
  for (const int prepared : {72, 100, 0}) {
    SCOPED_TRACE(prepared);
    PicturePreload preload(IDR_BACKGROUND_JPEG);
    // A width of 72 gives a height of 50, exactly the size drawn below; 100 gives 69 after integer
    // division, a size that does not fit; 0 skips the call.
    if (prepared) preload.set_device_size(prepared, prepared * 50 / 72);
    auto taken = preload.take();
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_DOUBLE_EQ((*taken)->natural_width(), 2032);
    auto loaded = load_asset_picture(IDR_BACKGROUND_JPEG);
    ASSERT_TRUE(loaded) << loaded.error().text();
    Canvas from_preload(72, 50), from_load(72, 50);
    (*taken)->draw(from_preload.graphics(), Gdiplus::RectF(0, 0, 72, 50), 1.0f);
    (*loaded)->draw(from_load.graphics(), Gdiplus::RectF(0, 0, 72, 50), 1.0f);
    // GetValue packs alpha and the three colours into one number, so a difference of one step in
    // any channel counts.
    int different = 0;
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 72; ++x) different += from_preload.at(x, y).GetValue() != from_load.at(x, y).GetValue();
    EXPECT_EQ(different, 0);
    // The picture is handed over once; a second take fails instead of returning it again.
    auto again = preload.take();
    EXPECT_FALSE(again);
  }
  // A load that fails in the preload is reported by take(), with the same message as a direct
  // load.
  PicturePreload missing(999);
  auto none = missing.take();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "找不到内嵌图片资源：999");
  PicturePreload untaken(IDR_BACKGROUND_JPEG);  // ends by waiting for its thread
}

// Premultiplied pixels we hold, with a Graphics drawing on them.
struct PixelCanvas {
  // The bitmap does not copy the pixels but draws straight into the vector's memory, with rows of
  // w * 4 bytes and no padding. The opaque starting colour makes untouched pixels recognisable.
  PixelCanvas(int w, int h)
      : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, 0xFF304050u),
        bitmap(w, h, w * 4, PixelFormat32bppPARGB, reinterpret_cast<BYTE*>(pixels.data())), graphics(&bitmap) {}
  PixelSurface surface() { return {reinterpret_cast<std::uint8_t*>(pixels.data()), width, height, width * 4}; }
  int width, height;
  // Must be declared before the bitmap and never resized afterwards, since the bitmap and each
  // surface point into its storage.
  std::vector<std::uint32_t> pixels;
  Gdiplus::Bitmap bitmap;
  Gdiplus::Graphics graphics;
};

TEST_F(PictureTest, OpaquePictureCopiedIntoPixelsAsGdiPlusDrawsIt) {
  auto background = load_asset_picture(IDR_BACKGROUND_JPEG);
  auto brand = load_asset_picture(IDR_BRAND_PNG);
  ASSERT_TRUE(background && brand);
  // Even at scale 1.5 this stays inside the 120 x 90 canvas: it reaches from (6, 9) to (111, 84).
  const Gdiplus::RectF dest(4, 6, 70, 50);
  for (const float scale : {1.0f, 1.5f}) {
    SCOPED_TRACE(scale);
    PixelCanvas drawn(120, 90), copied(120, 90);
    for (PixelCanvas* c : {&drawn, &copied}) {
      // The scale is set before the clip because GDI+ transforms a clip path by the scale in force
      // when it is set; the other way round the clip would stay at its unscaled size.
      c->graphics.ScaleTransform(scale, scale);
      Gdiplus::GraphicsPath rounded;  // a clip with rounded corners, as the window's
      // Each arc is a quarter of an 8 x 8 circle, so the corner radius is 4. The boxes end at 66 +
      // 8 = 74 and 48 + 8 = 56, the right and bottom edges of dest.
      rounded.AddArc(4.0f, 6.0f, 8.0f, 8.0f, 180, 90);
      rounded.AddArc(66.0f, 6.0f, 8.0f, 8.0f, 270, 90);
      rounded.AddArc(66.0f, 48.0f, 8.0f, 8.0f, 0, 90);
      rounded.AddArc(4.0f, 48.0f, 8.0f, 8.0f, 90, 90);
      rounded.CloseFigure();
      c->graphics.SetClip(&rounded);
    }
    (*background)->draw(drawn.graphics, dest, 1.0f);
    EXPECT_TRUE((*background)->copy_into(copied.graphics, copied.surface(), dest, 1.0f));
    // The comparison reads the vector directly, not through GDI+, so drawing still pending has to
    // reach the memory first.
    drawn.graphics.Flush(Gdiplus::FlushIntentionSync);
    int different = 0;
    for (std::size_t i = 0; i < drawn.pixels.size(); ++i) different += drawn.pixels[i] != copied.pixels[i];
    EXPECT_EQ(different, 0);
    EXPECT_EQ(copied.pixels[0], 0xFF304050u);  // outside the clip: untouched

    // Not for pictures with transparency, nor below full opacity: those are GDI+'s to blend.
    const std::vector<std::uint32_t> before = copied.pixels;
    EXPECT_FALSE((*brand)->copy_into(copied.graphics, copied.surface(), dest, 1.0f));
    EXPECT_FALSE((*background)->copy_into(copied.graphics, copied.surface(), dest, 0.5f));
    // A refused copy must leave no partial result, so that the caller can draw the picture
    // normally over the same pixels.
    EXPECT_EQ(copied.pixels, before);
  }
}

TEST_F(PictureTest, CloseIconIsAWhiteXOnTransparent) {
  // Goes through parse_svg and draw_svg directly, without the asset loader, which the hovered icon
  // further down uses.
  auto text = read_bytes(source_path("src/ui/assets/icon_close.svg"));
  auto document = parse_svg(text);
  ASSERT_TRUE(document) << document.error().text();
  Canvas canvas(30, 30);
  draw_svg(canvas.graphics(), *document, Gdiplus::RectF(0, 0, 30, 30));
  for (const auto& [x, y] : {std::pair{15, 15}, std::pair{11, 11}, std::pair{18, 18}, std::pair{18, 12},
                             std::pair{11, 19}, std::pair{9, 9}, std::pair{20, 21}}) {
    EXPECT_TRUE(is_white(canvas.at(x, y))) << x << "," << y;
  }
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{29, 0}, std::pair{0, 29}, std::pair{29, 29},
                             std::pair{15, 8}, std::pair{8, 15}, std::pair{4, 4}}) {
    EXPECT_EQ(canvas.at(x, y).GetA(), 0) << x << "," << y;
  }

  // The viewBox maps onto any rectangle: twice the size, offset by (10, 10).
  Canvas big(80, 80);
  // The 30-unit icon is doubled and shifted by 10, so its centre at 15 lands at 10 + 2 * 15 = 40.
  // The pixel (15, 15) is in the icon's empty corner, and (5, 5) lies outside the rectangle.
  draw_svg(big.graphics(), *document, Gdiplus::RectF(10, 10, 60, 60));
  EXPECT_TRUE(is_white(big.at(40, 41)));
  EXPECT_EQ(big.at(15, 15).GetA(), 0);
  EXPECT_EQ(big.at(5, 5).GetA(), 0);

  // The hovered icon lays the X over a white square at 10 %.
  auto hover = load_asset_picture(IDR_ICON_CLOSE_HOVER_SVG);
  ASSERT_TRUE(hover) << hover.error().text();
  Canvas lit(30, 30);
  (*hover)->draw(lit.graphics(), Gdiplus::RectF(0, 0, 30, 30), 1.0f);
  // This pixel is beside the X, on the square alone: 10 % of 255 is about 26. Its colour reads
  // back unpremultiplied and so stays near full white despite the low alpha.
  EXPECT_NEAR(lit.at(2, 15).GetA(), 26, 3);
  EXPECT_GE(lit.at(2, 15).GetR(), 240);
  EXPECT_EQ(lit.at(0, 0).GetA(), 0);  // outside the rounded corner
  EXPECT_TRUE(is_white(lit.at(15, 15)));
}

TEST_F(PictureTest, PictureFilesLoadByContent) {
  TempDir dir;
  struct Case {
    const char* source;
    const wchar_t* name;  // names that do not match the content: the content decides
    double width, height;
  } cases[] = {
      {"src/ui/assets/background.jpg", L"background.png", 2032, 1348},
      {"src/ui/assets/brand.png", L"brand.dat", 100, 56},
      {"src/ui/assets/launcher.ico", L"launcher.ico", 64, 64},
      {"src/ui/assets/wordmark.svg", L"wordmark.jpg", 52.9111, 15.5726},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string bytes = read_bytes(source_path(c.source));
    // Tells a source file that could not be read from a loader that refused its content.
    ASSERT_FALSE(bytes.empty());
    auto picture = load_picture_file(dir.write(c.name, bytes));
    ASSERT_TRUE(picture) << picture.error().text();
    EXPECT_DOUBLE_EQ((*picture)->natural_width(), c.width);
    EXPECT_DOUBLE_EQ((*picture)->natural_height(), c.height);
  }
}

TEST_F(PictureTest, UnusablePictureFilesDescribeTheFault) {
  TempDir dir;
  auto missing = load_picture_file(dir.path(L"absent.jpg"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().find_os_code(), std::optional<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  // The text is the system's own message for the code, with no context added in front.
  EXPECT_EQ(missing.error().text(), os_error(ERROR_FILE_NOT_FOUND).text());

  // The half picture keeps 40 bytes: the 8-byte PNG signature, the 25-byte header chunk and the
  // start of the next chunk. It looks like a PNG but cannot be decoded, and gets the same text as
  // a file of no known format. The SVG is well-formed, but its path command lacks its numbers, so
  // the error names the element and the offset in the path data.
  struct Case {
    const wchar_t* name;
    std::string bytes;
    const char* text;
  } cases[] = {
      {L"notes.png", "This is a text file, not a picture.\r\n", "不支持的图片格式"},
      {L"empty.jpg", "", "不支持的图片格式"},
      {L"half.png", read_bytes(source_path("src/ui/assets/brand.png")).substr(0, 40), "不支持的图片格式"},
      {L"broken.svg", "<svg viewBox=\"0 0 1 1\"><path d=\"Q\"/></svg>",
       "无法解析 SVG 图片: <path>: invalid path data at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wide_to_utf8(c.name));
    auto picture = load_picture_file(dir.write(c.name, c.bytes));
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().text(), c.text);
  }
}

}  // namespace
}  // namespace kavrel
