#include "engine/json_kind.hpp"

namespace updater {

std::string json_kind(const ordered_json& value) {
  if (value.is_null()) return "null";
  return (value.is_array() || value.is_object() ? "an " : "a ") + std::string(value.type_name());
}

}  // namespace updater
