// The INI reader of the settings file on arbitrary bytes: it never crashes,
// a parsed file reads the same with CR LF line ends, and every value that
// expands is well-formed UTF-8 and equals its raw text when that holds no "%".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/ini.hpp"
#include "config/settings.hpp"
#include "platform/utf8.hpp"

namespace {

void require(bool property) {
  if (!property) std::abort();
}

void check_section(const updater::ini::Document& document, const updater::ini::Document* other,
                   const std::string& section) {
  for (const std::string& key : document.keys(section)) {
    const auto raw = document.raw_value(section, key);
    require(raw.has_value());
    const updater::ini::Lookup found = document.value(section, key);
    require(found.status == updater::ini::Lookup::Status::Found ||
            found.status == updater::ini::Lookup::Status::Unreadable);
    if (found.status == updater::ini::Lookup::Status::Found) {
      require(updater::platform::is_well_formed_utf8(found.value));
      if (raw->find('%') == std::string::npos) require(found.value == *raw);
    }
    if (other != nullptr) {
      const updater::ini::Lookup again = other->value(section, key);
      require(again.status == found.status && again.value == found.value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)updater::read_client_setting(bytes);
  const auto document = updater::ini::Document::parse(bytes);
  if (!document) return 0;

  std::optional<updater::ini::Document> crlf;
  if (bytes.find('\r') == std::string_view::npos) {
    std::string converted;
    for (char c : bytes) {
      if (c == '\n') converted += '\r';
      converted += c;
    }
    crlf = updater::ini::Document::parse(converted);
    require(crlf.has_value());
    require(crlf->section_names() == document->section_names());
  }
  const updater::ini::Document* other = crlf ? &*crlf : nullptr;
  check_section(*document, other, std::string(updater::ini::default_section));
  for (const std::string& section : document->section_names()) check_section(*document, other, section);
  return 0;
}
