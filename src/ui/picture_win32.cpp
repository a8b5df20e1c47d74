#include "ui/picture_win32.h"

#include <shlwapi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <cstdint>
#include <vector>

#include "platform/com.h"
#include "platform/file_system.h"
#include "platform/system_error.h"
#include "support/format.h"
#include "ui/area_scale.h"
#include "ui/svg/svg_render_win32.h"

namespace kavrel {
namespace {

// A picture file larger than this is no background anyone meant; reading it could exhaust the
// 32-bit address space.
constexpr std::uint64_t kMaxFileBytes = 64u << 20;
// Decoded pixels are copied into memory we own: keep that within reason for a 32-bit process.
constexpr std::uint64_t kMaxPixels = 32u << 20;
constexpr UINT kMaxSide = 16384;

const char* const kUnsupported = "不支持的图片格式";

class RasterPicture final : public Picture {
 public:
  // The bitmap draws from `pixels` (top-down rows of `stride` bytes in `format`: premultiplied
  // BGRA, or BGR for an opaque picture), which this object owns.
  RasterPicture(UINT width, UINT height, Gdiplus::PixelFormat format, INT stride, std::vector<BYTE> pixels)
      : width_(width), height_(height), bytes_per_pixel_(format == PixelFormat24bppRGB ? 3 : 4),
        stride_(stride), pixels_(std::move(pixels)),
        bitmap_(static_cast<INT>(width), static_cast<INT>(height), stride, format, pixels_.data()) {}

  void draw(Gdiplus::Graphics& graphics, const Gdiplus::RectF& dest, float opacity) const override {
    opacity = std::clamp(opacity, 0.0f, 1.0f);
    if (opacity == 0) return;
    if (draw_cached(graphics, dest, opacity)) return;
    draw_scaled(graphics, dest, opacity);
  }

  double natural_width() const override { return width_; }
  double natural_height() const override { return height_; }

  void prepare(int width, int height) const override {
    if (width > 0 && height > 0 && width <= kMaxScaledSide && height <= kMaxScaledSide) (void)scale_to(width, height);
  }

  // Edges clamped rather than blended with the transparent outside; opacity below 1 through a
  // colour matrix.
  static std::unique_ptr<Gdiplus::ImageAttributes> attributes_for(float opacity) {
    auto attributes = std::make_unique<Gdiplus::ImageAttributes>();
    attributes->SetWrapMode(Gdiplus::WrapModeTileFlipXY);
    if (opacity < 1) {
      Gdiplus::ColorMatrix m = {{{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, opacity, 0},
                                 {0, 0, 0, 0, 1}}};
      attributes->SetColorMatrix(&m);
    }
    return attributes;
  }

  bool copy_into(Gdiplus::Graphics& graphics, const PixelSurface& surface, const Gdiplus::RectF& dest,
                 float opacity) const override {
    if (bytes_per_pixel_ != 3 || opacity < 1 || !surface.bits) return false;  // opaque pictures only
    Gdiplus::Rect r;
    if (!device_rect(graphics, dest, r) || scaled_pixels_.empty()) return false;
    Gdiplus::Region clip;
    Gdiplus::Matrix transform;
    if (graphics.GetClip(&clip) != Gdiplus::Ok || graphics.GetTransform(&transform) != Gdiplus::Ok) return false;
    std::vector<Gdiplus::Rect> scans;
    if (clip.IsInfinite(&graphics)) {
      scans.emplace_back(0, 0, surface.width, surface.height);
    } else {
      // The clip's pixels in device space: the same rows of rectangles GDI+ fills through.
      scans.resize(clip.GetRegionScansCount(&transform));
      INT count = static_cast<INT>(scans.size());
      if (count > 0 && clip.GetRegionScans(&transform, scans.data(), &count) != Gdiplus::Ok) return false;
      scans.resize(static_cast<std::size_t>(count));
    }
    graphics.Flush(Gdiplus::FlushIntentionSync);  // what was drawn before lies below
    const Gdiplus::Rect bounds(0, 0, surface.width, surface.height);
    for (Gdiplus::Rect scan : scans) {
      if (!scan.Intersect(r) || !scan.Intersect(bounds)) continue;
      for (INT row = scan.Y; row < scan.Y + scan.Height; ++row) {
        const std::size_t at = static_cast<std::size_t>(row - r.Y) * static_cast<std::size_t>(r.Width) +
                               static_cast<std::size_t>(scan.X - r.X);
        const BYTE* from = scaled_pixels_.data() + at * 4;
        std::memcpy(surface.bits + static_cast<std::ptrdiff_t>(row) * surface.stride + scan.X * 4, from,
                    static_cast<std::size_t>(scan.Width) * 4);
      }
    }
    return true;
  }

