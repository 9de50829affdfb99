#include <gcrypt.h>

#include <algorithm>
#include <string>

#include "trust/ed25519.hpp"
#include "trust/ed25519_point.hpp"

namespace updater {
namespace {

template <typename T, void (*release)(T)>
struct Owned {
  T value;
  explicit Owned(T v) : value(v) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { release(value); }
};
using Mpi = Owned<gcry_mpi_t, gcry_mpi_release>;
using Point = Owned<gcry_mpi_point_t, gcry_mpi_point_release>;
using Context = Owned<gcry_ctx_t, gcry_ctx_release>;

// RFC 8032 numbers are little-endian; libgcrypt reads and writes big-endian.
gcry_mpi_t from_little_endian(const unsigned char* bytes, std::size_t size) {
  std::string big(bytes, bytes + size);
  std::reverse(big.begin(), big.end());
  gcry_mpi_t value = nullptr;
  if (gcry_mpi_scan(&value, GCRYMPI_FMT_USG, big.data(), big.size(), nullptr) != 0) return nullptr;
  return value;
}

// The encoding of RFC 8032: y little-endian, the low bit of x on top.
bool encode(gcry_mpi_point_t point, gcry_ctx_t curve, unsigned char (&out)[32]) {
  const Mpi x(gcry_mpi_new(0));
  const Mpi y(gcry_mpi_new(0));
  std::fill(out, out + 32, 0);
  if (gcry_mpi_ec_get_affine(x.value, y.value, point, curve) != 0) {
    // Only the neutral element has no affine form here: (0, 1).
    out[0] = 1;
    return true;
  }
  unsigned char big[32];
  std::size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, big, sizeof big, &written, y.value) != 0) return false;
  for (std::size_t i = 0; i < written; ++i) out[i] = big[written - 1 - i];
  if (gcry_mpi_test_bit(x.value, 0)) out[31] |= 0x80;
  return true;
}

// The check [S]B - [k]A = R with k = SHA-512(R || A || M) mod L, compared as
// encodings, as libcrypto does it. It is computed here from libgcrypt's
// SHA-512, which takes the message in pieces, and its curve arithmetic:
// libgcrypt's own verification takes the message inside an S-expression,
// whose data cannot hold 64 KiB or more (libgcrypt then aborts the process),
// and a game manifest easily exceeds that.
bool verify_by_arithmetic(std::span<const std::uint8_t, 32> public_key,
                          std::span<const std::uint8_t, 64> signature, std::string_view message) noexcept {
  gcry_ctx_t raw_curve = nullptr;
  if (gcry_mpi_ec_new(&raw_curve, nullptr, "Ed25519") != 0) return false;
  const Context curve(raw_curve);
  const Mpi order(gcry_mpi_ec_get_mpi("n", curve.value, 1));
  const Point base(gcry_mpi_ec_get_point("g", curve.value, 1));
  if (order.value == nullptr || base.value == nullptr) return false;

  // The key is canonical and of prime order (checked before this call).
  const Mpi encoded_key(gcry_mpi_set_opaque_copy(nullptr, public_key.data(), 256));
  const Point key(gcry_mpi_point_new(0));
  if (encoded_key.value == nullptr ||
      gcry_mpi_ec_decode_point(key.value, encoded_key.value, curve.value) != 0) {
    return false;
  }

  gcry_md_hd_t raw_hash = nullptr;
  if (gcry_md_open(&raw_hash, GCRY_MD_SHA512, 0) != 0) return false;
  gcry_md_write(raw_hash, signature.data(), 32);
  gcry_md_write(raw_hash, public_key.data(), 32);
  gcry_md_write(raw_hash, message.data(), message.size());
  const Mpi k(from_little_endian(gcry_md_read(raw_hash, GCRY_MD_SHA512), 64));
  gcry_md_close(raw_hash);
  const Mpi s(from_little_endian(signature.data() + 32, 32));
  if (k.value == nullptr || s.value == nullptr) return false;
  gcry_mpi_mod(k.value, k.value, order.value);
  // -[k]A is [L - k]A, A being of order L.
  gcry_mpi_sub(k.value, order.value, k.value);

  const Point s_base(gcry_mpi_point_new(0));
  const Point k_key(gcry_mpi_point_new(0));
  const Point sum(gcry_mpi_point_new(0));
  gcry_mpi_ec_mul(s_base.value, s.value, base.value, curve.value);
  gcry_mpi_ec_mul(k_key.value, k.value, key.value, curve.value);
  gcry_mpi_ec_add(sum.value, s_base.value, k_key.value, curve.value);
  unsigned char computed[32];
  if (!encode(sum.value, curve.value, computed)) return false;
  return std::equal(computed, computed + 32, signature.data());
}

// libgcrypt wants one initialisation per process before any other call.
// Nothing secret is handled, so there is no secure memory to set up. The
// local static makes the first caller do it and every other thread wait.
// libgcrypt also builds some state of its curves on first use, and two
// threads doing that at once leave a copy behind; one verification of a
// known signature inside the initialisation builds it before any other
// thread gets there.
bool gcrypt_ready() noexcept {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    // RFC 8032, test 1: the empty message.
    static constexpr std::uint8_t key[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                             0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                             0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    static constexpr std::uint8_t signature[64] = {
        0xe5, 0x56, 0x43, 0x00, 0xc3, 0x60, 0xac, 0x72, 0x90, 0x86, 0xe2, 0xcc, 0x80, 0x6e, 0x82, 0x8a,
        0x84, 0x87, 0x7f, 0x1e, 0xb8, 0xe5, 0xd9, 0x74, 0xd8, 0x73, 0xe0, 0x65, 0x22, 0x49, 0x01, 0x55,
        0x5f, 0xb8, 0x82, 0x15, 0x90, 0xa3, 0x3b, 0xac, 0xc6, 0x1e, 0x39, 0x70, 0x1c, 0xf9, 0xb4, 0x6b,
        0xd2, 0x5b, 0xf5, 0xf0, 0x59, 0x5b, 0xbe, 0x24, 0x65, 0x51, 0x41, 0x43, 0x8e, 0x7a, 0x10, 0x0b};
    return verify_by_arithmetic(key, signature, {});
  }();
  return ready;
}

}  // namespace

bool ed25519_verify_gcrypt(std::span<const std::uint8_t, 32> public_key,
                           std::span<const std::uint8_t, 64> signature, std::string_view message) noexcept {
  // libgcrypt takes an S of L or more (S + L verifies like S), aborts on
  // small-order keys and on keys with a coordinate below 2^192, and judges
  // other weak keys unlike libcrypto: all of that is refused here, by our
  // own arithmetic, before libgcrypt sees the key.
  if (!ed25519_is_reduced_scalar(signature.subspan<32, 32>())) return false;
  if (!ed25519_is_usable_public_key(public_key)) return false;
  if (!gcrypt_ready()) return false;

  return verify_by_arithmetic(public_key, signature, message);
}

}  // namespace updater
