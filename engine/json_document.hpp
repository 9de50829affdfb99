// Reading a published document as JSON with its members in document order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace updater {

// Parses `text` into an ordered_json. Members keep their document order; a
// name given twice keeps the place of its first occurrence and takes the
// later value. Unlike ordered_json::parse, the time grows in line with the
// number of members, so a manifest of a hundred thousand files parses in a
// blink. Throws std::invalid_argument with the reader's description of the
// fault on invalid JSON.
nlohmann::ordered_json parse_json_keeping_order(std::string_view text);

}  // namespace updater
