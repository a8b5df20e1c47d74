// The configuration parser and the raw reader over arbitrary bytes: no crash, leak or deep
// recursion, whatever the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "support/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto info = kavrel::parse_config(text, "config.json");
  if (info) {
    // Accepted values passed the blank checks.
    if (info->start_path.empty() || info->game_url.empty() || info->game_id.empty()) __builtin_trap();
  } else if (info.error().message().empty()) {
    __builtin_trap();
  }

  kavrel::JsonReader reader(text);
  kavrel::Status document = reader.skip_value();
  if (document) document = reader.end_document();

  // The description of whatever value comes first, as a type fault would show it.
  kavrel::JsonReader describer(text);
  if (describer.peek_value()) (void)describer.invalid_type("a string");
  return 0;
}
