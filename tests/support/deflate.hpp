// Compressed data made with zlib itself, for the tests of the gzip decoder and
// of downloads through compressed copies.
#pragma once

#include <zlib.h>

#include <string>

namespace updater::test {

// `data` deflated in one go. `window_bits` picks the framing as zlib does:
// -MAX_WBITS raw deflate data, 16 + MAX_WBITS one gzip member.
std::string deflate_with(const std::string& data, int window_bits, int level = Z_DEFAULT_COMPRESSION);

// One gzip member of `data`, compressed at zlib's best level.
inline std::string gzip(const std::string& data) {
  return deflate_with(data, 16 + MAX_WBITS, Z_BEST_COMPRESSION);
}

// Raw deflate data of `data`, without any framing.
inline std::string raw_deflate(const std::string& data, int level = Z_DEFAULT_COMPRESSION) {
  return deflate_with(data, -MAX_WBITS, level);
}

}  // namespace updater::test
