// The deployment's Ed25519 key pair: made once by keygen, kept by the
// deployer, used to sign every published document.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/failure.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace updater::publish {

class SigningKey {
 public:
  // Reads an Ed25519 private key in PEM form. Throws Failure naming the file.
  static SigningKey load(const std::string& pem_file);

  // The public key as the 64 hexadecimal digits that the updater's build
  // and config.json take.
  std::string public_key_hex() const;

  // The signature over exactly `bytes`, as 128 lowercase hexadecimal digits.
  std::string sign_hex(std::string_view bytes) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const noexcept;
  };
  explicit SigningKey(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// Makes a fresh key pair and writes the private key to `pem_file`, created
// exclusively with mode 0600: an existing file, or a link, is never
// overwritten. Gives the public key as 64 hexadecimal digits.
std::string generate_key_file(const std::string& pem_file);

// What a signature file holds: the signature text and a line end.
std::string signature_file_body(const std::string& signature_hex);

}  // namespace updater::publish
