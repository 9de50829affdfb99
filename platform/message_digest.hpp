// A streaming message digest, fed in pieces and finished once as lowercase
// hexadecimal digits. The algorithms come from the system's own library:
// libcrypto's EVP on POSIX (message_digest_posix.cpp), BCrypt on Windows
// (message_digest_win.cpp). The engine names each use of it: `Md5` for the
// files of a manifest, `Sha256` for chunks, chunk lists and the manifest
// that a release names.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace updater::platform {

enum class DigestAlgorithm { md5, sha256 };

// The length of the algorithm's digest in bytes; its text has twice as many
// digits.
constexpr std::size_t digest_size(DigestAlgorithm algorithm) noexcept {
  return algorithm == DigestAlgorithm::md5 ? 16 : 32;
}

class MessageDigest {
 public:
  // Throws std::bad_alloc when the library cannot give a context.
  explicit MessageDigest(DigestAlgorithm algorithm);
  ~MessageDigest();
  MessageDigest(MessageDigest&&) noexcept;
  MessageDigest& operator=(MessageDigest&&) noexcept;
  MessageDigest(const MessageDigest&) = delete;
  MessageDigest& operator=(const MessageDigest&) = delete;

  // The piece is read where it lies, never copied.
  void update(std::string_view piece);
  // The digest of everything fed so far. Nothing may be fed afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace updater::platform
