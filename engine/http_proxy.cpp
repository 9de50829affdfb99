#include "engine/http_proxy.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/proxy_settings.hpp"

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

#ifdef _WIN32
constexpr bool transport_reads_environment = false;
#else
// libcurl reads the proxy variables itself, and the system has no other
// settings to read.
constexpr bool transport_reads_environment = true;
#endif

// A proxy of the Internet settings without a port is reached on 80.
constexpr const char* internet_settings_port = "80";

std::string scheme_of(const std::string& url) {
  const std::size_t colon = url.find("://");
  return lower(colon == std::string::npos ? "http" : std::string_view(url).substr(0, colon));
}

// A proxy list and bypass list as the system hands them over, for `url`.
ProxyChoice choice_from_lists(const platform::ProxyLists& lists, const std::string& url) {
  return ProxyChoice{proxy_for_scheme(lists.proxy, scheme_of(url)), no_proxy_from_bypass(lists.bypass),
                     internet_settings_port};
}

}  // namespace

// The automatic configuration's session, kept for the client's life so
// that the system's cache of a downloaded script serves the whole run, and
// what the detection found.
struct SystemProxy::Automatic {
  // Requests of one client may come from more than one thread.
  std::mutex mutex;
  platform::ProxyScripts scripts;
  bool detection_asked = false;
  std::string detected_script;  // "" when the detection found none

  // What the script at `script_url` answers for `url`; nothing when it
  // cannot be fetched or run.
  std::optional<ProxyChoice> ask_script(const std::string& url, const std::string& script_url) {
    const std::optional<platform::ScriptAnswer> answer = scripts.ask(url, script_url);
    if (!answer) return std::nullopt;
    if (answer->direct) return ProxyChoice{};
    return choice_from_lists(answer->lists, url);
  }

  // The detected script, looked for once: each look costs many system
  // calls and, where nothing answers, its waits.
  const std::string& detect_script() {
    if (!detection_asked) {
      detection_asked = true;
      detected_script = scripts.detect();
    }
    return detected_script;
  }

  // Asks the automatic configuration for `url`: the settings' script, or
  // else the detected one. Nothing when neither gives an answer.
  std::optional<ProxyChoice> proxy_for(const std::string& url, bool detect,
                                       const std::string& settings_script) {
    const std::lock_guard lock(mutex);
    if (!settings_script.empty()) return ask_script(url, settings_script);
    if (!detect) return std::nullopt;
    const std::string& script = detect_script();
    if (script.empty()) return std::nullopt;
    return ask_script(url, script);
  }
};

SystemProxy::SystemProxy() : automatic_(std::make_unique<Automatic>()) {}
SystemProxy::~SystemProxy() = default;

std::optional<ProxyChoice> SystemProxy::choice_for(const std::string& url) {
  if (transport_reads_environment) return std::nullopt;
  if (auto choice = proxy_from_environment(scheme_of(url), platform::environment_variable)) return choice;
  const std::optional<platform::InternetSettings> settings = platform::internet_settings();
  if (!settings) return ProxyChoice{};
  if (settings->auto_detect || !settings->script.empty()) {
    if (auto choice = automatic_->proxy_for(url, settings->auto_detect, settings->script)) return choice;
  }
  if (!settings->manual) return ProxyChoice{};
  return choice_from_lists(*settings->manual, url);
}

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

}  // namespace updater
