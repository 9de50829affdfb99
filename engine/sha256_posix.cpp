#include <openssl/evp.h>

#include <new>

#include "engine/sha256.hpp"
#include "platform/hex.hpp"

namespace updater {
namespace {

// Fetched once, as MD5's method is: an implicit fetch on every init costs a
// provider look-up for each chunk.
const EVP_MD* sha256_method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, sha256_method(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view piece) {
  if (EVP_DigestUpdate(state_->ctx, piece.data(), piece.size()) != 1) throw std::bad_alloc();
}

std::string Sha256::finish_hex() {
  unsigned char raw[32];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, raw, &length) != 1 || length != sizeof raw) throw std::bad_alloc();
  return platform::to_hex(raw, sizeof raw);
}

}  // namespace updater
