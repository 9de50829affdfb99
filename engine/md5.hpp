// A streaming MD5 digest, fed in pieces and finished once as 32 lowercase
// hexadecimal digits. The algorithm comes from the system's own library:
// libcrypto on POSIX (md5_posix.cpp), BCrypt on Windows (md5_win.cpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace updater {

class Md5 {
 public:
  // Throws std::bad_alloc when the library cannot give a context.
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(std::string_view piece);
  // The digest of everything fed so far. Nothing may be fed afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace updater
