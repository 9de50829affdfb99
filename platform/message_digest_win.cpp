#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <new>
#include <vector>

#include "platform/hex.hpp"
#include "platform/message_digest.hpp"

namespace updater::platform {
namespace {

// An algorithm's provider and the size of the memory that each of its hash
// objects needs (it differs between algorithms).
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  ULONG object_size = 0;
};

// Opened on the first use of the algorithm and kept for the life of the
// process: opening a provider costs far more than a hash object, which shows
// when thousands of small files or chunks are digested. mingw-w64's headers
// offer neither BCryptHash nor the pseudo-handles (BCRYPT_MD5_ALG_HANDLE and
// the rest), so each provider is opened by name. A provider that cannot be
// opened stays empty, and every digest of its algorithm then fails.
Provider open_provider(LPCWSTR name) {
  Provider provider;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&provider.handle, name, nullptr, 0))) return Provider{};
  DWORD value = 0;
  ULONG written = 0;
  if (!BCRYPT_SUCCESS(::BCryptGetProperty(provider.handle, BCRYPT_OBJECT_LENGTH,
                                          reinterpret_cast<PUCHAR>(&value), sizeof value, &written, 0)) ||
      written != sizeof value || value == 0) {
    ::BCryptCloseAlgorithmProvider(provider.handle, 0);
    return Provider{};
  }
  provider.object_size = static_cast<ULONG>(value);
  return provider;
}

const Provider& provider(DigestAlgorithm algorithm) {
  if (algorithm == DigestAlgorithm::md5) {
    static const Provider md5 = open_provider(BCRYPT_MD5_ALGORITHM);
    return md5;
  }
  static const Provider sha256 = open_provider(BCRYPT_SHA256_ALGORITHM);
  return sha256;
}

}  // namespace

struct MessageDigest::State {
  explicit State(DigestAlgorithm a) : algorithm(a) {}
  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  DigestAlgorithm algorithm;
  std::vector<UCHAR> object;  // the hash object's memory, owned by us
  BCRYPT_HASH_HANDLE hash = nullptr;
};

MessageDigest::MessageDigest(DigestAlgorithm algorithm) : state_(std::make_unique<State>(algorithm)) {
  const Provider& source = provider(algorithm);
  if (source.handle == nullptr) throw std::bad_alloc();
  state_->object.resize(source.object_size);
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(source.handle, &state_->hash, state_->object.data(),
                                         source.object_size, nullptr, 0, 0))) {
    state_->hash = nullptr;
    throw std::bad_alloc();
  }
}

MessageDigest::~MessageDigest() = default;
MessageDigest::MessageDigest(MessageDigest&&) noexcept = default;
MessageDigest& MessageDigest::operator=(MessageDigest&&) noexcept = default;

void MessageDigest::update(std::string_view piece) {
  // BCryptHashData takes a ULONG length: larger pieces go in parts.
  while (!piece.empty()) {
    const ULONG part = static_cast<ULONG>(std::min<std::size_t>(piece.size(), 1u << 30));
    // The input is only read; the API's pointer lacks the const.
    if (!BCRYPT_SUCCESS(::BCryptHashData(
            state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())), part, 0))) {
      throw std::bad_alloc();
    }
    piece.remove_prefix(part);
  }
}

std::string MessageDigest::finish_hex() {
  // Room for the longer digest; BCrypt wants an output of exactly the
  // algorithm's length.
  unsigned char raw[digest_size(DigestAlgorithm::sha256)];
  const ULONG length = static_cast<ULONG>(digest_size(state_->algorithm));
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, raw, length, 0))) throw std::bad_alloc();
  return to_hex(raw, length);
}

}  // namespace updater::platform
