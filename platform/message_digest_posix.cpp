#include <openssl/evp.h>

#include <new>

#include "platform/hex.hpp"
#include "platform/message_digest.hpp"

namespace updater::platform {
namespace {

// Each method is fetched once, on its first use: an implicit fetch on every
// init costs a provider look-up, which shows when thousands of small files
// or chunks are digested.
const EVP_MD* fetched(const char* name) {
  EVP_MD* const md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

const EVP_MD* method(DigestAlgorithm algorithm) {
  if (algorithm == DigestAlgorithm::md5) {
    static const EVP_MD* const md5 = fetched("MD5");
    return md5;
  }
  static const EVP_MD* const sha256 = fetched("SHA256");
  return sha256;
}

}  // namespace

struct MessageDigest::State {
  explicit State(DigestAlgorithm a) : algorithm(a) {}
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  DigestAlgorithm algorithm;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
};

MessageDigest::MessageDigest(DigestAlgorithm algorithm) : state_(std::make_unique<State>(algorithm)) {
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, method(algorithm), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

MessageDigest::~MessageDigest() = default;
MessageDigest::MessageDigest(MessageDigest&&) noexcept = default;
MessageDigest& MessageDigest::operator=(MessageDigest&&) noexcept = default;

void MessageDigest::update(std::string_view piece) {
  if (EVP_DigestUpdate(state_->ctx, piece.data(), piece.size()) != 1) throw std::bad_alloc();
}

std::string MessageDigest::finish_hex() {
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, raw, &length) != 1 || length != digest_size(state_->algorithm)) {
    throw std::bad_alloc();
  }
  return to_hex(raw, length);
}

}  // namespace updater::platform
