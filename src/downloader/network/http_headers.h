// Response headers as received: looked up by name without regard to ASCII case; the first header
// of a name counts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/ascii.h"

namespace kavrel {

class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> items) : items_(items) {}

  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

  // The value of the first header called `name`, exactly as received.
  std::optional<std::string_view> find(std::string_view name) const {
    for (const auto& [n, v] : items_)
      if (equal_ignoring_ascii_case(n, name)) return std::string_view(v);
    return std::nullopt;
  }
  bool contains(std::string_view name) const { return find(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

  // A header that came but whose bytes the system could not give back: left out, its name kept,
  // so that the caller can say why it is missing.
  void add_unreadable(std::string name) { unreadable_.push_back(std::move(name)); }
  bool is_unreadable(std::string_view name) const {
    for (const auto& n : unreadable_)
      if (equal_ignoring_ascii_case(n, name)) return true;
    return false;
  }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
  std::vector<std::string> unreadable_;
};

}  // namespace kavrel
