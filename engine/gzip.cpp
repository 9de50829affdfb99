#include "engine/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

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

}  // namespace

// The decoding itself, one stage of the gzip format after another, so that
// the input may arrive in pieces of any size: a header, a trailer or a run
// of padding may be cut anywhere. It ends where decoding the whole input at
// once would end, with the same failure.
struct GzipDecoder::State {
  enum class Stage {
    Fixed,        // the fixed part of a member's header; also before the first byte
    ExtraLength,  // the length of FEXTRA
    Extra,        // the FEXTRA bytes, skipped
    Name,         // FNAME, up to its zero byte
    Comment,      // FCOMMENT, up to its zero byte
    HeaderCrc,    // FHCRC, skipped unverified
    Deflate,
    Trailer,
    Padding,  // zero bytes after a complete member
    Full,     // the output has reached the cap: nothing more is looked at
  };

  // `keep`: the output gathers in `output`; otherwise `output` is only the
  // room of the piece being made, emptied before each.
  State(std::size_t cap, ByteBuffer& output, bool keep, PieceObserver on_piece)
      : cap(cap), output(output), keep(keep), on_piece(std::move(on_piece)) {}

  bool feed(std::string_view input) {
    while (true) {
      switch (stage) {
        case Stage::Full:
          return false;
        case Stage::Deflate:
          input = inflate_some(input);
          if (stage == Stage::Deflate) return true;
          continue;
        default:
          break;
      }
      if (input.empty()) return true;
      input = take_framing(input);
    }
  }

  void finish() const {
    switch (stage) {
      case Stage::Full:
      case Stage::Padding:
        return;
      case Stage::Fixed: {
        if (have == 0) return;  // nothing at all, which decodes to nothing
        // A prefix of a valid header is a truncation; anything else is not gzip.
        static constexpr unsigned char start[] = {0x1f, 0x8b, 0x08};
        for (std::size_t i = 0; i < std::min(have, sizeof start); ++i)
          if (header[i] != start[i]) throw GzipError("not gzip data");
        truncated();
      }
      default:
        truncated();
    }
  }

  // The header, trailer and padding bytes at the start of `input`; returns
  // what follows them.
  std::string_view take_framing(std::string_view input) {
    const auto byte = [&] {
      const auto b = static_cast<unsigned char>(input.front());
      input.remove_prefix(1);
      return b;
    };
    switch (stage) {
      case Stage::Fixed:
        while (have < fixed_header_size && !input.empty()) header[have++] = byte();
        if (have == fixed_header_size) {
          if (header[0] != 0x1f || header[1] != 0x8b) throw GzipError("not gzip data");
          if (header[2] != 8) throw GzipError("unsupported gzip compression method");
          flags = header[3];
          next_field(0);
        }
        break;
      case Stage::ExtraLength:
        header[have++] = byte();
        if (have == 2) {
          skip = header[0] | static_cast<std::size_t>(header[1]) << 8;
          stage = Stage::Extra;
          if (skip == 0) next_field(1);
        }
        break;
      case Stage::Extra:
      case Stage::HeaderCrc: {
        const std::size_t n = std::min(skip, input.size());
        input.remove_prefix(n);
        skip -= n;
        if (skip == 0) next_field(stage == Stage::Extra ? 1 : 4);
        break;
      }
      case Stage::Name:
      case Stage::Comment: {
        const std::size_t end = input.find('\0');
        if (end == std::string_view::npos) return {};
        input.remove_prefix(end + 1);
        next_field(stage == Stage::Name ? 2 : 3);
        break;
      }
      case Stage::Trailer:
        while (have < trailer_size && !input.empty()) header[have++] = byte();
        if (have == trailer_size) {
          const std::string_view trailer(reinterpret_cast<const char*>(header), trailer_size);
          if (read_le32(trailer, 0) != crc) throw GzipError("gzip CRC-32 mismatch");
          if (read_le32(trailer, 4) != member_length) throw GzipError("gzip length mismatch");
          stage = Stage::Padding;
        }
        break;
      case Stage::Padding: {
        const std::size_t next = input.find_first_not_of('\0');
        if (next == std::string_view::npos) return {};
        input.remove_prefix(next);
        // What follows the padding must begin another member.
        stage = Stage::Fixed;
        have = 0;
        break;
      }
      case Stage::Deflate:
      case Stage::Full:
        break;
    }
    return input;
  }

