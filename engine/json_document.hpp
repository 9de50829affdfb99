// Reading a published document as JSON with its members in document order.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace updater {

// How deeply arrays and objects may nest in a published document.
inline constexpr std::size_t MAX_JSON_NESTING = 512;

// Parses `text` into an ordered_json. Members keep their document order; a
// name given twice keeps the place of its first occurrence and takes the
// later value. Unlike ordered_json::parse, the time grows in line with the
// number of members, so a manifest of a hundred thousand files parses in a
// blink. Throws std::invalid_argument with the reader's description of the
// fault on invalid JSON, and for nesting deeper than MAX_JSON_NESTING.
nlohmann::ordered_json parse_json_keeping_order(std::string_view text);

}  // namespace updater
