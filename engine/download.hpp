// The download of one manifest entry: the compressed copy first when the
// manifest offers one, silently the plain file otherwise; size and digest
// checked; installed atomically.
#pragma once

#include <cstddef>
#include <string>

#include "config/config.hpp"
#include "engine/byte_buffer.hpp"
#include "engine/http.hpp"
#include "engine/manifest_entry.hpp"

namespace updater {

// The room in which the files of one run are received and decoded. It is
// kept from one file to the next, so that each large file does not cost a
// fresh set of memory pages; it is given back when the object ends (with the
// run), and after any file that grew it beyond `kept_capacity`.
struct DownloadBuffers {
  static constexpr std::size_t kept_capacity = std::size_t{128} << 20;

  ByteBuffer body;     // a received body: a plain file or a compressed copy
  ByteBuffer decoded;  // the data decoded from a compressed copy

  // Called after each file: empties both, and gives back the room of any
  // that has grown beyond `kept_capacity`.
  void trim() noexcept;
};

// Returns once the file is installed at `local_path`, whose folder exists.
// Throws an ordinary failure, never ManifestSecurityError.
void _download_file(HttpClient& http, const std::string& base_url, const std::string& rel_path,
                    const ManifestEntry& entry, const std::string& local_path);

// The same with the room of a run, used and kept for the next file.
void _download_file(HttpClient& http, const std::string& base_url, const std::string& rel_path,
                    const ManifestEntry& entry, const std::string& local_path, DownloadBuffers& buffers);

}  // namespace updater
