#include "engine/json_number.hpp"

namespace updater {

const ordered_json* json_member(const ordered_json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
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
