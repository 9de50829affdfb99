#include "tools/publish/staged_checks.hpp"

#include "engine/md5.hpp"
#include "platform/regular_file.hpp"
#include "tools/publish/gzip_copy.hpp"
#include "tools/publish/layout.hpp"
#include "tools/publish/path_rules.hpp"
#include "tools/publish/threads.hpp"

namespace updater::publish {

bool staged_file_verifies(const VerifyOptions& options, const std::string& rel_path,
                          const ManifestEntry& entry, const StagedFileDigest& file) {
  // What check_entry asks of the entry and the file.
  return !manifest_path_problem(rel_path) && entry.hash_is_digest() &&
         entry.size.whole_bytes() == file.size && file.size <= options.max_file_size &&
         file.md5_hex == entry.hash;
}

bool staged_copy_verifies(const std::string& dir, const VerifyOptions& options, const std::string& rel_path,
                          const ManifestEntry& entry, const std::vector<std::uint64_t>& copy_block_ends) {
  if (!entry.compressed) return true;
  const std::optional<std::uint64_t> size = entry.size.whole_bytes();
  if (!entry.compressed_hash_is_digest() || !size || *size > options.max_file_size ||
      copy_block_ends.empty()) {
    return false;
  }
  const std::string copy = dir + "/" + compressed_path(rel_path);
  // The copy's digest is read beside its decoding.
  std::optional<StagedFileDigest> copy_digest;
  bool decodes = false;
  {
    ReadAhead digest;
    digest.start([&] { copy_digest = digest_staged_file(copy, options.max_file_size); });
    try {
      decodes = staged_copy_decodes_to(copy, dir + "/" + rel_path, copy_block_ends, *size, thread_count(0));
    } catch (const std::exception&) {
      // The whole check then says what is wrong.
    }
  }
  return decodes && copy_digest && copy_digest->md5_hex == *entry.compressed_hash;
}

std::optional<StagedFileDigest> digest_staged_file(const std::string& path, std::uint64_t limit,
                                                   const std::function<void(std::string_view)>& also) {
  std::optional<platform::RegularFile> in = platform::RegularFile::open_regular(path);
  if (!in) return std::nullopt;
  Md5 md5;
  StagedFileDigest digest;
  std::vector<char> buf(std::size_t{1} << 20);
  while (true) {
    const std::optional<std::size_t> got = in->read(buf.data(), buf.size());
    if (!got) return std::nullopt;
    if (*got == 0) break;
    digest.size += *got;
    if (digest.size > limit) return std::nullopt;
    md5.update(std::string_view(buf.data(), *got));
    if (also) also(std::string_view(buf.data(), *got));
  }
  digest.md5_hex = md5.finish_hex();
  return digest;
}

}  // namespace updater::publish
