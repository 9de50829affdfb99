// The gzip decoder of compressed copies: members joined, zero padding after
// a complete member, CRC-32 and length checked, output bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/failure.hpp"
#include "engine/byte_buffer.hpp"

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

// The same decoding of a body that arrives in pieces, so that neither the
// input nor the output is ever held whole: each piece of input is decoded as
// it is fed, and each piece of output is handed to `on_piece` and then
// forgotten. Decoding stops once `limit` + 1 bytes have come out; the input
// after that is not examined. `room` is where inflation writes each piece of
// output; it holds at most a piece, and its room is kept.
class GzipDecoder {
 public:
  GzipDecoder(std::size_t limit, ByteBuffer& room, PieceObserver on_piece);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next bytes of the input. False once the output has reached
  // `limit` + 1 bytes: nothing more is taken. Throws GzipError for input
  // that is not gzip; the decoder is of no further use then.
  bool feed(std::string_view input);
  // The input has ended. Throws GzipError when it ended inside a member (or
  // inside a header that is not gzip's); nothing when the output reached
  // `limit` + 1 bytes first.
  void finish();

  // The bytes of output so far, at most `limit` + 1.
  std::uint64_t output_size() const noexcept;
  bool past_limit() const noexcept;

 private:
  friend void gunzip_into(std::string_view, std::size_t, ByteBuffer&, const PieceObserver&);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace updater
