// Numbers as SVG writes them, and the path data of <path d="..."> read into a PathBuilder.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "support/error.h"
#include "ui/svg/svg_path_builder.h"

namespace kavrel::svg_detail {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// SVG's white space (XML's, and the form feed CSS adds).
std::string_view trim_space(std::string_view s);

// Reads numbers in the SVG grammar: "1.5.5" is 1.5 then .5, "1-2" is 1 then -2, "1e-3" one number.
class NumberReader {
 public:
  explicit NumberReader(std::string_view text) : s_(text) {}

  void skip_spaces() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }
  // Spaces with at most one comma among them.
  void skip_separator() {
    skip_spaces();
    if (pos_ < s_.size() && s_[pos_] == ',') {
      ++pos_;
      skip_spaces();
    }
  }
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  std::size_t position() const { return pos_; }
  void advance() { ++pos_; }

  bool at_number() const {
    const char c = peek();
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
  }

  // The number at the position, which it passes; nothing, the position kept, when none is there
  // or it is too large to draw.
  std::optional<double> number();

  // An arc flag: a single '0' or '1', which may run straight into what follows.
  std::optional<bool> flag() {
    const char c = peek();
    if (c != '0' && c != '1') return std::nullopt;
    ++pos_;
    return c == '1';
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Follows the commands of `d` on `path`; an error names the offset of the command that is wrong.
Status parse_path_data(std::string_view d, PathBuilder& path);

}  // namespace kavrel::svg_detail
