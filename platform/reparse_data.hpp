// The stored target of a Windows symbolic link or junction, read from the
// reparse data that the file system hands back for it. Pure and portable, so
// that every branch of the reading runs on any machine, whatever links that
// machine can make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace updater::platform {

// The reparse tags and the flag that the reading understands, with the
// values that the Windows headers give them.
inline constexpr std::uint32_t reparse_tag_symlink = 0xA000000C;
inline constexpr std::uint32_t reparse_tag_mount_point = 0xA0000003;
inline constexpr std::uint32_t symlink_flag_relative = 1;

enum class ReparseKind {
  SymbolicLink,
  Junction,  // also a folder on which a volume is mounted
};

struct ReparseTarget {
  ReparseKind kind = ReparseKind::SymbolicLink;
  // Counts from the link's own folder; only a symbolic link can be relative.
  bool relative = false;
  // The name that the system follows when it opens the link: the relative
  // path as stored, or an absolute one in the "\\?\" form ("\\?\C:\games",
  // "\\?\UNC\server\share", "\\?\Volume{...}\").
  std::u16string target;
};

// The link that `size` bytes of reparse data at `data` describe, laid out as
// the file system returns them (little-endian: tag, data length, reserved,
// the substitute and print names' offsets and lengths, a symbolic link's
// flags, then the names). Nothing for data of another tag, and for data that
// is malformed: cut short, a length or name reaching past its end, a name of
// an odd number of bytes, or no target to follow. Nothing outside the `size`
// bytes is ever read.
std::optional<ReparseTarget> parse_reparse_data(const unsigned char* data, std::size_t size);

// `text` as UTF-8; nothing when it holds a surrogate without its pair, which
// no UTF-8 text can carry.
std::optional<std::string> utf8_from_utf16(std::u16string_view text);

}  // namespace updater::platform
