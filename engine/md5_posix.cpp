#include <openssl/evp.h>

#include <new>

#include "engine/md5.hpp"
#include "platform/hex.hpp"

namespace updater {
namespace {

// Fetched once: an implicit fetch on every init costs a provider look-up,
// which shows when thousands of small files are digested.
const EVP_MD* md5_method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

}  // namespace

struct Md5::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : state_(std::make_unique<State>()) {
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, md5_method(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(std::string_view piece) {
  if (EVP_DigestUpdate(state_->ctx, piece.data(), piece.size()) != 1) throw std::bad_alloc();
}

std::string Md5::finish_hex() {
  unsigned char raw[16];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, raw, &length) != 1 || length != sizeof raw) throw std::bad_alloc();
  return platform::to_hex(raw, sizeof raw);
}

}  // namespace updater