 private:
  static constexpr INT kMaxScaledSide = 8192;

  // The device pixels `dest` covers under a plain scaling transform, with the copy at that size
  // made ready; false for any other transform or size.
  bool device_rect(Gdiplus::Graphics& graphics, const Gdiplus::RectF& dest, Gdiplus::Rect& out) const {
    Gdiplus::Matrix transform;
    if (graphics.GetTransform(&transform) != Gdiplus::Ok) return false;
    Gdiplus::REAL m[6];
    if (transform.GetElements(m) != Gdiplus::Ok || m[1] != 0 || m[2] != 0 || m[0] <= 0 || m[3] <= 0) return false;
    Gdiplus::PointF corners[2] = {{dest.X, dest.Y}, {dest.X + dest.Width, dest.Y + dest.Height}};
    transform.TransformPoints(corners, 2);
    const INT x = static_cast<INT>(std::lround(corners[0].X)), y = static_cast<INT>(std::lround(corners[0].Y));
    const INT w = static_cast<INT>(std::lround(corners[1].X)) - x;
    const INT h = static_cast<INT>(std::lround(corners[1].Y)) - y;
    if (w <= 0 || h <= 0 || w > kMaxScaledSide || h > kMaxScaledSide) return false;
    if (!scaled_ || scaled_width_ != w || scaled_height_ != h) {
      if (!scale_to(w, h)) return false;
    }
    out = Gdiplus::Rect(x, y, w, h);
    return true;
  }

  // Scaling a large picture with a good filter takes long (a full background costs more than a
  // frame): the result for the device size in use is kept and copied pixel for pixel while that
  // size stays. Only for plain scaling transforms; anything else takes the direct way.
  bool draw_cached(Gdiplus::Graphics& graphics, const Gdiplus::RectF& dest, float opacity) const {
    Gdiplus::Rect r;
    if (!device_rect(graphics, dest, r)) return false;
    const INT x = r.X, y = r.Y, w = r.Width, h = r.Height;
    const Gdiplus::GraphicsState state = graphics.Save();
    graphics.ResetTransform();
    graphics.SetInterpolationMode(Gdiplus::InterpolationModeNearestNeighbor);
    graphics.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
    graphics.DrawImage(scaled_.get(), Gdiplus::Rect(x, y, w, h), 0, 0, w, h, Gdiplus::UnitPixel,
                       attributes_for(opacity).get());
    graphics.Restore(state);
    return true;
  }

  // The picture at w x h device pixels into scaled_: shrunk by area averaging, enlarged by GDI+.
  bool scale_to(INT w, INT h) const {
    std::vector<BYTE> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    const PixelRows source{pixels_.data(), static_cast<int>(width_), static_cast<int>(height_), stride_,
                           bytes_per_pixel_};
    std::unique_ptr<Gdiplus::Bitmap> scaled;
    if (scale_area_average(source, pixels.data(), w, h, w * 4)) {
      scaled = std::make_unique<Gdiplus::Bitmap>(w, h, w * 4, PixelFormat32bppPARGB, pixels.data());
    } else {
      pixels.clear();
      scaled = std::make_unique<Gdiplus::Bitmap>(w, h, PixelFormat32bppPARGB);
      if (scaled->GetLastStatus() != Gdiplus::Ok) return false;
      Gdiplus::Graphics g(scaled.get());
      g.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHighQuality);
      draw_scaled(g, Gdiplus::RectF(0, 0, static_cast<Gdiplus::REAL>(w), static_cast<Gdiplus::REAL>(h)), 1.0f);
    }
    if (scaled->GetLastStatus() != Gdiplus::Ok) return false;
    scaled_.reset();  // before the pixels it may draw from
    scaled_pixels_ = std::move(pixels);
    scaled_ = std::move(scaled);
    scaled_width_ = w;
    scaled_height_ = h;
    return true;
  }

  void draw_scaled(Gdiplus::Graphics& graphics, const Gdiplus::RectF& dest, float opacity) const {
    const Gdiplus::InterpolationMode saved = graphics.GetInterpolationMode();
    graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    graphics.DrawImage(const_cast<Gdiplus::Bitmap*>(&bitmap_), dest, 0, 0, static_cast<Gdiplus::REAL>(width_),
                       static_cast<Gdiplus::REAL>(height_), Gdiplus::UnitPixel, attributes_for(opacity).get());
    graphics.SetInterpolationMode(saved);
  }

