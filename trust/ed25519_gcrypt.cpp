#include <gcrypt.h>

#include <climits>
#include <memory>
#include <type_traits>

#include "trust/ed25519.hpp"
#include "trust/ed25519_point.hpp"

namespace updater {
namespace {

// libgcrypt wants one initialisation per process before any other call.
// Nothing secret is handled, so there is no secure memory to set up. The
// local static makes the first caller do it and every other thread wait.
bool gcrypt_ready() noexcept {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  return ready;
}

struct SexpDeleter {
  void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpDeleter>;

Sexp build(const char* format, auto... arguments) {
  gcry_sexp_t sexp = nullptr;
  if (gcry_sexp_build(&sexp, nullptr, format, arguments...) != 0) return nullptr;
  return Sexp(sexp);
}

}  // namespace

bool ed25519_verify_gcrypt(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t, 64> signature,
                           std::string_view message) noexcept {
  // libgcrypt takes an S of L or more (S + L verifies like S), aborts on
  // small-order keys and on keys with a coordinate below 2^192, and judges
  // other weak keys unlike libcrypto: all of that is refused here, by our
  // own arithmetic, before libgcrypt sees the key.
  if (!ed25519_is_reduced_scalar(signature.subspan<32, 32>())) return false;
  if (!ed25519_is_usable_public_key(public_key)) return false;
  // The length goes to libgcrypt as an int; no signed document comes near.
  if (message.size() > static_cast<std::size_t>(INT_MAX)) return false;
  if (!gcrypt_ready()) return false;

  const Sexp key = build("(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                         reinterpret_cast<const char*>(public_key.data()));
  const Sexp sig = build("(sig-val (eddsa (r %b) (s %b)))", 32, reinterpret_cast<const char*>(signature.data()),
                         32, reinterpret_cast<const char*>(signature.data() + 32));
  const Sexp data = build("(data (flags eddsa) (hash-algo sha512) (value %b))", static_cast<int>(message.size()),
                          message.empty() ? "" : message.data());
  if (!key || !sig || !data) return false;
  return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

}  // namespace updater
