// Random names for temporary directories and files: six characters from [A-Za-z0-9].
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/error.h"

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

// The search for a free temporary name in `parent`: `try_name` is called with candidates
// "<parent>\<prefix><six characters>" (names from a TempNameGenerator seeded by `os_seed`) and
// answers whether the name was taken; the search ends at the first that was not (made, or failed
// otherwise: `try_name` keeps what happened). After 65,536 taken names, the error
// "too many temporary files exist".
Status search_temp_names(std::u16string_view parent, std::u16string_view prefix, std::function<std::uint64_t()> os_seed,
                         const std::function<bool(std::u16string& candidate)>& try_name);

}  // namespace kavrel
