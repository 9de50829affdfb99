// Test keys and signatures on libgcrypt, for the Windows build, which has
// no libcrypto. The signatures are plain RFC 8032 Ed25519, the same bytes
// that libcrypto makes for the same key and message.
#include <gcrypt.h>

#include <cstdint>
#include <stdexcept>

#include "tests/support/keys.hpp"

namespace updater::test {

namespace {

void ensure_ready() {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  if (!ready) throw std::runtime_error("libgcrypt cannot be started");
}

struct Sexp {
  gcry_sexp_t value = nullptr;
  Sexp() = default;
  explicit Sexp(gcry_sexp_t v) : value(v) {}
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(value); }
};

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex += digits[data[i] >> 4];
    hex += digits[data[i] & 0x0f];
  }
  return hex;
}

// The bytes of the token `name` inside `sexp`, which must be `size` long.
std::string token_bytes(gcry_sexp_t sexp, const char* name, std::size_t size) {
  Sexp token(gcry_sexp_find_token(sexp, name, 0));
  if (token.value == nullptr)
    throw std::runtime_error(std::string("no ") + name + " in the key or signature");
  std::size_t length = 0;
  const char* data = gcry_sexp_nth_data(token.value, 1, &length);
  if (data == nullptr || length > size) throw std::runtime_error(std::string("bad ") + name);
  // libgcrypt may drop leading zero bytes of a number; put them back.
  return std::string(size - length, '\0') + std::string(data, length);
}

}  // namespace

struct TestKeyPair::Key {
  Sexp secret;
  std::string public_raw;  // 32 bytes
};

TestKeyPair::TestKeyPair() : key_(std::make_unique<Key>()) {
  ensure_ready();
  Sexp parameters;
  if (gcry_sexp_build(&parameters.value, nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))") != 0) {
    throw std::runtime_error("cannot generate an Ed25519 key");
  }
  Sexp pair;
  if (gcry_pk_genkey(&pair.value, parameters.value) != 0)
    throw std::runtime_error("cannot generate an Ed25519 key");
  Sexp secret(gcry_sexp_find_token(pair.value, "private-key", 0));
  Sexp open(gcry_sexp_find_token(pair.value, "public-key", 0));
  if (secret.value == nullptr || open.value == nullptr)
    throw std::runtime_error("cannot generate an Ed25519 key");
  key_->public_raw = token_bytes(open.value, "q", 32);
  std::swap(key_->secret.value, secret.value);
}

TestKeyPair::~TestKeyPair() = default;

std::string TestKeyPair::public_hex() const {
  return to_hex(reinterpret_cast<const unsigned char*>(key_->public_raw.data()), key_->public_raw.size());
}

std::string TestKeyPair::sign_hex(std::string_view bytes) const {
  Sexp data;
  if (gcry_sexp_build(&data.value, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(bytes.size()), bytes.data()) != 0) {
    throw std::runtime_error("cannot sign");
  }
  Sexp signature;
  if (gcry_pk_sign(&signature.value, data.value, key_->secret.value) != 0)
    throw std::runtime_error("cannot sign");
  const std::string raw = token_bytes(signature.value, "r", 32) + token_bytes(signature.value, "s", 32);
  return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

}  // namespace updater::test
