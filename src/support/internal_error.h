// What an exception escaping work of the launcher (std::bad_alloc, say) becomes: an error like any
// other, shown to the user, instead of the end of the process.
#pragma once

#include <exception>

#include "support/error.h"

namespace kavrel {

inline Error internal_error(const std::exception& e) { return Error("下载器内部错误", Error(e.what())); }

}  // namespace kavrel
