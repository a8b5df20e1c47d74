/*
 * Scales small pictures built in memory and checks the resulting bytes. A helper image owns its
 * pixels and hands the scaler a view with an explicit stride, and the output has four bytes per
 * pixel whatever the source has. The padding value lets a test notice when the scaler reads or
 * writes past the end of a row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ui/area_scale.h"

namespace kavrel {
namespace {

// A picture in memory with its own stride; padding bytes are 0xEE, which no result may show.
struct Image {
  // The members must stay declared in this order, since bytes is sized from stride and members are
  // initialised in order of declaration.
  Image(int w, int h, int bytes_per_pixel, int padding = 0)
      : width(w), height(h), bpp(bytes_per_pixel), stride(w * bytes_per_pixel + padding),
        bytes(static_cast<std::size_t>(stride) * h, 0xEE) {}
  std::uint8_t* at(int x, int y) { return bytes.data() + y * stride + x * bpp; }
  // The list must hold exactly bpp values: more would run into the next pixel or past the buffer,
  // fewer would leave 0xEE in the picture.
  void fill(std::initializer_list<std::uint8_t> pixel) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) std::copy(pixel.begin(), pixel.end(), at(x, y));
  }
  // The view points into bytes, so it is valid only while this image lives and its buffer is not
  // reallocated.
  PixelRows rows() const { return {bytes.data(), width, height, stride, bpp}; }

  int width, height, bpp, stride;
  std::vector<std::uint8_t> bytes;
};

Image scaled(const Image& src, int w, int h, int padding = 0) {
  Image out(w, h, 4, padding);
  EXPECT_TRUE(scale_area_average(src.rows(), out.bytes.data(), w, h, out.stride));
  return out;
}

TEST(AreaScaleTest, UniformPicturesStayExactlyUniform) {
  struct Case {
    int sw, sh, bpp, dw, dh;
  } cases[] = {
      {2032, 1348, 3, 720, 496}, {2032, 1348, 3, 1080, 744}, {7, 5, 4, 3, 2},
      {9, 9, 4, 9, 9},           {5, 1, 4, 1, 1},             {1000, 3, 4, 999, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    Image src(c.sw, c.sh, c.bpp, 3);
    if (c.bpp == 3) src.fill({0x12, 0x16, 0x10});
    else src.fill({0x40, 0x80, 0xC0, 0xFF});
    Image out = scaled(src, c.dw, c.dh, 4);
    // Three-byte sources keep their channel order and gain an opaque fourth byte.
    const std::uint8_t want[4] = {static_cast<std::uint8_t>(c.bpp == 3 ? 0x12 : 0x40),
                                  static_cast<std::uint8_t>(c.bpp == 3 ? 0x16 : 0x80),
                                  static_cast<std::uint8_t>(c.bpp == 3 ? 0x10 : 0xC0), 0xFF};
    // Mismatches are counted so that a broken scaler gives one failure per case and not one per
    // pixel.
    int wrong = 0;
    for (int y = 0; y < c.dh; ++y)
      for (int x = 0; x < c.dw; ++x) wrong += !std::equal(want, want + 4, out.at(x, y));
    EXPECT_EQ(wrong, 0);
    // The destination's padding is left alone.
    EXPECT_EQ(out.bytes[static_cast<std::size_t>(out.stride) - 1], 0xEE);
  }
}

TEST(AreaScaleTest, EachPixelIsTheMeanOfTheAreaItCovers) {
  // 2 x 2 onto one pixel: the plain mean, rounded.
  Image square(2, 2, 4);
  const std::uint8_t values[4] = {0, 100, 200, 255};
  for (int i = 0; i < 4; ++i) {
    std::uint8_t* p = square.at(i % 2, i / 2);
    p[0] = p[1] = p[2] = values[i];
    p[3] = 255;
  }
  EXPECT_EQ(scaled(square, 1, 1).at(0, 0)[0], 139);  // 138.75

  // 3 pixels onto 2: the middle one is split half and half.
  Image line(3, 1, 3);
  const std::uint8_t grey[3] = {0, 90, 180};
  for (int x = 0; x < 3; ++x) line.at(x, 0)[0] = line.at(x, 0)[1] = line.at(x, 0)[2] = grey[x];
  // Each result pixel covers 1.5 source pixels, so the weights are 1 and 0.5 and the sum is
  // divided by 1.5.
  Image two = scaled(line, 2, 1);
  EXPECT_EQ(two.at(0, 0)[0], 30);   // (0 + 45) / 1.5
  EXPECT_EQ(two.at(1, 0)[0], 150);  // (45 + 180) / 1.5

  // Premultiplied transparency is averaged like any channel: a half-covered pixel.
  Image edge(2, 1, 4);
  edge.fill({0, 0, 0, 0});
  std::copy_n(std::initializer_list<std::uint8_t>{200, 100, 50, 255}.begin(), 4, edge.at(1, 0));
  Image half = scaled(edge, 1, 1);
  // The fourth byte is (0 + 255) / 2 = 127.5, which pins rounding of a half upwards to 128.
  EXPECT_EQ(std::vector<std::uint8_t>(half.at(0, 0), half.at(0, 0) + 4), (std::vector<std::uint8_t>{100, 50, 25, 128}));
}

TEST(AreaScaleTest, SameSizeCopiesAndRowsAreReadByTheirStride) {
  Image src(5, 4, 4, 8);
  // The largest value is 4 * 50 + 3 * 13 + 3 = 242, so nothing wraps in a byte. The source stride
  // is 28 and the result's is 20, so a plain block copy would fail.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < 4; ++c) src.at(x, y)[c] = static_cast<std::uint8_t>(x * 50 + y * 13 + c);
  Image out = scaled(src, 5, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_TRUE(std::equal(src.at(x, y), src.at(x, y) + 4, out.at(x, y))) << x << "," << y;
}

TEST(AreaScaleTest, RefusesToGrowOrToReadWhatIsNotAPicture) {
  Image src(4, 4, 4);
  // The buffer is larger than any size asked for below, so a call that wrongly succeeds still
  // writes inside it.
  std::vector<std::uint8_t> out(8 * 8 * 4, 0xEE);
  EXPECT_FALSE(scale_area_average(src.rows(), out.data(), 5, 4, 20));
  EXPECT_FALSE(scale_area_average(src.rows(), out.data(), 4, 5, 16));
  EXPECT_FALSE(scale_area_average(src.rows(), out.data(), 0, 2, 16));
  // Only the description is changed; the pixels behind it stay those of src.
  PixelRows two_bytes = src.rows();
  two_bytes.bytes_per_pixel = 2;
  EXPECT_FALSE(scale_area_average(two_bytes, out.data(), 2, 2, 8));
  EXPECT_FALSE(scale_area_average(PixelRows{}, out.data(), 1, 1, 4));
  EXPECT_EQ(out[0], 0xEE);
}

}  // namespace
}  // namespace kavrel
