/*
 * The pattern is walked once and arguments are copied whole, so a "{}" inside an argument does not
 * take the next one.
 */
#include "support/format.h"

namespace kavrel::detail {

std::string fill_placeholders(std::string_view pattern, const std::string* args, std::size_t count) {
  std::string out;
  out.reserve(pattern.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < count) {
      out += args[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace kavrel::detail
