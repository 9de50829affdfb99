#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <new>
#include <vector>

#include "engine/sha256.hpp"
#include "platform/hex.hpp"

namespace updater {
namespace {

// The provider is opened once and kept for the life of the process, as
// MD5's is: opening it costs far more than a hash object, which shows when
// thousands of chunks are digested. It is opened by name, as mingw-w64's
// headers lack the pseudo-handles.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      return BCRYPT_ALG_HANDLE{nullptr};
    }
    return handle;
  }();
  if (provider == nullptr) throw std::bad_alloc();
  return provider;
}

// The size of the memory that each hash object needs, asked once.
ULONG hash_object_size() {
  static const ULONG size = [] {
    DWORD value = 0;
    ULONG written = 0;
    if (!BCRYPT_SUCCESS(::BCryptGetProperty(sha256_provider(), BCRYPT_OBJECT_LENGTH,
                                            reinterpret_cast<PUCHAR>(&value), sizeof value, &written, 0)) ||
        written != sizeof value) {
      return ULONG{0};
    }
    return static_cast<ULONG>(value);
  }();
  if (size == 0) throw std::bad_alloc();
  return size;
}

}  // namespace

struct Sha256::State {
  std::vector<UCHAR> object;  // the hash object's memory, owned by us
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->object.resize(hash_object_size());
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), &state_->hash, state_->object.data(),
                                         static_cast<ULONG>(state_->object.size()), nullptr, 0, 0))) {
    state_->hash = nullptr;
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view piece) {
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

std::string Sha256::finish_hex() {
  unsigned char raw[32];
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, raw, sizeof raw, 0))) throw std::bad_alloc();
  return platform::to_hex(raw, sizeof raw);
}

}  // namespace updater
