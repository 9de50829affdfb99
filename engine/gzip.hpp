// The gzip decoder of compressed copies: members joined, zero padding after
// a complete member, CRC-32 and length checked, output bounded.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "engine/byte_buffer.hpp"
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

// Sees each piece of decoded output once, in order, right after it is made.
using PieceObserver = std::function<void(std::string_view)>;

// The same decoding into `output`, which is emptied first and whose room is
// kept and used; inflation runs once, into `output` itself. Each piece is
// also handed to `on_piece` while it is fresh. When this throws, `output`
// holds what was decoded before the fault.
void gunzip_into(std::string_view input, std::size_t limit, ByteBuffer& output,
                 const PieceObserver& on_piece = {});

}  // namespace updater
