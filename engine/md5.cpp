#include "engine/md5.hpp"

#include "platform/hex.hpp"

namespace updater {

std::string md5_hex_text(const unsigned char (&raw)[16]) { return platform::to_hex(raw, sizeof raw); }

}  // namespace updater
