/*
 * Builds the parameter string in one pass per argument, holding backslashes back until the next
 * character shows whether they must be doubled. launch_parameters sends each item through
 * quote_argument, but splits off the dlldir= prefix first.
 */
#include "launch/quote_argument.h"

namespace kavrel {

std::u16string quote_argument(std::u16string_view argument) {
  if (!argument.empty() && argument.find_first_of(u"\t \"") == std::u16string_view::npos)
    return std::u16string(argument);

  std::u16string out(1, u'"');
  std::size_t held = 0;  // backslashes not yet written: their count depends on what follows
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++held;
    } else if (c == u'"') {
      // Doubles the held backslashes and adds one to escape the quote: one backslash before a
      // quote becomes three.
      out.append(2 * held + 1, u'\\');
      out += c;
      held = 0;
    } else {
      out.append(held, u'\\');
      out += c;
      held = 0;
    }
  }
  // The closing quote comes next, so trailing backslashes double as well; a single one would
  // escape that quote.
  out.append(2 * held, u'\\');
  out += u'"';
  return out;
}

std::u16string launch_parameters(const std::vector<std::u16string>& launch_args) {
  static constexpr std::u16string_view kDllDir = u"dlldir=";
  std::u16string out;
  for (std::size_t i = 0; i < launch_args.size(); ++i) {
    if (i > 0) out += u' ';
    std::u16string_view argument = launch_args[i];
    if (argument.starts_with(kDllDir)) {
      std::u16string_view value = argument.substr(kDllDir.size());
      // A lone quote is both front and back; the size test keeps it as data.
      if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"')
        value = value.substr(1, value.size() - 2);
      out += kDllDir;
      out += quote_argument(value);
    } else {
      out += quote_argument(argument);
    }
  }
  return out;
}

}  // namespace kavrel
