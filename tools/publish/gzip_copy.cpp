#include "tools/publish/gzip_copy.hpp"

#include <zlib.h>

#include <algorithm>

#include "trust/errors.hpp"

namespace updater::publish {

struct GzipWriter::State {
  z_stream z{};
  uLong crc = 0;
  std::uint32_t length = 0;  // modulo 2^32, as the trailer holds it
  bool header_written = false;
};

namespace {

void append_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Runs deflate until it has taken all its input (or, when finishing, until
// the stream ends), appending everything it produces.
void pump(z_stream& z, int flush, std::string& out) {
  unsigned char buf[64 * 1024];
  int rc = Z_OK;
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) throw Failure("deflate failed");
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - z.avail_out);
  } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
}

void write_header(std::string& out) {
  // ID1 ID2 CM FLG, MTIME 0, XFL 2 (best compression), OS 255 (unknown).
  static constexpr unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 255};
  out.append(reinterpret_cast<const char*>(header), sizeof header);
}

}  // namespace

GzipWriter::GzipWriter() : state_(std::make_unique<State>()) {
  // Raw deflate (negative window bits): the header and trailer are written
  // here, so that no field of them depends on the machine or the zlib build.
  if (deflateInit2(&state_->z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw Failure("cannot start deflate");
  }
  state_->crc = crc32(0L, Z_NULL, 0);
}

GzipWriter::~GzipWriter() { deflateEnd(&state_->z); }

void GzipWriter::add(std::string_view piece, std::string& out) {
  if (!state_->header_written) {
    write_header(out);
    state_->header_written = true;
  }
  auto& z = state_->z;
  while (!piece.empty()) {
    // zlib counts in uInt; very large pieces go in parts.
    const std::size_t n = std::min<std::size_t>(piece.size(), std::size_t{1} << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(n);
    state_->crc = crc32(state_->crc, z.next_in, z.avail_in);
    state_->length += static_cast<std::uint32_t>(n);
    pump(z, Z_NO_FLUSH, out);
    piece.remove_prefix(n);
  }
}

void GzipWriter::finish(std::string& out) {
  if (!state_->header_written) {
    write_header(out);
    state_->header_written = true;
  }
  state_->z.next_in = nullptr;
  state_->z.avail_in = 0;
  pump(state_->z, Z_FINISH, out);
  append_le32(out, static_cast<std::uint32_t>(state_->crc));
  append_le32(out, state_->length);
}

std::string gzip_bytes(std::string_view data) {
  GzipWriter writer;
  std::string out;
  writer.add(data, out);
  writer.finish(out);
  return out;
}

}  // namespace updater::publish
