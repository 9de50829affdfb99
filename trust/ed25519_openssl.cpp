#include <openssl/evp.h>

#include <memory>

#include "trust/ed25519.hpp"
#include "trust/ed25519_point.hpp"

namespace updater {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool ed25519_verify_openssl(std::span<const std::uint8_t, 32> public_key,
                            std::span<const std::uint8_t, 64> signature, std::string_view message) noexcept {
  // libcrypto takes non-canonical keys, keys of small order and keys with a
  // small-order component, and verifies some forgeries under them; the
  // Windows build's libgcrypt verifies others, or aborts. Such keys are
  // refused here too, so that both builds give one verdict. libcrypto
  // refuses an S of L or more by itself.
  if (!ed25519_is_usable_public_key(public_key)) return false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace updater
