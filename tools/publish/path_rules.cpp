#include "tools/publish/path_rules.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "config/deployment_rules.hpp"
#include "config/ini.hpp"
#include "platform/hex.hpp"

namespace updater::publish {

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    const unsigned b0 = byte(i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // overlong
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;  // overlong
      if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

namespace {

// "an empty, \".\" or \"..\"": the reserved components as a message names them.
std::string reserved_components_named() {
  const auto& reserved = deployment_rules::path_reserved_components;
  std::string named;
  const std::size_t count = std::size(reserved);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) named += i + 1 == count ? " or " : ", ";
    named += reserved[i].empty() ? std::string("an empty") : "\"" + std::string(reserved[i]) + "\"";
  }
  return named;
}

}  // namespace

std::optional<std::string> manifest_path_problem(std::string_view rel_path) {
  if (rel_path.empty()) return "is empty";
  if (!is_valid_utf8(rel_path)) return "is not valid UTF-8";
  for (const auto& refused : deployment_rules::path_refused) {
    if (rel_path.find(static_cast<char>(refused.character)) != std::string_view::npos) {
      return std::string("holds ") + refused.named;
    }
  }
  if (rel_path.front() == '/') return "begins with \"/\"";
  const auto& reserved = deployment_rules::path_reserved_components;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rel_path.find('/', start);
    const std::string_view part =
        rel_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (std::find(std::begin(reserved), std::end(reserved), part) != std::end(reserved)) {
      return "has " + reserved_components_named() + " component";
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

bool is_reserved_device_name(std::string_view component) {
  const std::string stem = case_folded(component.substr(0, component.find('.')));
  static constexpr std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
  for (const auto name : plain) {
    if (stem == name) return true;
  }
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
      stem[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> windows_name_problem(std::string_view rel_path) {
  std::size_t start = 0;
  while (start <= rel_path.size()) {
    const std::size_t end = std::min(rel_path.find('/', start), rel_path.size());
    const std::string_view part = rel_path.substr(start, end - start);
    for (const char c : part) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20) return "holds a control character, which Windows does not allow in a name";
      if (std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
        return std::string("holds '") + c + "', which Windows does not allow in a name";
      }
    }
    if (!part.empty() && (part.back() == ' ' || part.back() == '.')) {
      return "has a component ending in a space or a dot, which Windows drops";
    }
    if (is_reserved_device_name(part)) return "has a component that is a reserved device name on Windows";
    start = end + 1;
  }
  return std::nullopt;
}

std::string shown_name(std::string_view name) {
  const bool utf8 = is_valid_utf8(name);
  std::string out = "'";
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || (b >= 0x80 && !utf8) || c == '\\' || c == '\'') {
      if (c == '\\' || c == '\'') {
        out += '\\';
        out += c;
        continue;
      }
      out += "\\x";
      platform::append_hex(out, b, 2);
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Windows ignores letter case beyond ASCII too (an E and an e with the same
// accent are one name there), so the folding follows Unicode's case mappings.
std::string case_folded(std::string_view text) { return ini::fold_key(text); }

std::optional<std::string> served_name_warning(std::string_view rel_path) {
  const std::size_t slash = rel_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  const auto refused = [&](const std::string& server, const std::string& what, const std::string& setting) {
    return shown_name(rel_path) + ": " + server + " refuses a name " + what + " by default (" + setting +
           "); its players would stop there with 403 Forbidden";
  };
  for (const char* end : {"~", ".inc"}) {
    if (name.ends_with(end)) {
      return refused("lighttpd", std::string("ending in ") + end, "url.access-deny in lighttpd.conf");
    }
  }
  for (const char* end : {".php", ".pl", ".fcgi"}) {
    if (name.ends_with(end)) {
      return refused("lighttpd", std::string("ending in ") + end,
                     "static-file.exclude-extensions in lighttpd.conf");
    }
  }
  if (name.starts_with(".ht")) {
    return refused("apache2", "beginning with .ht", "<FilesMatch \"^\\.ht\"> in apache2.conf");
  }
  return std::nullopt;
}

}  // namespace updater::publish
