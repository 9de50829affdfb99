#include "trust/signature.hpp"

#include "config/config.hpp"
#include "platform/hex.hpp"
#include "trust/ed25519.hpp"

namespace updater {
namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The code point that starts at `text[i]` and its length, for the handful of
// white-space characters that trimming knows; 0 length for anything else.
std::size_t unicode_space_length(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 == '\t' || b0 == '\n' || b0 == '\v' || b0 == '\f' || b0 == '\r' || b0 == ' ' ||
      (b0 >= 0x1C && b0 <= 0x1F)) {
    return 1;
  }
  auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (b0 == 0xE2 && at(1) == 0x80) {
    const unsigned b2 = at(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_ascii_space(text[i])) {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;  // a lone digit at the end
    const int high = platform::hex_digit_value(text[i]);
    const int low = platform::hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    i += 2;
  }
  return bytes;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = unicode_space_length(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const std::size_t n = unicode_space_length(text, start);
    if (n == 0 || start + n != text.size()) break;
    text.remove_suffix(n);
  }
  return text;
}

bool verify_signature(std::string_view manifest_bytes, std::optional<std::string_view> signature_hex,
                      std::string_view public_key_hex, bool require_signature) {
  if (public_key_hex.empty()) return !require_signature;
  if (!signature_hex || signature_hex->empty()) return false;

  const auto key = decode_hex(public_key_hex);
  if (!key || key->size() != 32) return false;
  const auto signature = decode_hex(trim_unicode_space(*signature_hex));
  if (!signature || signature->size() != 64) return false;

  return ed25519_verify(std::span<const std::uint8_t, 32>(key->data(), 32),
                        std::span<const std::uint8_t, 64>(signature->data(), 64), manifest_bytes);
}

bool verify_manifest_signature(std::string_view manifest_bytes,
                               std::optional<std::string_view> signature_hex) {
  const Config& c = config();
  if (verify_signature(manifest_bytes, signature_hex, c.SIGNING_PUBLIC_KEY, c.REQUIRE_SIGNATURE)) return true;
  // While the signing key changes, the documents of either key are the
  // deployment's own.
  return !c.SIGNING_PUBLIC_KEY.empty() && !c.SIGNING_NEXT_PUBLIC_KEY.empty() &&
         verify_signature(manifest_bytes, signature_hex, c.SIGNING_NEXT_PUBLIC_KEY, true);
}

}  // namespace updater
