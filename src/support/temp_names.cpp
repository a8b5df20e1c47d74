/*
 * Draws random names and offers them one at a time until the callback reports one that is not
 * taken. Each search owns its generator, whose state advances with every draw; separate searches
 * share only the atomic seed counter.
 */
#include "support/temp_names.h"

#include <atomic>
#include <chrono>

#include "support/windows_path.h"

namespace kavrel {
namespace {

constexpr unsigned kCandidates = 65536;

// Distinct seeds for generators made in the same clock tick.
std::atomic<std::uint64_t> seed_counter{0};

}  // namespace

TempNameGenerator::TempNameGenerator(std::function<std::uint64_t()> os_seed)
    : os_seed_(std::move(os_seed)) {
  const auto now = static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  // The multiplier is odd, so different counter values give different products and separate two
  // generators even if clock and address coincide.
  state_ = now ^ (seed_counter.fetch_add(1, std::memory_order_relaxed) * 0xD1B54A32D192ED03ull) ^
           static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
}

// splitmix64: fast, and every 64-bit state gives a well-mixed output.
std::uint64_t TempNameGenerator::next_u64() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::u16string TempNameGenerator::next() {
  // True only on the fourth call; without os_seed the first sequence simply continues.
  if (produced_ == 3 && os_seed_) state_ = os_seed_();
  ++produced_;
  std::u16string name;
  name.reserve(temp_name_length);
  // Bytes below 248 (4 × 62) map uniformly onto the alphabet; the rest are drawn again.
  std::uint64_t bits = 0;
  int bytes_left = 0;
  while (name.size() < temp_name_length) {
    if (bytes_left == 0) {
      bits = next_u64();
      bytes_left = 8;
    }
    const unsigned byte = static_cast<unsigned>(bits & 0xFF);
    bits >>= 8;
    --bytes_left;
    // Bytes 0, 62, 124 and 186 all give 'A'. Keeping 248 to 255 would favour the first eight
    // letters.
    if (byte < 248) name += temp_name_alphabet[byte % 62];
  }
  return name;
}

Status search_temp_names(std::u16string_view parent, std::u16string_view prefix, std::function<std::uint64_t()> os_seed,
                         const std::function<bool(std::u16string& candidate)>& try_name) {
  TempNameGenerator names(std::move(os_seed));
  for (unsigned i = 0; i < kCandidates; ++i) {
    std::u16string candidate = path_join(parent, std::u16string(prefix) + names.next());
    // Success means only that the search stopped: the caller must check what try_name recorded to
    // learn whether anything was created.
    if (!try_name(candidate)) return success();
  }
  return Error::io(IoErrorKind::AlreadyExists, "too many temporary files exist");
}

}  // namespace kavrel
