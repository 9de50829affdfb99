#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <new>
#include <vector>

#include "engine/md5.hpp"
#include "platform/hex.hpp"

namespace updater {
namespace {

// The provider is opened once and kept for the life of the process: opening
// it costs far more than a hash object, which shows when thousands of small
// files are digested. mingw-w64's headers offer neither BCryptHash nor the
// pseudo-handle BCRYPT_MD5_ALG_HANDLE, so the provider is opened by name.
BCRYPT_ALG_HANDLE md5_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_MD5_ALGORITHM, nullptr, 0))) {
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
    if (!BCRYPT_SUCCESS(::BCryptGetProperty(md5_provider(), BCRYPT_OBJECT_LENGTH,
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

struct Md5::State {
  std::vector<UCHAR> object;  // the hash object's memory, owned by us
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Md5::Md5() : state_(std::make_unique<State>()) {
  state_->object.resize(hash_object_size());
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(md5_provider(), &state_->hash, state_->object.data(),
                                         static_cast<ULONG>(state_->object.size()), nullptr, 0, 0))) {
    state_->hash = nullptr;
    throw std::bad_alloc();
  }
}

Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(std::string_view piece) {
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

std::string Md5::finish_hex() {
  unsigned char raw[16];
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, raw, sizeof raw, 0))) throw std::bad_alloc();
  return platform::to_hex(raw, sizeof raw);
}

}  // namespace updater
