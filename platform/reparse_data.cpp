#include "platform/reparse_data.hpp"

#include "platform/utf8.hpp"

namespace updater::platform {
namespace {

// Byte by byte, so that neither the host's byte order nor the alignment of
// the buffer matters.
std::uint16_t read_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t read_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Where the fixed fields lie.
constexpr std::size_t header_size = 8;  // tag, data length, reserved
constexpr std::size_t substitute_name_field = 8;
constexpr std::size_t print_name_field = 12;
constexpr std::size_t symlink_flags_field = 16;
constexpr std::size_t mount_point_path_buffer = 16;
constexpr std::size_t symlink_path_buffer = 20;

// The name whose offset and length (in bytes, from the start of the path
// buffer) stand at `field`; nothing when it does not lie wholly before `end`.
// `field` + 4 <= `path_buffer` <= `end` holds for every caller.
std::optional<std::u16string> name_at(const unsigned char* data, std::size_t field, std::size_t path_buffer,
                                      std::size_t end) {
  const std::size_t offset = read_u16(data + field);
  const std::size_t length = read_u16(data + field + 2);
  // Both are at most 0xFFFF, so the sum cannot wrap in a size_t.
  if (length % 2 != 0 || offset + length > end - path_buffer) return std::nullopt;
  const unsigned char* p = data + path_buffer + offset;
  std::u16string name(length / 2, u'\0');
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char16_t>(read_u16(p + 2 * i));
  return name;
}

}  // namespace

std::optional<ReparseTarget> parse_reparse_data(const unsigned char* data, std::size_t size) {
  if (data == nullptr || size < header_size) return std::nullopt;
  const std::uint32_t tag = read_u32(data);
  ReparseTarget out;
  std::size_t path_buffer = 0;
  if (tag == reparse_tag_symlink) {
    out.kind = ReparseKind::SymbolicLink;
    path_buffer = symlink_path_buffer;
  } else if (tag == reparse_tag_mount_point) {
    out.kind = ReparseKind::Junction;
    path_buffer = mount_point_path_buffer;
  } else {
    return std::nullopt;  // another kind of reparse point: not followed here
  }
  // The tag's data is all that counts: a buffer may be larger than it, but
  // never shorter.
  const std::size_t end = header_size + read_u16(data + 4);
  if (end > size || end < path_buffer) return std::nullopt;
  if (out.kind == ReparseKind::SymbolicLink) {
    out.relative = (read_u32(data + symlink_flags_field) & symlink_flag_relative) != 0;
  }
  std::optional<std::u16string> substitute = name_at(data, substitute_name_field, path_buffer, end);
  std::optional<std::u16string> print = name_at(data, print_name_field, path_buffer, end);
  if (!substitute || !print) return std::nullopt;
  // The substitute name is the one the system follows; the print name is
  // only shown to people and may say anything, so it never decides where a
  // link leads.
  if (out.relative) {
    if (substitute->empty()) return std::nullopt;
    out.target = std::move(*substitute);
    return out;
  }
  constexpr std::u16string_view nt_prefix = u"\\??\\";
  if (substitute->size() <= nt_prefix.size() || std::u16string_view(*substitute).substr(0, 4) != nt_prefix) {
    return std::nullopt;  // not a name that the system's paths can reach
  }
  out.target = u"\\\\?\\" + substitute->substr(nt_prefix.size());
  return out;
}

std::optional<std::string> utf8_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace updater::platform
