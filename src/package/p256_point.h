// Whether an uncompressed point lies on the P-256 curve, y² = x³ − 3x + b (mod p), with both
// coordinates reduced (x, y < p) and not the point at infinity: what the system's import of a key
// must refuse (Windows' does; Wine's takes any point and only fails every signature later).
#pragma once

#include <array>
#include <cstdint>

#include "support/error.h"

namespace kavrel {

// "公钥的 X 坐标不小于 P-256 的模数 p", "公钥的 Y 坐标不小于 P-256 的模数 p", "公钥是无穷远点",
// "公钥的点不在 P-256 曲线上".
// `point`: X ‖ Y, big-endian.
Status check_p256_point(const std::array<std::uint8_t, 64>& point);

}  // namespace kavrel
