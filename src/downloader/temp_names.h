// Random names for temporary directories and files: six characters from [A-Za-z0-9].
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kavrel {

inline constexpr std::u16string_view temp_name_alphabet =
    u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t temp_name_length = 6;

// One generator per search for a free name. The first three candidates come from a fast generator
// seeded from the clock and a counter; should they all be taken, someone may be producing the same
// sequence, so the generator is reseeded from `os_seed` (the system's random source) before the
// fourth candidate.
class TempNameGenerator {
 public:
  explicit TempNameGenerator(std::function<std::uint64_t()> os_seed);

  // The next six-character name.
  std::u16string next();

 private:
  std::uint64_t next_u64();

  std::function<std::uint64_t()> os_seed_;
  std::uint64_t state_;
  unsigned produced_ = 0;
};

}  // namespace kavrel
