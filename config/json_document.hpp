// Reading a JSON text with its members in document order, in time that grows
// in line with its length: the published documents and config.json.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace updater {

// How deeply arrays and objects may nest in a document that the updater reads.
inline constexpr std::size_t max_json_nesting = 512;

// Parses `text` into an ordered_json. Members keep their document order; a
// name given twice keeps the place of its first occurrence and takes the
// later value. Unlike ordered_json::parse, the time grows in line with the
// number of members, so a manifest of a hundred thousand files parses in a
// blink. Throws std::invalid_argument with the reader's description of the
// fault on invalid JSON, and for nesting deeper than max_json_nesting.
nlohmann::ordered_json parse_json_keeping_order(std::string_view text);

// What the reader keeps of one object member.
enum class JsonKeep {
  Nothing,  // skipped: neither the member nor anything inside it is held
  Whole,    // kept with everything inside it
  Members,  // kept; where its value is an object, each of its members is asked about in turn
};

// Decides about the member that `path` names: the names of the enclosing
// members from the top-level object down, this member's name last.
using JsonMemberFilter = std::function<JsonKeep(std::span<const std::string_view> path)>;

// As above, but holds only what `keep` selects: it is asked about every
// member of the top-level object, and about every member of an object that it
// answered with JsonKeep::Members. A skipped member costs no memory, so a
// reader that needs a few known members reads a text of millions of others
// in little more than the text's own size. The whole text is still checked:
// invalid JSON or nesting deeper than max_json_nesting anywhere, skipped
// parts included, throws as above.
nlohmann::ordered_json parse_json_keeping_order(std::string_view text, const JsonMemberFilter& keep);

}  // namespace updater
