// The gzip decoder of compressed copies: members joined, zero padding after
// a complete member, CRC-32 and length checked, output bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "trust/errors.hpp"

namespace updater {

class GzipError : public Failure {
 public:
  using Failure::Failure;
};

// Decodes `input`. Decoding stops as soon as the output holds more than
// `limit` bytes; the result is then `limit` + 1 bytes long and the rest of
// the input is not examined. Throws GzipError for input that is not gzip.
std::string gunzip(std::string_view input, std::size_t limit);

}  // namespace updater