  // The first optional field from `from` on (FEXTRA, FNAME, FCOMMENT,
  // FHCRC) that the flags announce, or the deflate data after them.
  void next_field(int from) {
    static constexpr unsigned char field_flags[] = {flag_extra, flag_name, flag_comment, flag_hcrc};
    static constexpr Stage field_stages[] = {Stage::ExtraLength, Stage::Name, Stage::Comment,
                                             Stage::HeaderCrc};
    for (int field = from; field < 4; ++field) {
      if (!(flags & field_flags[field])) continue;
      stage = field_stages[field];
      have = 0;
      skip = 2;  // the header CRC's length; the other fields tell their own
      return;
    }
    inflater.reset();
    crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
    member_length = 0;
    stage = Stage::Deflate;
  }

  // Inflates from `input` until it is used up or the member's deflate data
  // ends; returns what follows.
  std::string_view inflate_some(std::string_view input) {
    z_stream& stream = inflater.stream();
    while (true) {
      if (produced == cap) {
        stage = Stage::Full;
        return {};
      }
      std::size_t room;
      if (keep) {
        output.make_room(1, cap);
        room = std::min({output.tail_room(), cap - output.size(), piece_size});
      } else {
        output.clear();
        room = std::min({output.capacity(), cap - produced, piece_size});
      }
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      stream.avail_in =
          static_cast<uInt>(std::min<std::size_t>(input.size(), std::numeric_limits<uInt>::max()));
      auto* const piece = reinterpret_cast<unsigned char*>(output.tail());
      stream.next_out = piece;
      stream.avail_out = static_cast<uInt>(room);
      const uInt offered = stream.avail_in;

      const int result = inflate(&stream, Z_NO_FLUSH);
      if (result == Z_MEM_ERROR) throw std::bad_alloc();
      if (result == Z_DATA_ERROR || result == Z_NEED_DICT || result == Z_STREAM_ERROR) {
        throw GzipError("invalid deflate data");
      }
      input.remove_prefix(offered - stream.avail_in);
      const std::size_t got = static_cast<std::size_t>(stream.next_out - piece);
      if (got > 0) {
        crc = static_cast<std::uint32_t>(crc32(crc, piece, static_cast<uInt>(got)));
        member_length += static_cast<std::uint32_t>(got);  // modulo 2^32, as the trailer holds it
        output.commit(got);
        produced += got;
        if (on_piece) on_piece(std::string_view(reinterpret_cast<const char*>(piece), got));
      }
      if (result == Z_STREAM_END) {
        // Output that has reached the cap as the member ends stops decoding
        // as well: its trailer and what follows are not looked at.
        stage = produced == cap ? Stage::Full : Stage::Trailer;
        have = 0;
        return produced == cap ? std::string_view() : input;
      }
      // No progress although there is room for output: the deflate data
      // goes on in the input still to come, or is broken.
      if (result == Z_BUF_ERROR) {
        if (input.empty()) return input;
        throw GzipError("invalid deflate data");
      }
      if (input.empty() && stream.avail_out != 0) return input;
    }
  }

  RawInflater inflater;
  std::size_t cap;
  ByteBuffer& output;
  bool keep;
  PieceObserver on_piece;
  std::size_t produced = 0;

  Stage stage = Stage::Fixed;
  unsigned char header[fixed_header_size]{};  // the fixed header, FEXTRA's length or the trailer
  std::size_t have = 0;                       // bytes of them gathered
  std::size_t skip = 0;                       // bytes of FEXTRA or FHCRC still to skip
  unsigned char flags = 0;
  std::uint32_t crc = 0;
  std::uint32_t member_length = 0;
};

namespace {

std::size_t cap_of(std::size_t limit) {
  return limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
}

}  // namespace

void gunzip_into(std::string_view input, std::size_t limit, ByteBuffer& output,
                 const PieceObserver& on_piece) {
  const std::size_t cap = cap_of(limit);
  output.clear();
  if (input.empty()) return;
  output.reserve(announced_length(input, cap));
  GzipDecoder::State state(cap, output, true, on_piece);
  state.feed(input);
  state.finish();
}

std::string gunzip(std::string_view input, std::size_t limit) {
  ByteBuffer output;
  gunzip_into(input, limit, output);
  return std::string(output.view());
}

GzipDecoder::GzipDecoder(std::size_t limit, ByteBuffer& room, PieceObserver on_piece) {
  room.clear();
  room.reserve(piece_size);
  state_ = std::make_unique<State>(cap_of(limit), room, false, std::move(on_piece));
}

GzipDecoder::~GzipDecoder() = default;

bool GzipDecoder::feed(std::string_view input) { return state_->feed(input); }

void GzipDecoder::finish() { state_->finish(); }

std::uint64_t GzipDecoder::output_size() const noexcept { return state_->produced; }

bool GzipDecoder::past_limit() const noexcept { return state_->produced == state_->cap; }

}  // namespace updater
