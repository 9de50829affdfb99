// A fresh Ed25519 key pair for signing test documents.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace updater::test {

class TestKeyPair {
 public:
  // Generates a new pair; throws std::runtime_error when OpenSSL cannot.
  TestKeyPair();
  ~TestKeyPair();
  TestKeyPair(const TestKeyPair&) = delete;
  TestKeyPair& operator=(const TestKeyPair&) = delete;

  // The raw 32-byte public key as 64 lowercase hexadecimal digits.
  std::string public_hex() const;
  // The 64-byte signature over `bytes` as 128 lowercase hexadecimal digits.
  std::string sign_hex(std::string_view bytes) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace updater::test
