// JSON as every layer above this one holds and reads it: the value type with
// its members in document order, the checked reading of a published
// document's bytes, and the members, numbers and kinds of a value as the
// typed documents and their failures name them. The reader itself, which
// keeps document order in time that grows in line with the text, is
// config/json_document.hpp.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace updater {

using ordered_json = nlohmann::ordered_json;

// --- A document's bytes -----------------------------------------------------

// A document's bytes as JSON: well-formed UTF-8, no byte-order mark, member
// order kept, a duplicate name's later value at the place of the first.
// Throws Failure.
ordered_json parse_document(std::string_view bytes);

// parse_document, with failures that name `name`.
ordered_json parse_named_document(std::string_view bytes, const std::string& name);

// --- Kinds, members and numbers ---------------------------------------------

// How a failure names the kind of a JSON value it did not expect: "null",
// "an array", "an object", "a string", "a number", "a boolean".
std::string json_kind(const ordered_json& value);

// The member `name` of `object`; nullptr when it has none.
const ordered_json* json_member(const ordered_json& object, const char* name);

// What keeps `object`, named `what` in the text, from being an object with
// exactly the members `names`: "WHAT is not an object", "WHAT has no
// \"NAME\"" or "WHAT has an unknown member \"NAME\""; nothing when it is
// one. For the strictly read documents, which refuse what they do not know.
std::optional<std::string> exact_members_fault(const ordered_json& object, const std::string& what,
                                               std::initializer_list<const char*> names);

// A flag or a number of a document. An integer of at least 0 is held
// unsigned, however the JSON value holds it, and a negative one signed; a
// number with a fraction or an exponent is held as the reader holds it.
using JsonNumber = std::variant<bool, std::uint64_t, std::int64_t, double>;

// `value` as a JsonNumber; nothing when it is neither a flag nor a number.
std::optional<JsonNumber> json_number(const ordered_json& value);

// A whole number as JsonNumber holds it.
JsonNumber json_integer(std::int64_t number);

}  // namespace updater
