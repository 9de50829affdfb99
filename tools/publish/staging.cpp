#include "tools/publish/staging.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "platform/process.hpp"
#include "tools/publish/change_detection.hpp"
#include "tools/publish/layout.hpp"
#include "tools/publish/site_links.hpp"
#include "tools/publish/threads.hpp"

namespace updater::publish {
namespace {

// Files this large that look changed are compared with their live copy.
constexpr std::uint64_t compared_from = std::uint64_t{1} << 20;

// Lowers the calling thread's scheduling priority, once: the digests of
// the files that look unchanged then take what the publishing of the
// changed ones leaves of the processors, and all of it when nothing else
// runs. Every task after the first such file is one of them too, so the
// thread never needs its priority back.
void yield_to_publishing() {
  static thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  platform::lower_thread_priority();
}

}  // namespace

StagedFile stage_file(const Staging& staging, const GameFile& file, bool may_compress, bool looks_changed,
                      bool background) {
  StagedFile out;
  const ReleaseDocuments* from = staging.live;
  const ManifestEntry* old = from ? from->find(file.rel_path) : nullptr;
  const bool same_size = old && old->hash_is_digest() && old->size.whole_bytes() == file.size;
  const std::string source = same_size ? from->dir + "/" + file.rel_path : std::string();
  // A file that looks changed is first read beside its live copy: one
  // that differs is published at once, and digested as it is.
  bool changed = false;
  if (looks_changed && staging.compare_with_live && same_size && file.size >= compared_from &&
      is_regular(source)) {
    auto digest = sha256_unless_changed(file, source);
    changed = !digest;
    if (digest) out.sha256 = std::move(*digest);
  } else {
    if (background) yield_to_publishing();
    out.sha256 = sha256_of_file(file);
  }
  if (same_size && !changed) {
    const bool copy = old->compressed && may_compress && old->compressed_hash_is_digest() &&
                      is_regular(compressed_path(source));
    // Every file is digested: only its content decides that it is unchanged.
    // Where the live release has no SHA-256 of its own (a folder made
    // by build), its MD5 decides.
    const auto known = staging.live_digests->find(file.rel_path);
    if (is_regular(source) && (copy || !old->compressed || !may_compress) &&
        (known != staging.live_digests->end() ? known->second == out.sha256
                                              : md5_of_file(file) == old->hash)) {
      const std::string target = staging.dir + "/" + file.rel_path;
      hard_link(source, target);
      if (copy) hard_link(compressed_path(source), compressed_path(target));
      out.published = PublishedFile{old->hash, file.size, copy, copy ? *old->compressed_hash : std::string(),
                                    {},        {},        {},   {}};
      out.how = copy ? StagedFile::How::LinkedWithCopy : StagedFile::How::Linked;
      // An unchanged file keeps the live release's list when the shared
      // store holds it; one taken over from a folder made by build, whose
      // store is its own, is cut anew.
      if (staging.chunks && file.size >= staging.chunk_from) {
        if (old->chunk_list && staging.chunks->holds_list(*old->chunk_list))
          out.published.chunk_list = old->chunk_list;
        else
          out.published.chunk_list =
              staging.chunks->add_file(target, chunk_parameters(), out.published.compressed).list_sha256;
      }
      check_unchanged_since_scan(file);
      return out;
    }
  }
  const bool large = file.size > large_file_size && staging.threads > 1;
  // A large file's copy is read back and digested for its check as soon
  // as it is written, beside the making of its compressed copy; the
  // compressed copy is checked as soon as it is written, beside the end
  // of that.
  std::optional<StagedFileDigest> staged_digest;
  std::string staged_sha256;
  bool copy_sound = false;
  {
    ReadAhead reader;
    ReadAhead sha_reader;
    std::function<void()> read_back;
    if (large && !staging.verify_all) {
      read_back = [&] {
        const std::string path = staging.dir + "/" + file.rel_path;
        reader.start([&, path] { staged_digest = digest_staged_file(path, staging.check.max_file_size); });
        sha_reader.start([&, path] {
          staged_sha256 = sha256_of_file(GameFile{file.rel_path, path, file.size, 0});
        });
      };
    }
    out.published =
        publish_game_file(file, staging.dir, may_compress, large ? staging.threads : 1, read_back);
    if (staging.chunks && file.size >= staging.chunk_from) {
      out.published.chunk_list =
          staging.chunks
              ->add_file(staging.dir + "/" + file.rel_path, chunk_parameters(), out.published.compressed)
              .list_sha256;
    }
    if (read_back) {
      copy_sound = staged_copy_verifies(staging.dir, staging.check, file.rel_path,
                                        manifest_entry(out.published), out.published.copy_block_ends);
    }
  }
  if (!staging.verify_all) {
    const ManifestEntry entry = manifest_entry(out.published);
    // The checks that hold neither file whole show a sound file at
    // once; any other goes through the whole check, which says what is
    // wrong.
    const bool sound = copy_sound && staged_digest &&
                       staged_file_verifies(staging.check, file.rel_path, entry, *staged_digest);
    if (!sound)
      out.problems = verify_game_file(*staging.stage, staging.check, file.rel_path, entry.to_json());
    out.checked = true;
    // The staged copy, which the check has shown to hold the game file's bytes.
    if (out.sha256.empty() && out.problems.empty()) out.sha256 = staged_sha256;
  }
  if (out.sha256.empty()) out.sha256 = sha256_of_file(file);
  check_unchanged_since_scan(file);
  return out;
}

}  // namespace updater::publish
