// Fills "{}" placeholders in order: the system's messages are written with them.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace kavrel {

namespace detail {
inline std::string format_arg(std::string_view s) { return std::string(s); }
inline std::string format_arg(const std::string& s) { return s; }
inline std::string format_arg(const char* s) { return s; }
template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
std::string format_arg(T v) { return std::to_string(v); }
std::string fill_placeholders(std::string_view pattern, const std::string* args, std::size_t count);
}  // namespace detail

// format("失败：{}", path) — each "{}" takes the next argument; extra placeholders stay as they are.
template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  const std::string values[] = {detail::format_arg(args)..., std::string()};
  return detail::fill_placeholders(pattern, values, sizeof...(Args));
}

}  // namespace kavrel
