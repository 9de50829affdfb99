// Feeds arbitrary bytes to the gzip decoder of compressed copies.
// Checked on every input: the decoder returns or throws GzipError, nothing
// else; its output never exceeds the limit by more than one byte; a smaller
// limit gives a prefix of the same output; the same input fed in pieces, cut
// where the input itself says, decodes to the same output or fails as well;
// and the input, compressed by zlib as two members followed by zero
// padding, decodes back to itself.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine/gzip.hpp"

namespace {

using updater::ByteBuffer;
using updater::gunzip;
using updater::GzipDecoder;
using updater::GzipError;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "property violated: %s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

void check(bool ok, const char* what, std::string_view input) {
  if (!ok) fail(what, input);
}

constexpr std::size_t limit = 1 << 20;

std::optional<std::string> decode(std::string_view input, std::size_t cap) {
  try {
    std::string out = gunzip(input, cap);
    check(out.size() <= cap + 1, "output longer than the limit plus one", input);
    return out;
  } catch (const GzipError&) {
    return std::nullopt;
  } catch (...) {
    fail("an exception other than GzipError", input);
  }
}

// The same decoding of the input fed in pieces of 1 to 64 bytes, their
// sizes read from the input's own bytes.
std::optional<std::string> decode_in_pieces(std::string_view input, std::size_t cap) {
  std::string out;
  ByteBuffer room;
  try {
    GzipDecoder decoder(cap, room, [&](std::string_view piece) { out += piece; });
    for (std::size_t at = 0, n = 0; at < input.size(); at += n) {
      n = 1 + static_cast<unsigned char>(input[at]) % 64;
      if (!decoder.feed(input.substr(at, n))) return out;
    }
    decoder.finish();
    return out;
  } catch (const GzipError&) {
    return std::nullopt;
  } catch (...) {
    fail("an exception other than GzipError from pieces", input);
  }
}

std::string gzip_member(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::optional<std::string> whole = decode(input, limit);
  if (whole && !whole->empty()) {
    const std::size_t smaller = whole->size() / 2;
    const std::optional<std::string> part = decode(input, smaller);
    // Past the limit the rest of the input is not examined, so a shorter
    // limit can only succeed where the longer one did.
    check(part.has_value(), "a smaller limit fails where a larger one succeeded", input);
    check(*part == whole->substr(0, smaller + 1), "a smaller limit gives other bytes", input);
  }

  check(decode_in_pieces(input, limit) == whole, "pieces decode otherwise than the whole", input);

  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  const std::string packed =
      gzip_member(input.substr(0, split)) + gzip_member(input.substr(split)) + std::string(size % 5, '\0');
  const std::optional<std::string> round_trip = decode(packed, limit);
  check(round_trip.has_value(), "zlib's gzip output is refused", input);
  check(*round_trip == input, "zlib's gzip output decodes to other bytes", input);
  check(decode_in_pieces(packed, limit) == round_trip, "zlib's gzip output in pieces decodes otherwise",
        input);
  return 0;
}
