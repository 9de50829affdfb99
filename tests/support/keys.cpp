#include "tests/support/keys.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/hex.hpp"

namespace updater::test {

struct TestKeyPair::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

TestKeyPair::TestKeyPair() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key_->pkey == nullptr) throw std::runtime_error("cannot generate an Ed25519 key");
}

TestKeyPair::~TestKeyPair() = default;

std::string TestKeyPair::public_hex() const {
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key_->pkey, raw, &size) != 1 || size != sizeof raw) {
    throw std::runtime_error("cannot read the Ed25519 public key");
  }
  return platform::to_hex(raw, size);
}

std::string TestKeyPair::sign_hex(std::string_view bytes) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) throw std::runtime_error("cannot sign");
  unsigned char signature[64];
  std::size_t size = sizeof signature;
  const bool ok = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                  EVP_DigestSign(context, signature, &size,
                                 reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
  EVP_MD_CTX_free(context);
  if (!ok || size != sizeof signature) throw std::runtime_error("cannot sign");
  return platform::to_hex(signature, size);
}

}  // namespace updater::test
