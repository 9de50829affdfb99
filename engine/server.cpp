#include "engine/server.hpp"

#include "config/config.hpp"
#include "config/failure.hpp"
#include "platform/utf8.hpp"
#include "trust/signature.hpp"

namespace updater {

namespace {

bool stays_unencoded(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string build_server_base_url() {
  const Config& c = config();
  // The port is always written, even the scheme's default, so that the Host
  // header names it too.
  std::string url = c.USE_HTTPS ? "https" : "http";
  url += "://";
  url += c.SERVER_ADDRESS;
  url += ':';
  url += c.SERVER_PORT;
  url += '/';
  return url;
}

std::string client_folder_url(std::string_view base_url, std::string_view access_key) {
  std::string url(base_url);
  url += access_key;
  url += '/';
  return url;
}

std::string encode_url_path(std::string_view path) {
  // A text that is not UTF-8 has no bytes that could name the file on the
  // server; guessing an encoding would request some other file.
  if (!platform::is_well_formed_utf8(path)) {
    throw Failure("The path cannot be written into a URL: it is not well-formed UTF-8 text");
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size());
  for (const char ch : path) {
    const auto byte = static_cast<unsigned char>(ch);
    if (stays_unencoded(byte)) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += digits[byte >> 4];
      encoded += digits[byte & 0x0F];
    }
  }
  return encoded;
}

std::string signature_text(std::string_view body) {
  const std::string text = platform::drop_ill_formed_utf8(body);
  return std::string(trim_unicode_space(text));
}

}  // namespace updater
