#include "platform/system_proxy.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

namespace updater::platform {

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

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// A dotted IPv4 address of four decimal parts.
std::optional<std::uint32_t> ipv4_address(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() || value > 255) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    address = address << 8 | value;
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

bool address_matches(std::string_view host, std::string_view entry) {
  const std::size_t slash = entry.find('/');
  const auto host_v4 = ipv4_address(host);
  if (slash == std::string_view::npos || !host_v4) return lower(host) == lower(entry);
  const auto network = ipv4_address(entry.substr(0, slash));
  const std::string_view bits_text = entry.substr(slash + 1);
  unsigned bits = 0;
  const auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (!network || ec != std::errc() || end != bits_text.data() + bits_text.size() || bits > 32) return false;
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (*host_v4 & mask) == (*network & mask);
}

bool name_matches(std::string_view host, std::string_view entry) {
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (entry.empty()) return false;
  const std::string name = lower(host);
  const std::string ending = lower(entry);
  if (name == ending) return true;
  return name.size() > ending.size() &&
         name.compare(name.size() - ending.size(), ending.size(), ending) == 0 &&
         name[name.size() - ending.size() - 1] == '.';
}

}  // namespace

std::optional<ProxyChoice> proxy_from_environment(std::string_view scheme, const EnvironmentReader& read) {
  bool any_set = false;
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    const auto value = read(name);
    if (value && !value->empty()) any_set = true;
  }
  if (!any_set) return std::nullopt;
  const auto first_of = [&read](std::initializer_list<const char*> names) -> std::optional<std::string> {
    for (const char* name : names) {
      if (auto value = read(name)) return value;
    }
    return std::nullopt;
  };
  // An uppercase HTTP_PROXY is never read: a CGI program would find a
  // request header there.
  const auto own =
      lower(scheme) == "http" ? first_of({"http_proxy"}) : first_of({"https_proxy", "HTTPS_PROXY"});
  const auto proxy = own ? own : first_of({"all_proxy", "ALL_PROXY"});
  return ProxyChoice{proxy.value_or(""), first_of({"no_proxy", "NO_PROXY"}).value_or("")};
}

bool bypasses_proxy(std::string_view host, std::string_view no_proxy) {
  if (!host.empty() && host.front() == '[') {
    host.remove_prefix(1);
    if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const bool address = ipv4_address(host).has_value() || host.find(':') != std::string_view::npos;
  for (const auto& entry : split(no_proxy, ", \t")) {
    if (entry == "*") return true;
    std::string_view text = entry;
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (address ? address_matches(host, text) : name_matches(host, text)) return true;
  }
  return false;
}

std::optional<std::string> http_proxy_server(std::string_view proxy, std::string_view default_port) {
  const std::size_t separator = proxy.find("://");
  if (separator != std::string_view::npos) {
    if (lower(proxy.substr(0, separator)) != "http") return std::nullopt;
    proxy.remove_prefix(separator + 3);
  }
  proxy = proxy.substr(0, proxy.find('/'));
  // Requests carry no credentials, to a proxy neither.
  if (const std::size_t at = proxy.rfind('@'); at != std::string_view::npos) proxy.remove_prefix(at + 1);
  if (proxy.empty()) return std::nullopt;
  const std::size_t close = proxy.rfind(']');
  const std::size_t colon = proxy.rfind(':');
  const bool has_port = colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
  if (has_port && colon + 1 < proxy.size()) return std::string(proxy);
  return std::string(has_port ? proxy.substr(0, colon) : proxy) + ":" + std::string(default_port);
}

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

}  // namespace updater::platform
