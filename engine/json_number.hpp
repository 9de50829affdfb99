// Members and numbers of a JSON object as the typed documents read them
// (ManifestEntry, UpdaterManifest).
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "config/config.hpp"

namespace updater {

// The member `name` of `object`; nullptr when it has none.
const ordered_json* json_member(const ordered_json& object, const char* name);

// A flag or a number of a document. An integer of at least 0 is held
// unsigned, however the JSON value holds it, and a negative one signed; a
// number with a fraction or an exponent is held as the reader holds it.
using JsonNumber = std::variant<bool, std::uint64_t, std::int64_t, double>;

// `value` as a JsonNumber; nothing when it is neither a flag nor a number.
std::optional<JsonNumber> json_number(const ordered_json& value);

// A whole number as JsonNumber holds it.
JsonNumber json_integer(std::int64_t number);

}  // namespace updater
