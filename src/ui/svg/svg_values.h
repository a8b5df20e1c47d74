// Attribute values: lengths, opacities, paints (colours), transforms and number lists. An error
// quotes the value it could not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "ui/svg/svg_document.h"

namespace kavrel::svg_detail {

// A paint: nullopt for "none", else ARGB.
using Paint = std::optional<std::uint32_t>;

// A length in user units: a number, optionally with "px". `what` names it in the error.
Result<double> parse_length(std::string_view text, std::string_view what);
// An opacity: a number or a percentage, clamped to 0..1.
Result<double> parse_opacity(std::string_view text);
Result<Paint> parse_paint(std::string_view text);
// A transform list, composed so the first one named is applied last.
Result<SvgTransform> parse_transform(std::string_view text);
Result<std::vector<double>> parse_number_list(std::string_view text, std::string_view what);

}  // namespace kavrel::svg_detail
