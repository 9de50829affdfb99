// The reader of release metadata on arbitrary bytes: it gives a record or
// throws Failure, nothing else; a record that it gives has a release of 1
// or more and a digest of 64 lowercase hexadecimal digits, and the document
// written from it reads back as the same record. Every time it reads back
// is written as the text it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/failure.hpp"
#include "engine/release_metadata.hpp"

namespace {

void require(bool property) {
  if (!property) std::abort();
}

bool lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto seconds = updater::parse_utc_time(bytes)) {
    require(updater::format_utc_time(*seconds) == bytes);
  }
  updater::ReleaseMetadata metadata;
  try {
    metadata = updater::parse_release_metadata(bytes);
  } catch (const updater::Failure&) {
    return 0;
  }
  require(metadata.release >= 1);
  require(metadata.manifest_sha256.size() == 64 && lower_hex(metadata.manifest_sha256));
  require(updater::parse_release_metadata(updater::release_metadata_document(metadata)) == metadata);
  return 0;
}
