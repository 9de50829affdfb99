// MD5 digests as 32 lowercase hexadecimal digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace updater {

// The digest of the file's contents; nothing when there is nothing to digest
// (missing, a dangling link, a folder, unreadable). Never throws for a reason
// of the file system.
std::optional<std::string> get_md5(const std::string& filepath);

std::string get_md5_bytes(std::string_view data);

}  // namespace updater
