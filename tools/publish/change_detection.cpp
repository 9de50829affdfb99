#include "tools/publish/change_detection.hpp"

#include <cerrno>
#include <cstring>

#include "config/failure.hpp"
#include "engine/md5.hpp"
#include "engine/sha256.hpp"
#include "platform/file_read.hpp"
#include "platform/regular_file.hpp"
#include "tools/publish/layout.hpp"
#include "tools/publish/path_rules.hpp"

namespace updater::publish {
namespace {

constexpr std::size_t piece_size = std::size_t{1} << 20;

template <class Digest>
void digest_file(const GameFile& file, Digest& digest) {
  GameFileReader in(file);
  std::vector<char> buf(piece_size);
  for (std::string_view piece; !(piece = in.next(buf.data(), buf.size())).empty();) digest.update(piece);
}

}  // namespace

std::string md5_of_file(const GameFile& file) {
  Md5 md5;
  digest_file(file, md5);
  return md5.finish_hex();
}

std::string sha256_of_file(const GameFile& file) {
  Sha256 sha;
  digest_file(file, sha);
  return sha.finish_hex();
}

// Reads a game file beside the live release's copy of it, digesting the
// game file as it goes, and stops at the first piece in which they differ:
// nothing then, for a file that has changed. The copy that cannot be read
// differs too.
std::optional<std::string> sha256_unless_changed(const GameFile& file, const std::string& live_copy) {
  GameFileReader in(file);
  std::optional<platform::RegularFile> live = platform::RegularFile::open_regular(live_copy);
  if (!live) return std::nullopt;
  Sha256 sha;
  std::vector<char> buf(2 * piece_size);
  while (true) {
    const std::string_view piece = in.next(buf.data(), piece_size);
    const std::optional<std::size_t> m = read_full(*live, buf.data() + piece_size, piece_size);
    if (!m || piece.size() != *m || std::memcmp(piece.data(), buf.data() + piece_size, *m) != 0) {
      return std::nullopt;
    }
    if (piece.empty()) break;
    sha.update(piece);
  }
  return sha.finish_hex();
}

std::unordered_map<std::string, std::string> read_digests(const std::string& file) {
  std::unordered_map<std::string, std::string> digests;
  const auto text = read_if_regular(file, platform::unbounded_read);
  if (!text) return digests;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + at, end - at);
    if (line.size() > 65 && line[64] == ' ') digests.emplace(line.substr(65), line.substr(0, 64));
    at = end + 1;
  }
  return digests;
}

std::string digest_lines(const std::vector<GameFile>& files, const std::vector<std::string>& sha256) {
  std::string lines;
  for (std::size_t i = 0; i < files.size(); ++i) lines += sha256[i] + " " + files[i].rel_path + "\n";
  return lines;
}

LooksChanged looks_changed(const std::vector<GameFile>& files, const std::optional<ReleaseDocuments>& from) {
  LooksChanged looks{std::vector<bool>(files.size(), true), false};
  if (!from) return looks;
  std::error_code ec;
  const std::optional<platform::FileStamp> manifest =
      platform::file_stamp(from->dir + "/" + manifest_name, ec);
  if (!manifest) return looks;
  const std::int64_t made = manifest->written_ns;
  std::uint64_t all = 0;
  std::uint64_t changed = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    all += files[i].size;
    const ManifestEntry* old = from->find(files[i].rel_path);
    if (old && old->size.whole_bytes() == files[i].size) looks.files[i] = files[i].written_ns >= made;
    if (looks.files[i]) changed += files[i].size;
  }
  looks.compare = changed <= all / 8;
  return looks;
}

void check_unchanged_since_scan(const GameFile& file) {
  std::error_code ec;
  const std::optional<platform::FileStamp> now = platform::file_stamp(file.source, ec);
  const bool same = now && now->size == file.size && now->written_ns == file.written_ns;
  if (!same)
    throw Failure(shown_name(file.rel_path) + ": changed while it was published; nothing was switched");
}

}  // namespace updater::publish
