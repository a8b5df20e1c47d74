// The SVG parser on arbitrary bytes: it must return a document or an error, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/svg/svg_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = kavrel::parse_svg(text);
  if (document) {
    // Every shape the renderer would fill is a closed description: each subpath has segments.
    for (const auto& shape : document->shapes) {
      for (const auto& subpath : shape.subpaths) {
        if (subpath.cubics.empty()) __builtin_trap();
      }
    }
  }
  return 0;
}
