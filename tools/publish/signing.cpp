#include "tools/publish/signing.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/atomic_write.hpp"
#include "platform/file_read.hpp"
#include "platform/hex.hpp"

namespace updater::publish {
namespace {

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};

std::string raw_public_key(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw) {
    throw Failure("cannot read the public half of the key");
  }
  return std::string(reinterpret_cast<const char*>(raw), len);
}

}  // namespace

void SigningKey::Free::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

SigningKey SigningKey::load(const std::string& pem_file) {
  std::optional<std::string> read = platform::read_regular_file(pem_file);
  if (!read) throw Failure(pem_file + ": cannot open the private key");
  std::string& pem = *read;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  OPENSSL_cleanse(pem.data(), pem.size());
  if (key == nullptr) throw Failure(pem_file + ": not a private key in PEM form");
  SigningKey result(key);
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) throw Failure(pem_file + ": not an Ed25519 private key");
  return result;
}

std::string SigningKey::public_key_hex() const { return platform::to_hex(raw_public_key(key_.get())); }

std::string SigningKey::sign_hex(std::string_view bytes) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // Pure Ed25519 takes no digest: the whole message goes in one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1 ||
      len != sizeof sig) {
    throw Failure("signing failed");
  }
  return platform::to_hex(std::string_view(reinterpret_cast<const char*>(sig), len));
}

std::string generate_key_file(const std::string& pem_file) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw_key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw_key) != 1) {
    throw Failure("cannot make an Ed25519 key");
  }
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(raw_key, EVP_PKEY_free);

  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw Failure("cannot write the key in PEM form");
  }
  char* pem = nullptr;
  const long pem_len = BIO_get_mem_data(bio.get(), &pem);

  // A key never lands anywhere but in a file that this call made: an
  // existing file, or a link that points elsewhere, is left as it is.
  try {
    write_new_file(pem_file, std::string_view(pem, static_cast<std::size_t>(pem_len)));
  } catch (const std::system_error& e) {
    OPENSSL_cleanse(pem, static_cast<std::size_t>(pem_len));
    if (e.code() == std::errc::file_exists) {
      throw Failure(pem_file + ": already exists; refusing to overwrite a key");
    }
    throw Failure(pem_file + ": cannot write: " + e.code().message());
  }
  OPENSSL_cleanse(pem, static_cast<std::size_t>(pem_len));
  return platform::to_hex(raw_public_key(key.get()));
}

std::string signature_file_body(const std::string& signature_hex) { return signature_hex + "\n"; }

}  // namespace updater::publish
