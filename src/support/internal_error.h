// What a fault of the launcher itself becomes: an exception escaping its work (std::bad_alloc,
// say), or a state that cannot be. An error like any other, shown to the user, instead of the end
// of the process: "下载器内部错误" over what went wrong.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "support/error.h"

namespace kavrel {

inline Error internal_error(std::string what) { return Error("下载器内部错误", Error(std::move(what))); }
inline Error internal_error(const std::exception& e) { return internal_error(e.what()); }
// What escaped is not a std::exception.
inline Error unknown_internal_error() { return internal_error("未知异常"); }

// The exception being handled, as one of the two above; only inside a catch block.
inline Error current_internal_error() {
  try {
    throw;
  } catch (const std::exception& e) {
    return internal_error(e);
  } catch (...) {
    return unknown_internal_error();
  }
}

}  // namespace kavrel
