#include "config/json.hpp"

#include <stdexcept>

#include "config/failure.hpp"
#include "config/json_document.hpp"
#include "platform/utf8.hpp"

namespace updater {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

}  // namespace

ordered_json parse_named_document(std::string_view bytes, const std::string& name) {
  if (!platform::is_well_formed_utf8(bytes)) throw Failure(name + " is not valid UTF-8 text");
  // The JSON reader would skip the mark by itself; a signed document must
  // not carry one.
  if (bytes.starts_with(byte_order_mark)) {
    throw Failure(name + " is not valid JSON: it begins with a byte-order mark");
  }
  try {
    // ordered_json keeps the members in document order; a name given twice
    // keeps its first place and takes the later value.
    return parse_json_keeping_order(bytes);
  } catch (const std::invalid_argument& e) {
    throw Failure(name + " is not valid JSON: " + e.what());
  }
}

ordered_json parse_document(std::string_view bytes) { return parse_named_document(bytes, "The document"); }

std::string json_kind(const ordered_json& value) {
  if (value.is_null()) return "null";
  return (value.is_array() || value.is_object() ? "an " : "a ") + std::string(value.type_name());
}

const ordered_json* json_member(const ordered_json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> exact_members_fault(const ordered_json& object, const std::string& what,
                                               std::initializer_list<const char*> names) {
  if (!object.is_object()) return what + " is not an object";
  for (const char* name : names) {
    if (!object.contains(name)) return what + " has no \"" + name + "\"";
  }
  for (const auto& [name, value] : object.items()) {
    bool known = false;
    for (const char* expected : names) known = known || name == expected;
    if (!known) return what + " has an unknown member \"" + name + "\"";
  }
  return std::nullopt;
}

std::optional<JsonNumber> json_number(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return json_integer(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return std::nullopt;
}

JsonNumber json_integer(std::int64_t number) {
  if (number < 0) return number;
  return static_cast<std::uint64_t>(number);
}

}  // namespace updater
