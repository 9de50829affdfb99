#include "engine/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

namespace updater {
namespace {

constexpr unsigned char flag_hcrc = 0x02;
constexpr unsigned char flag_extra = 0x04;
constexpr unsigned char flag_name = 0x08;
constexpr unsigned char flag_comment = 0x10;

constexpr std::size_t fixed_header_size = 10;
constexpr std::size_t trailer_size = 8;

std::uint32_t read_le32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

[[noreturn]] void truncated() { throw GzipError("gzip data ends early"); }

// The offset of the deflate data of the member whose header starts at `at`.
std::size_t skip_member_header(std::string_view input, std::size_t at) {
  if (input.size() - at < fixed_header_size) {
    // A prefix of a valid header is a truncation; anything else is not gzip.
    const std::string_view rest = input.substr(at);
    static constexpr char start[] = {'\x1f', '\x8b', '\x08'};
    if (std::string_view(start, std::min(rest.size(), sizeof start)) != rest.substr(0, sizeof start)) {
      throw GzipError("not gzip data");
    }
    truncated();
  }
  if (static_cast<unsigned char>(input[at]) != 0x1f || static_cast<unsigned char>(input[at + 1]) != 0x8b) {
    throw GzipError("not gzip data");
  }
  if (static_cast<unsigned char>(input[at + 2]) != 8) throw GzipError("unsupported gzip compression method");
  const auto flags = static_cast<unsigned char>(input[at + 3]);
  std::size_t pos = at + fixed_header_size;

  if (flags & flag_extra) {
    if (input.size() - pos < 2) truncated();
    const std::size_t extra_length = static_cast<unsigned char>(input[pos]) |
                                     static_cast<std::size_t>(static_cast<unsigned char>(input[pos + 1]))
                                         << 8;
    pos += 2;
    if (input.size() - pos < extra_length) truncated();
    pos += extra_length;
  }
  for (const unsigned char text_flag : {flag_name, flag_comment}) {
    if (!(flags & text_flag)) continue;
    const std::size_t end = input.find('\0', pos);
    if (end == std::string_view::npos) truncated();
    pos = end + 1;
  }
  if (flags & flag_hcrc) {
    // The header CRC is skipped unverified.
    if (input.size() - pos < 2) truncated();
    pos += 2;
  }
  return pos;
}

class RawInflater {
 public:
  RawInflater() {
    const int result = inflateInit2(&stream_, -MAX_WBITS);
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    if (result != Z_OK) throw GzipError("the deflate decoder cannot start");
  }
  ~RawInflater() { inflateEnd(&stream_); }
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  z_stream& stream() { return stream_; }
  void reset() {
    if (inflateReset(&stream_) != Z_OK) throw GzipError("the deflate decoder cannot restart");
  }

 private:
  z_stream stream_{};
};

// Inflation hands its output over in pieces of at most this size, so that
// the CRC-32 and the caller's digest read each piece while it is still in
// the processor's cache.
constexpr std::size_t piece_size = 256 * 1024;

// Deflate cannot expand its input by more than this factor; a trailer that
// claims more is not believed when the output's room is first sized.
constexpr std::size_t max_deflate_ratio = 1032;

// The output length that the last member's trailer announces, bounded by
// what the input could hold and by `cap`. Only a first size for the output:
// the trailer of one member among several, or a hostile one, may tell less
// or more, and the output grows when it tells less.
std::size_t announced_length(std::string_view input, std::size_t cap) {
  if (input.size() < fixed_header_size + trailer_size) return 0;
  const std::size_t isize = read_le32(input, input.size() - 4);
  const std::size_t most = input.size() > std::numeric_limits<std::size_t>::max() / max_deflate_ratio
                               ? std::numeric_limits<std::size_t>::max()
                               : input.size() * max_deflate_ratio;
  return std::min({isize, most, cap});
}

// Walks the members of `input` and inflates them into `output`, stopping
// once it holds `cap` bytes. Every piece is handed to `on_piece` as soon as
// it is in place.
void decode_members(std::string_view input, std::size_t cap, ByteBuffer& output,
                    const PieceObserver& on_piece) {
  if (input.empty()) return;

  RawInflater inflater;
  z_stream& stream = inflater.stream();
  output.reserve(announced_length(input, cap));
  std::size_t pos = 0;

  while (true) {
    pos = skip_member_header(input, pos);
    inflater.reset();
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
    std::uint32_t member_length = 0;

    int result = Z_OK;
    while (result != Z_STREAM_END) {
      if (output.size() == cap) return;
      output.make_room(1, cap);
      const std::size_t room = std::min({output.tail_room(), cap - output.size(), piece_size});
      const std::size_t in_left = input.size() - pos;
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + pos));
      stream.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, std::numeric_limits<uInt>::max()));
      auto* const piece = reinterpret_cast<unsigned char*>(output.tail());
      stream.next_out = piece;
      stream.avail_out = static_cast<uInt>(room);
      const uInt offered = stream.avail_in;

      result = inflate(&stream, Z_NO_FLUSH);
      if (result == Z_MEM_ERROR) throw std::bad_alloc();
      if (result == Z_DATA_ERROR || result == Z_NEED_DICT || result == Z_STREAM_ERROR) {
        throw GzipError("invalid deflate data");
      }
      const std::size_t consumed = offered - stream.avail_in;
      const std::size_t got = static_cast<std::size_t>(stream.next_out - piece);
      pos += consumed;
      if (got > 0) {
        crc = static_cast<std::uint32_t>(crc32(crc, piece, static_cast<uInt>(got)));
        member_length += static_cast<std::uint32_t>(got);  // modulo 2^32, as the trailer holds it
        output.commit(got);
        if (on_piece) on_piece(std::string_view(reinterpret_cast<const char*>(piece), got));
      }
      // No progress although there is room for output: the input is used up
      // before the deflate data ends.
      if (result == Z_BUF_ERROR) {
        if (pos == input.size()) truncated();
        throw GzipError("invalid deflate data");
      }
    }

    // Output that has reached the cap as the member ends stops decoding as
    // well: its trailer and what follows are not looked at.
    if (output.size() == cap) return;
    if (input.size() - pos < trailer_size) truncated();
    if (read_le32(input, pos) != crc) throw GzipError("gzip CRC-32 mismatch");
    if (read_le32(input, pos + 4) != member_length) throw GzipError("gzip length mismatch");
    pos += trailer_size;

    while (pos < input.size() && input[pos] == '\0') ++pos;
    if (pos == input.size()) return;
  }
}

}  // namespace

void gunzip_into(std::string_view input, std::size_t limit, ByteBuffer& output,
                 const PieceObserver& on_piece) {
  const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  output.clear();
  decode_members(input, cap, output, on_piece);
}

std::string gunzip(std::string_view input, std::size_t limit) {
  ByteBuffer output;
  gunzip_into(input, limit, output);
  return std::string(output.view());
}

}  // namespace updater
