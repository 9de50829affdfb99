#include "engine/http_proxy.hpp"

#include <vector>

namespace updater {

namespace {

std::vector<std::string> split(std::string_view text, std::string_view separators) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of(separators, start);
    const std::string_view part =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t first = part.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      const std::size_t last = part.find_last_not_of(" \t");
      parts.emplace_back(part.substr(first, last - first + 1));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string proxy_for_scheme(std::string_view list, std::string_view scheme) {
  std::string fallback;
  for (const auto& entry : split(list, "; ")) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      if (fallback.empty()) fallback = entry;
    } else if (entry.substr(0, equals) == scheme) {
      return entry.substr(equals + 1);
    }
  }
  return fallback;
}

std::string no_proxy_from_bypass(std::string_view bypass) {
  std::string result;
  for (auto entry : split(bypass, "; ")) {
    if (entry == "<local>") {
      entry = "localhost,127.0.0.1,::1";
    } else if (entry.rfind("*.", 0) == 0) {
      entry = entry.substr(1);
    } else if (entry.find('*') != std::string::npos) {
      continue;  // a pattern that libcurl cannot express
    }
    if (!result.empty()) result += ',';
    result += entry;
  }
  return result;
}

}  // namespace updater
