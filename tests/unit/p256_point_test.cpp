// The P-256 curve equation over known points: points on it (one whose doubled X passes p without
// leaving 256 bits), points beside it, coordinates not reduced below p (one of them p itself, the X
// of a curve point plus p, which a sloppy reduction would take), and the point at infinity.
#include "package/p256_point.h"

#include <gtest/gtest.h>

#include <string>

#include "p256_points.h"

namespace kavrel {
namespace {

TEST(P256PointTest, TheCurveEquationOverKnownPoints) {
  const std::string p = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
  const std::string gx(test::kGeneratorHex.substr(0, 64)), gy(test::kGeneratorHex.substr(64));
  // (0, y) is on the curve for this y; p + 0 is below 2^256.
  const std::string y_at_zero = "66485C780E2F83D72433BD5D84A06BB6541C2AF31DAE871728BF856A174F93F4";
  const std::string g_y_plus_one = gy.substr(0, 63) + "6";
  const std::string ones(64, 'F');
  const struct {
    const char* what;
    std::string x, y;
    const char* error;  // nullptr: on the curve
  } cases[] = {
      {"the generator", gx, gy, nullptr},
      {"twice the generator", std::string(test::kTwiceGeneratorHex.substr(0, 64)),
       std::string(test::kTwiceGeneratorHex.substr(64)), nullptr},
      {"x = 0", std::string(64, '0'), y_at_zero, nullptr},
      // (p + 1) / 2: 2x is p + 1, above p without a carry out of 256 bits.
      {"x = (p + 1) / 2", "7FFFFFFF80000000800000000000000000000000800000000000000000000000",
       "0F000A3EC228BBDDB6E205E4E7BD9398C3BE7418B468535F661C7592A1FD61ED", nullptr},
      {"the generator's y + 1", gx, g_y_plus_one, "公钥的点不在 P-256 曲线上"},
      {"x and y swapped", gy, gx, "公钥的点不在 P-256 曲线上"},
      {"x = p, which is 0 mod p", p, y_at_zero, "公钥的 X 坐标不小于 P-256 的模数 p"},
      {"x = 2^256 - 1", ones, gy, "公钥的 X 坐标不小于 P-256 的模数 p"},
      {"y = p", gx, p, "公钥的 Y 坐标不小于 P-256 的模数 p"},
      {"y = 2^256 - 1", gx, ones, "公钥的 Y 坐标不小于 P-256 的模数 p"},
      {"the point at infinity", std::string(64, '0'), std::string(64, '0'), "公钥是无穷远点"},
  };
  for (const auto& c : cases) {
    Status checked = check_p256_point(test::point_of_hex(c.x + c.y));
    if (!c.error) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().text();
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().text(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace kavrel
