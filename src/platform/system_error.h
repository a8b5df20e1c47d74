// System errors as `Error` values: the system's own message text and the Windows code.
#pragma once

#include <cstdint>

#include "support/error.h"

namespace kavrel {

// The system's message for `code` (FormatMessageW, as UTF-8, trailing line breaks removed).
std::string system_message(std::uint32_t code);

// An error for `code`: reads "message (os error N)".
Error os_error(std::uint32_t code);

// An error for the calling thread's GetLastError().
Error last_os_error();

}  // namespace kavrel
