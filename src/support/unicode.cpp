#include "support/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "support/utf16.h"

namespace kavrel {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Code points first, first + stride, ... last map to themselves plus delta.
struct LowerRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};

// A lower-case mapping to several code points (unused slots are 0).
struct LowerSpecial {
  char32_t cp;
  char32_t to[3];
};

#include "support/unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
  const auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                                   [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != std::begin(table) && cp <= std::prev(it)->last;
}

char32_t simple_lower(char32_t cp) {
  const auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                                   [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  const LowerRun& run = *std::prev(it);
  if (cp > run.last || (cp - run.first) % run.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run.delta);
}

const LowerSpecial* special_lower(char32_t cp) {
  const auto it = std::lower_bound(std::begin(kLowerSpecial), std::end(kLowerSpecial), cp,
                                   [](const LowerSpecial& s, char32_t c) { return s.cp < c; });
  return it != std::end(kLowerSpecial) && it->cp == cp ? &*it : nullptr;
}

bool is_cased(char32_t cp) { return in_ranges(kCased, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(kCaseIgnorable, cp); }

// Whether, going from `from` in steps of `step` and skipping case-ignorables, the first other code
// point is cased. Like the common implementations, a code point that is both case-ignorable and
// cased (a modifier letter such as U+02B0) is skipped.
bool cased_across_ignorables(const std::u32string& cps, std::size_t from, int step) {
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(from) + step;
       i >= 0 && i < static_cast<std::ptrdiff_t>(cps.size()); i += step) {
    const char32_t c = cps[static_cast<std::size_t>(i)];
    if (!is_case_ignorable(c)) return is_cased(c);
  }
  return false;
}

void append_code_point(std::u16string& out, char32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    out += static_cast<char16_t>(cp);  // an unpaired surrogate passes through unchanged
  } else {
    append_utf16(out, cp);
  }
}

}  // namespace

bool is_white_space(char32_t cp) { return in_ranges(kWhiteSpace, cp); }

bool needs_debug_escape(char32_t cp) { return cp > 0x10FFFF || in_ranges(kDebugEscape, cp); }

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the lead byte of the last sequence (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    std::size_t probe = start;
    if (!is_white_space(next_code_point(s, probe)) || probe != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::u16string to_lower_full(std::u16string_view text) {
  const std::u32string cps = to_code_points(text);
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp == 0x03A3) {
      const bool final_sigma =
          cased_across_ignorables(cps, i, -1) && !cased_across_ignorables(cps, i, +1);
      out += final_sigma ? u'\u03C2' : u'\u03C3';
    } else if (const LowerSpecial* special = special_lower(cp)) {
      for (char32_t to : special->to)
        if (to != 0) append_code_point(out, to);
    } else {
      append_code_point(out, simple_lower(cp));
    }
  }
  return out;
}

}  // namespace kavrel
