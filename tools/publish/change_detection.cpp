#include "tools/publish/change_detection.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/md5.hpp"
#include "platform/file_read.hpp"
#include "platform/hex.hpp"
#include "tools/publish/layout.hpp"
#include "tools/publish/path_rules.hpp"
#include "trust/errors.hpp"

namespace updater::publish {
namespace {

// SHA-256, which finds what changed: the content alone decides, and
// SHA-256 is read faster than MD5 on most machines.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      throw Failure("cannot start SHA-256");
    }
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) platform::append_hex(hex, digest[i], 2);
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_;
};

class InputFile {
 public:
  explicit InputFile(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}
  ~InputFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

}  // namespace

std::string md5_of_file(const GameFile& file) {
  std::FILE* in = std::fopen(file.source.c_str(), "rb");
  if (!in) throw Failure(file.rel_path + ": cannot open: " + std::strerror(errno));
  Md5 md5;
  std::vector<char> buf(1 << 20);
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) md5.update(std::string_view(buf.data(), n));
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) throw Failure(file.rel_path + ": cannot read");
  return md5.finish_hex();
}

// The SHA-256 of a game file, read in pieces.
std::string sha256_of_file(const GameFile& file) {
  const InputFile in(file.source);
  if (in.get() == nullptr) throw Failure(file.rel_path + ": cannot open: " + std::strerror(errno));
  Sha256 sha;
  std::vector<char> buf(1 << 20);
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), in.get())) > 0) {
    sha.update(std::string_view(buf.data(), n));
  }
  if (std::ferror(in.get()) != 0) throw Failure(file.rel_path + ": cannot read");
  return sha.finish_hex();
}

// Reads a game file beside the live release's copy of it, digesting the
// game file as it goes, and stops at the first piece in which they differ:
// nothing then, for a file that has changed. The copy that cannot be read
// differs too.
std::optional<std::string> sha256_unless_changed(const GameFile& file, const std::string& live_copy) {
  const InputFile in(file.source);
  if (in.get() == nullptr) throw Failure(file.rel_path + ": cannot open: " + std::strerror(errno));
  const InputFile live(live_copy);
  if (live.get() == nullptr) return std::nullopt;
  Sha256 sha;
  constexpr std::size_t piece = std::size_t{1} << 20;
  std::vector<char> buf(2 * piece);
  while (true) {
    const std::size_t n = std::fread(buf.data(), 1, piece, in.get());
    const std::size_t m = std::fread(buf.data() + piece, 1, piece, live.get());
    if (n != m || std::memcmp(buf.data(), buf.data() + piece, n) != 0) {
      if (std::ferror(in.get()) != 0) throw Failure(file.rel_path + ": cannot read");
      return std::nullopt;
    }
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), n));
  }
  if (std::ferror(in.get()) != 0) throw Failure(file.rel_path + ": cannot read");
  if (std::ferror(live.get()) != 0) return std::nullopt;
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
  struct stat manifest {};
  if (::stat((from->dir + "/" + manifest_name).c_str(), &manifest) != 0) return looks;
  const std::int64_t made =
      static_cast<std::int64_t>(manifest.st_mtim.tv_sec) * 1000000000 + manifest.st_mtim.tv_nsec;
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
  struct stat st {};
  const bool same =
      ::stat(file.source.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == file.size &&
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == file.written_ns;
  if (!same)
    throw Failure(shown_name(file.rel_path) + ": changed while it was published; nothing was switched");
}

}  // namespace updater::publish
