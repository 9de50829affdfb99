// The two Ed25519 implementations against each other and against libcrypto
// with nothing in front of it. An input makes a key pair from its first 32
// bytes, signs a message of its own with libcrypto, then changes key,
// signature or message as its remaining bytes say, so that valid signatures
// and near misses both come often.
//
// Properties, on every input:
// - libcrypto's and libgcrypt's implementations give the same verdict, and
//   libgcrypt never aborts;
// - when the key passes the key check, plain libcrypto gives that verdict
//   too (the check refuses only keys that no honest signer has);
// - neither implementation accepts what plain libcrypto refuses.
// The counts printed at exit say how often each kind of input came.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "trust/ed25519.hpp"
#include "trust/ed25519_point.hpp"

namespace {

using updater::ed25519_is_usable_public_key;
using updater::ed25519_verify_gcrypt;
using updater::ed25519_verify_openssl;

// Keys that stand in for the derived one: the points of small order in
// their canonical and non-canonical encodings, and a y not below p.
constexpr std::array<std::array<std::uint8_t, 32>, 16> special_keys = [] {
  std::array<std::array<std::uint8_t, 32>, 16> keys{};
  constexpr const char* texts[16] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "0100000000000000000000000000000000000000000000000000000000000080",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "3b5b475c4b82dd1572799fc546f4c6c03e478c6654aa4c7f945b347ea32af60d",
  };
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t k = 0; k < 16; ++k) {
    for (std::size_t i = 0; i < 32; ++i) {
      keys[k][i] = static_cast<std::uint8_t>(digit(texts[k][2 * i]) * 16 + digit(texts[k][2 * i + 1]));
    }
  }
  return keys;
}();

constexpr std::array<std::uint8_t, 32> group_order{
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

struct Counts {
  std::atomic<unsigned long> inputs{0}, accepted{0}, key_refused{0}, key_refused_on_the_curve{0},
      key_refused_plain_accepts_signature{0};
};
Counts counts;

void print_counts() {
  std::fprintf(
      stderr,
      "ed25519: inputs %lu, valid signatures %lu, keys refused by the check %lu (%lu of them canonical "
      "points of the curve; plain libcrypto accepts a signature under %lu)\n",
      counts.inputs.load(), counts.accepted.load(), counts.key_refused.load(),
      counts.key_refused_on_the_curve.load(), counts.key_refused_plain_accepts_signature.load());
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// libcrypto with nothing in front of it.
bool plain_verify(const std::uint8_t* key, const std::uint8_t* sig, const std::string& message) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32));
  if (!pkey) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

bool sign(const std::uint8_t* seed, const std::string& message, std::uint8_t* key, std::uint8_t* sig) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
  if (!pkey) return false;
  std::size_t key_length = 32, sig_length = 64;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key, &key_length) != 1 || key_length != 32) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestSign(ctx.get(), sig, &sig_length, reinterpret_cast<const unsigned char*>(message.data()),
                        message.size()) == 1 &&
         sig_length == 64;
}

// S + k L, modulo 2^256.
void add_order(std::uint8_t* s, unsigned k) {
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = s[i] + k * group_order[i] + carry;
    s[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit(print_counts);
  return 0;
}

// Input: seed (32 bytes), mode (1 byte), message length (1 byte), message,
// then edits of two bytes each: a position in key || signature || message
// and the byte to xor there.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 34) return 0;
  const std::uint8_t* seed = data;
  const std::uint8_t mode = data[32];
  std::size_t at = 34;
  const std::size_t length = std::min<std::size_t>(data[33], size - at);
  std::string message(reinterpret_cast<const char*>(data + at), length);
  at += length;

  std::uint8_t key[32], sig[64];
  if (!sign(seed, message, key, sig)) std::abort();

  switch (mode % 8) {
    case 1:  // a key of small order or a non-canonical one instead
      std::memcpy(key, special_keys[(mode >> 3) % special_keys.size()].data(), 32);
      break;
    case 2:  // S + k L for k = 1..8
      add_order(sig + 32, 1u + (mode >> 3) % 8u);
      break;
    case 3:  // R of small order, S zero: a forgery under a small-order key
      std::memcpy(key, special_keys[(mode >> 3) % special_keys.size()].data(), 32);
      std::memcpy(sig, special_keys[(mode >> 5) % 8].data(), 32);
      std::memset(sig + 32, 0, 32);
      break;
    default:  // the signature as made
      break;
  }
  for (; at + 1 < size; at += 2) {
    const std::size_t position = data[at] % (96 + message.size());
    const std::uint8_t flip = data[at + 1];
    if (position < 32) {
      key[position] ^= flip;
    } else if (position < 96) {
      sig[position - 32] ^= flip;
    } else {
      message[position - 96] = static_cast<char>(message[position - 96] ^ flip);
    }
  }

  const std::span<const std::uint8_t, 32> key_view(key, 32);
  const std::span<const std::uint8_t, 64> sig_view(sig, 64);
  const bool by_openssl = ed25519_verify_openssl(key_view, sig_view, message);
  const bool by_gcrypt = ed25519_verify_gcrypt(key_view, sig_view, message);
  const bool plain = plain_verify(key, sig, message);
  const bool key_passes = ed25519_is_usable_public_key(key_view);

  counts.inputs++;
  if (by_openssl) counts.accepted++;
  if (!key_passes) {
    counts.key_refused++;
    if (updater::ed25519_detail::decompress(key_view).ok) counts.key_refused_on_the_curve++;
    if (plain) counts.key_refused_plain_accepts_signature++;
  }

  if (by_openssl != by_gcrypt) {
    std::fprintf(stderr, "the implementations disagree: libcrypto %d, libgcrypt %d\n", by_openssl, by_gcrypt);
    std::abort();
  }
  if (key_passes && plain != by_gcrypt) {
    std::fprintf(stderr, "plain libcrypto says %d on a key that passes the check, libgcrypt %d\n", plain,
                 by_gcrypt);
    std::abort();
  }
  if (by_gcrypt && !plain) {
    std::fprintf(stderr, "accepted what plain libcrypto refuses\n");
    std::abort();
  }
  return 0;
}
