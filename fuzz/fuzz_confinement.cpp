// Feeds arbitrary bytes to the path confinement and to the quoted form.
// Checked on every input: the call returns a path under the game folder or
// refuses with one of the five messages, whose value part is the quoted
// form; the quoted form holds no character that it must escape and reads
// back to the input; a JSON value that is no text is refused as invalid.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "platform/utf8.hpp"
#include "trust/confinement.hpp"
#include "trust/errors.hpp"
#include "trust/unicode_categories.hpp"

namespace {

using updater::ManifestSecurityError;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "property violated: %s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

void check(bool ok, const char* what, std::string_view input) {
  if (!ok) fail(what, input);
}

std::string encode_utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

char32_t decode_at(std::string_view text, std::size_t i, std::size_t length) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  if (length == 1) return b(0);
  if (length == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (length == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// The quoted form must be well-formed UTF-8 that holds nothing invisible:
// no control character and nothing of the escaped categories.
void check_quoted_is_safe(const std::string& quoted, std::string_view input) {
  check(updater::platform::is_well_formed_utf8(quoted), "quoted form is not well-formed UTF-8", input);
  for (std::size_t i = 0; i < quoted.size();) {
    std::size_t length = updater::platform::utf8_sequence_length(quoted, i);
    char32_t cp = decode_at(quoted, i, length);
    check(cp >= 0x20 && cp != 0x7F, "control character in the quoted form", input);
    check(!updater::in_escaped_category(cp), "character of an escaped category in the quoted form", input);
    i += length;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case digits are not written
}

// Reads a quoted form back; for well-formed input it must give the input.
std::string unquote(const std::string& quoted, std::string_view input) {
  check(quoted.size() >= 2, "quoted form shorter than its quotes", input);
  char quote = quoted.front();
  check(quote == '\'' || quote == '"', "quoted form opens with no quote", input);
  check(quoted.back() == quote, "quoted form closes with another quote", input);
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    char c = quoted[i];
    check(c != quote, "enclosing quote unescaped inside", input);
    if (c != '\\') {
      out += c;
      continue;
    }
    check(i + 2 < quoted.size(), "dangling backslash", input);
    char kind = quoted[++i];
    int digits = 0;
    switch (kind) {
      case '\\':
        out += '\\';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        check(kind == quote, "unknown escape", input);
        out += quote;
        continue;
    }
    char32_t cp = 0;
    for (int k = 0; k < digits; ++k) {
      check(i + 2 < quoted.size(), "escape cut short", input);
      int v = hex_digit(quoted[++i]);
      check(v >= 0, "escape with a digit that is not lower-case hexadecimal", input);
      cp = (cp << 4) | static_cast<char32_t>(v);
    }
    check(cp <= 0x10FFFF, "escape beyond U+10FFFF", input);
    out += encode_utf8(cp);
  }
  return out;
}

bool written_form_passes(std::string_view path) {
  if (path.empty() || path.find_first_of("\\:") != std::string_view::npos || path.front() == '/')
    return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

constexpr std::string_view refusal_prefixes[] = {
    "Invalid path entry: ",        "Unsafe path in manifest: ",
    "Absolute path in manifest: ", "Path traversal attempt in manifest: ",
    "Path escapes game folder: ",
};

void check_refusal(const std::string& message, std::string_view input, const std::string& quoted) {
  for (std::string_view prefix : refusal_prefixes) {
    if (message.compare(0, prefix.size(), prefix) == 0) {
      check(message.substr(prefix.size()) == quoted, "refusal does not end in the quoted form", input);
      return;
    }
  }
  fail("refusal with an unknown message", input);
}

std::string game_folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An empty game folder of our own: resolution only reads the file system.
  char pattern[] = "/tmp/fuzz_confinement_XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  game_folder = pattern;
  std::atexit([] { ::rmdir(game_folder.c_str()); });
  updater::Config config = updater::builtin_config();
  config.BASE_PATH = game_folder;
  updater::install_configuration(std::move(config));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string quoted = updater::quoted_form(input);
  check_quoted_is_safe(quoted, input);
  if (updater::platform::is_well_formed_utf8(input)) {
    check(unquote(quoted, input) == input, "quoted form does not read back to the input", input);
  }

  try {
    std::string local = updater::sanitize_manifest_rel_path(input);
    check(written_form_passes(input), "a refused written form was accepted", input);
    check(local == game_folder + "/" + std::string(input),
          "local path is not the game folder joined with the path", input);
  } catch (const ManifestSecurityError& e) {
    // The game folder is empty, so nothing can lead out of it by a link.
    check(!written_form_passes(input), "a sound written form was refused", input);
    check_refusal(e.what(), input, quoted);
  }

  // The same bytes as a JSON document: a value that is not text is refused
  // as an invalid entry, text takes the path above.
  auto value = nlohmann::ordered_json::parse(input, nullptr, false);
  if (!value.is_discarded() && !value.is_string()) {
    try {
      updater::sanitize_manifest_rel_path(value);
      fail("a JSON value that is not text was accepted", input);
    } catch (const ManifestSecurityError& e) {
      check(std::string(e.what()) == "Invalid path entry: " + value.dump(), "wrong refusal of a JSON value",
            input);
    }
  }
  return 0;
}
