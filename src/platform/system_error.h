// System errors as `Error` values: the system's own message text and the Windows code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/error.h"

namespace kavrel {

// The system's message for `code` (FormatMessageW, as UTF-8, trailing line breaks and spaces
// removed), or "Unknown error N".
std::string system_message(std::uint32_t code);

// The message for `code` in the message table of `module` (an HMODULE), trimmed the same way;
// nullopt without a module or a message.
std::optional<std::string> module_message(void* module, std::uint32_t code);

// An error for `code`: reads "message (os error N)".
Error os_error(std::uint32_t code);

// An error for the calling thread's GetLastError().
Error last_os_error();

}  // namespace kavrel
