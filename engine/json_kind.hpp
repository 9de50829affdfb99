// How a failure names the kind of a JSON value it did not expect: "null",
// "an array", "an object", "a string", "a number", "a boolean".
#pragma once

#include <string>

#include "config/config.hpp"

namespace updater {

std::string json_kind(const ordered_json& value);

}  // namespace updater
