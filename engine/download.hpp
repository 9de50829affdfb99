// The download of one manifest entry: the compressed copy first when the
// manifest offers one, silently the plain file otherwise; size and digest
// checked; installed atomically. Each body streams to the file's exclusive
// temporary file as it arrives, a compressed copy decoded on the way, so
// that a download holds a few pieces in memory whatever the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "config/config.hpp"
#include "engine/byte_buffer.hpp"
#include "engine/http.hpp"
#include "engine/manifest_entry.hpp"

namespace updater {

// The room in which the files of one run are received and decoded, a
// piece at a time. It is kept from one file to the next; it is given back
// when the object ends (with the run), and after any file that grew it
// beyond `kept_capacity`.
struct DownloadBuffers {
  static constexpr std::size_t kept_capacity = std::size_t{128} << 20;

  ByteBuffer body;     // the file's bytes on their way to its temporary file
  ByteBuffer decoded;  // the piece being decoded from a compressed copy

  // Called after each file: empties both, and gives back the room of any
  // that has grown beyond `kept_capacity`.
  void trim() noexcept;
};

// Returns once the file is installed at `local_path`, whose folder exists.
// Throws an ordinary failure, never ManifestSecurityError.
void _download_file(HttpClient& http, const std::string& base_url, const std::string& rel_path,
                    const ManifestEntry& entry, const std::string& local_path);

// Told, as the file arrives, how many of its bytes have arrived so far: the
// decoded bytes of a compressed copy, the bytes of the plain file. When the
// copy gives way, the plain file counts again from its own first byte.
using FileBytesSeen = std::function<void(std::uint64_t bytes_so_far)>;

class FetchedPacks;

// The same with the room of a run, used and kept for the next file. With
// the run's fetched `packs`, a small file that one holds and the list and
// chunks of a chunked file are taken from them; whatever they cannot give
// is fetched as without them.
void _download_file(HttpClient& http, const std::string& base_url, const std::string& rel_path,
                    const ManifestEntry& entry, const std::string& local_path, DownloadBuffers& buffers,
                    const FileBytesSeen& seen = {}, FetchedPacks* packs = nullptr);

}  // namespace updater
