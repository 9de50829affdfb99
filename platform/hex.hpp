// Hexadecimal digits: bytes as lowercase pairs, and pairs back to bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace updater::platform {

inline constexpr char hex_digits[] = "0123456789abcdef";

// The value of one hexadecimal digit of either case; -1 for any other
// character.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte as two lowercase digits.
std::string to_hex(std::string_view bytes);
std::string to_hex(const unsigned char* data, std::size_t size);

// The low `digits` hexadecimal digits of `value`, most significant first.
void append_hex(std::string& out, std::uint32_t value, int digits);

// The bytes that pairs of digits of either case give; nothing when the text
// has an odd length or any character that is not a digit.
std::optional<std::string> from_hex(std::string_view text);

}  // namespace updater::platform
