#include "package/p256_point.h"

#include <array>
#include <cstdint>

namespace kavrel {
namespace {

// A number below 2^256 in eight 32-bit limbs, the least significant first. It runs once, at start-up:
// plain schoolbook arithmetic and a bit-serial reduction, nothing clever.
using Limbs = std::array<std::uint32_t, 8>;

constexpr Limbs from_hex_words(const std::array<std::uint32_t, 8>& most_significant_first) {
  Limbs out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = most_significant_first[7 - i];
  return out;
}

// p = 2^256 − 2^224 + 2^192 + 2^96 − 1, and the curve's b.
constexpr Limbs kP = from_hex_words({0xFFFFFFFF, 0x00000001, 0x00000000, 0x00000000, 0x00000000, 0xFFFFFFFF,
                                     0xFFFFFFFF, 0xFFFFFFFF});
constexpr Limbs kB = from_hex_words({0x5AC635D8, 0xAA3A93E7, 0xB3EBBD55, 0x769886BC, 0x651D06B0, 0xCC53B0F6,
                                     0x3BCE3C3E, 0x27D2604B});

Limbs from_big_endian(const std::uint8_t* bytes) {
  Limbs out{};
  for (std::size_t i = 0; i < 32; ++i) out[(31 - i) / 4] |= static_cast<std::uint32_t>(bytes[i]) << (8 * ((31 - i) % 4));
  return out;
}

bool less(const Limbs& a, const Limbs& b) {
  for (std::size_t i = 8; i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

// a − b mod 2^256, and whether it borrowed.
bool subtract(Limbs& a, const Limbs& b) {
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint64_t d = std::uint64_t{a[i]} - b[i] - borrow;
    a[i] = static_cast<std::uint32_t>(d);
    borrow = d >> 63;
  }
  return borrow != 0;
}

// a + b mod 2^256, and whether it carried.
bool add(Limbs& a, const Limbs& b) {
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint64_t s = std::uint64_t{a[i]} + b[i] + carry;
    a[i] = static_cast<std::uint32_t>(s);
    carry = s >> 32;
  }
  return carry != 0;
}

// For a, b < p.
Limbs add_mod(Limbs a, const Limbs& b) {
  if (add(a, b) || !less(a, kP)) subtract(a, kP);
  return a;
}

Limbs sub_mod(Limbs a, const Limbs& b) {
  if (subtract(a, b)) add(a, kP);
  return a;
}

Limbs mul_mod(const Limbs& a, const Limbs& b) {
  std::array<std::uint32_t, 16> product{};
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < 8; ++j) {
      const std::uint64_t t = std::uint64_t{a[i]} * b[j] + product[i + j] + carry;
      product[i + j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    product[i + 8] = static_cast<std::uint32_t>(carry);
  }
  // The 512-bit product's bits from the top into r: r = 2r + bit stays below 2p, one subtraction
  // brings it below p again.
  Limbs r{};
  for (std::size_t bit = 512; bit-- > 0;) {
    const bool top = (r[7] >> 31) != 0;
    for (std::size_t i = 8; i-- > 1;) r[i] = r[i] << 1 | r[i - 1] >> 31;
    r[0] = r[0] << 1 | ((product[bit / 32] >> (bit % 32)) & 1u);
    if (top || !less(r, kP)) subtract(r, kP);
  }
  return r;
}

}  // namespace

Status check_p256_point(const std::array<std::uint8_t, 64>& point) {
  const Limbs x = from_big_endian(point.data());
  const Limbs y = from_big_endian(point.data() + 32);
  if (!less(x, kP)) return Error("公钥的 X 坐标不小于 P-256 的模数 p");
  if (!less(y, kP)) return Error("公钥的 Y 坐标不小于 P-256 的模数 p");
  if (x == Limbs{} && y == Limbs{}) return Error("公钥是无穷远点");
  const Limbs three_x = add_mod(add_mod(x, x), x);
  const Limbs right = add_mod(sub_mod(mul_mod(mul_mod(x, x), x), three_x), kB);
  if (mul_mod(y, y) != right) return Error("公钥的点不在 P-256 曲线上");
  return success();
}

}  // namespace kavrel
