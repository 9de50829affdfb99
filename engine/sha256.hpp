// A streaming SHA-256 digest, fed in pieces and finished once as 64
// lowercase hexadecimal digits: the names of stored chunks and of chunk
// lists. The algorithm comes from the system's own library, as MD5's does:
// libcrypto on POSIX (sha256_posix.cpp), BCrypt on Windows (sha256_win.cpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace updater {

class Sha256 {
 public:
  // Throws std::bad_alloc when the library cannot give a context.
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view piece);
  // The digest of everything fed so far. Nothing may be fed afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of a whole byte string. Throws std::bad_alloc when the library
// cannot give a context.
std::string sha256_hex(std::string_view data);

// Whether `text` has the form of a SHA-256 name: 64 lowercase hexadecimal
// digits.
bool is_sha256_text(std::string_view text) noexcept;

}  // namespace updater