  UINT width_, height_;
  int bytes_per_pixel_;
  INT stride_;
  std::vector<BYTE> pixels_;  // before bitmap_: it must outlive it
  Gdiplus::Bitmap bitmap_;
  mutable std::vector<BYTE> scaled_pixels_;          // before scaled_, which may draw from them
  mutable std::unique_ptr<Gdiplus::Bitmap> scaled_;  // bitmap_ at the device size last drawn
  mutable INT scaled_width_ = 0, scaled_height_ = 0;
};

class SvgPicture final : public Picture {
 public:
  explicit SvgPicture(SvgDocument document) : document_(std::move(document)) {}

  void draw(Gdiplus::Graphics& graphics, const Gdiplus::RectF& dest, float opacity) const override {
    draw_svg(graphics, document_, dest, opacity);
  }
  double natural_width() const override { return document_.view_width; }
  double natural_height() const override { return document_.view_height; }

 private:
  SvgDocument document_;
};

// SVG is told by its text: after an optional byte order mark and white space it begins with markup.
// No raster format GDI+ reads begins with '<'.
bool looks_like_svg(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  const auto first = bytes.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && bytes[first] == '<';
}

Result<std::unique_ptr<Picture>> decode_raster(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxFileBytes) return Error(kUnsupported);
  // The stream holds its own copy of the bytes; the decoded pixels are copied out below, so
  // neither the stream nor the caller's buffer has to outlive the picture.
  UniqueComPtr<IStream> stream(
      SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size())));
  if (!stream) return Error("读取图片失败", os_error(ERROR_NOT_ENOUGH_MEMORY));
  Gdiplus::Bitmap source(stream.get(), FALSE);
  if (source.GetLastStatus() != Gdiplus::Ok) return Error(kUnsupported);
  const UINT width = source.GetWidth(), height = source.GetHeight();
  if (width == 0 || height == 0) return Error(kUnsupported);
  if (width > kMaxSide || height > kMaxSide || std::uint64_t{width} * height > kMaxPixels) {
    return Error(format("图片尺寸过大：{}×{}", width, height));
  }
  // An opaque picture decoded as BGR (a JPEG) stays so: copied as it is, a quarter smaller, and
  // converted only where it is drawn.
  const Gdiplus::PixelFormat format =
      source.GetPixelFormat() == PixelFormat24bppRGB ? PixelFormat24bppRGB : PixelFormat32bppPARGB;
  const INT stride = format == PixelFormat24bppRGB ? static_cast<INT>((width * 3 + 3) & ~3u)
                                                   : static_cast<INT>(width * 4);
  std::vector<BYTE> pixels(static_cast<std::size_t>(stride) * height);
  Gdiplus::BitmapData data{};
  data.Width = width;
  data.Height = height;
  data.Stride = stride;
  data.PixelFormat = format;
  data.Scan0 = pixels.data();
  Gdiplus::Rect all(0, 0, static_cast<INT>(width), static_cast<INT>(height));
  if (source.LockBits(&all, Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeUserInputBuf, format, &data) !=
      Gdiplus::Ok) {
    return Error(kUnsupported);
  }
  source.UnlockBits(&data);
  return std::unique_ptr<Picture>(std::make_unique<RasterPicture>(width, height, format, stride, std::move(pixels)));
}

}  // namespace

Result<std::unique_ptr<Picture>> decode_picture(std::string_view bytes) {
  if (!looks_like_svg(bytes)) return decode_raster(bytes);
  KAVREL_TRY_ASSIGN_WRAP(auto document, parse_svg(bytes), "无法解析 SVG 图片");
  return std::unique_ptr<Picture>(std::make_unique<SvgPicture>(std::move(document)));
}

Result<std::unique_ptr<Picture>> load_asset_picture(int resource_id) {
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(resource_id), RT_RCDATA);
  if (!info) {
    Error cause = last_os_error();
    return Error(format("找不到内嵌图片资源：{}", resource_id), std::move(cause));
  }
  HGLOBAL loaded = LoadResource(module, info);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data) {
    Error cause = last_os_error();
    return Error(format("载入内嵌图片资源失败：{}", resource_id), std::move(cause));
  }
  const DWORD size = SizeofResource(module, info);
  KAVREL_TRY_ASSIGN_WRAP(auto picture, decode_picture(std::string_view(static_cast<const char*>(data), size)),
                         format("内嵌图片资源无效：{}", resource_id));
  return picture;
}

Result<std::unique_ptr<Picture>> load_picture_file(std::u16string_view path) {
  KAVREL_TRY_ASSIGN(auto bytes, read_whole_file(path, kMaxFileBytes));
  return decode_picture(bytes);
}

}  // namespace kavrel
