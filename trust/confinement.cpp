#include "trust/confinement.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/hex.hpp"
#include "platform/links.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "trust/errors.hpp"
#include "trust/unicode_categories.hpp"

namespace updater {
namespace {

void append_escaped(std::string& out, std::uint32_t cp) {
  if (cp <= 0xFF) {
    out += "\\x";
    platform::append_hex(out, cp, 2);
  } else if (cp <= 0xFFFF) {
    out += "\\u";
    platform::append_hex(out, cp, 4);
  } else {
    out += "\\U";
    platform::append_hex(out, cp, 8);
  }
}

std::string refusal(std::string_view prefix, std::string_view rel_path) {
  std::string message(prefix);
  message += quoted_form(rel_path);
  return message;
}

std::vector<std::string_view> split_at_slash(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::string quoted_form(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';

  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = platform::utf8_sequence_length(text, i);
    if (length == 0) {
      // A byte outside any well-formed sequence is no character; it is
      // written by its value so that the message stays readable text.
      append_escaped(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    std::uint32_t cp = platform::decode_utf8_sequence(text, i, length);
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == static_cast<std::uint32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F || in_escaped_category(cp)) {
      append_escaped(out, cp);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += quote;
  return out;
}

std::string sanitize_manifest_rel_path(const nlohmann::ordered_json& rel_path) {
  if (!rel_path.is_string()) {
    // The printed form of a value built in memory may hold bytes that are
    // not UTF-8; they are replaced rather than thrown over.
    throw ManifestSecurityError(
        "Invalid path entry: " +
        rel_path.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  return sanitize_manifest_rel_path(std::string_view(rel_path.get_ref<const std::string&>()));
}

std::string sanitize_manifest_rel_path(std::string_view rel_path) {
  return sanitize_manifest_rel_path(rel_path, platform::TargetSeen::Unknown);
}

std::string sanitize_manifest_rel_path(std::string_view rel_path, platform::TargetSeen seen) {
  if (rel_path.empty()) throw ManifestSecurityError(refusal("Invalid path entry: ", rel_path));
  if (rel_path.find_first_of("\\:") != std::string_view::npos) {
    throw ManifestSecurityError(refusal("Unsafe path in manifest: ", rel_path));
  }
  if (rel_path.front() == '/') throw ManifestSecurityError(refusal("Absolute path in manifest: ", rel_path));
  std::vector<std::string_view> components = split_at_slash(rel_path);
  for (std::string_view component : components) {
    if (component.empty() || component == "." || component == "..") {
      throw ManifestSecurityError(refusal("Path traversal attempt in manifest: ", rel_path));
    }
  }

  const std::string& base = config().BASE_PATH;
  std::string joined = base;
  for (std::string_view component : components) joined = platform::join_path(joined, component);
  std::string local_path = platform::normalize_path(joined);

  // Both sides are resolved, so a game folder that is itself reached through
  // a link still holds its own files.
  const platform::ResolvedPair resolved = platform::resolve_links_pair(base, local_path, seen);
  if (!platform::lies_within(resolved.base, resolved.target)) {
    throw ManifestSecurityError(refusal("Path escapes game folder: ", rel_path));
  }
  return local_path;
}

}  // namespace updater
