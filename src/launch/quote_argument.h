// Re-quoting arguments for a Windows command line, so the started program splits out the same list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

// The argument quoted by the Windows command-line convention: unchanged when non-empty and free of
// TAB, SPACE and double quote; otherwise in double quotes with its backslashes and quotes escaped.
std::u16string quote_argument(std::u16string_view argument);

// The parameter string handed to the game: every argument quoted, joined by single spaces. An
// argument beginning "dlldir=" keeps that prefix outside the quotes; one pair of quotes around its
// value is dropped first.
std::u16string launch_parameters(const std::vector<std::u16string>& launch_args);

}  // namespace kavrel
