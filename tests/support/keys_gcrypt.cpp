// Test keys and signatures on libgcrypt, for the Windows build, which has
// no libcrypto. The signatures are plain RFC 8032 Ed25519, the same bytes
// that libcrypto makes for the same key and message.
//
// The pairs come from a fixed table, made once with OpenSSL: libgcrypt's
// key generation gathers entropy through Windows' performance counters,
// which under Wine takes seconds and can keep the process from ending.
// Ed25519 signing is deterministic and needs no random source.
//
// The signature is computed here, after RFC 8032, from libgcrypt's SHA-512
// and curve arithmetic: libgcrypt's own signing takes the message inside an
// S-expression, whose data it cannot hold from 64 KiB on (it aborts).
#include <gcrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "platform/hex.hpp"
#include "tests/support/keys.hpp"

namespace updater::test {

namespace {

struct FixedPair {
  const char* secret_hex;  // the 32-byte seed of RFC 8032
  const char* public_hex;
};

// Each new TestKeyPair takes the next pair, so that keys made one after
// another differ.
constexpr FixedPair fixed_pairs[] = {
    {"b4f6b79298610a39c4e1c9ea3270d2257ee8f2385544f6a8f96ec19c4a83439c",
     "1f1c76cd3fb7363e2a625bfdcbdb557e5b3ffbf85014296b6000059c9852e51e"},
    {"51e719b8d92d9f128209061b1255ebf34fccb36f7861580f3cf4e6a57cd41c1c",
     "ab9b4ba1bc204a3aa51dfbdc1cab761e5ef7746fd3c15233ec586a639edca5fd"},
    {"60459b7286f4a93fd74327813ead245dcb5d012ea91665cc027a1049afcfacbb",
     "445c32572a4bd0ba4f7799e0bd78de65db73f3395070171797d3b06449a24366"},
    {"bb9864df4d5727a16b3e9e40e3839a70a26f426134c66025fb64a3b9e646a6a2",
     "9648c3e1771807f2bd984e557f4b4034ac00823757d3993ecf1f5da9c3129fcb"},
    {"4042c4d37bc2ec0e303454996b33daebf5fd1caff3797271d0f57be208f909ca",
     "91a1b39cc54f0d589158e9de1ce0dd87cdcbeee2c56b2c62bd873028a49f99f6"},
    {"ed339dc2922d0cdde96cc33eae3e028c329c47aaf1493a5f2edf9d71f994e245",
     "b8a4dee4ec29524920a848ea35ce128a9ec425ae06c34cd7a9d250b19a6a895d"},
    {"4f4e7ec6533d150c030d53d6092af879e48414b2d682ac41b6ae733431d55fea",
     "24f91b428084a22071a450b9d9fceedccaeb95a824e0628e4904da8e56e60d75"},
    {"a0f2021c1536948be8e28f1c58a4f85021e39e4ad8305dc4d47ab9634c39a626",
     "7e87856e827f72fba360eeaa0c93416e762f7c694651d0e2b169d0f1c281ea16"},
    {"4a75dfa3a1ce621821c1e6583e96f8455c52c5f340a8845705b33216b6d4e9f3",
     "6b573c51c21b7da74f41156b6552d5dd689591d9eb9e110398726757601c36fe"},
    {"7187e9c12e4d9b11660c00180ccf4eda57e3473dccefb17b6cf8d7edc44bc28c",
     "30591d0565e09c01be791f32677e347e584a4a0511bc52e4d79e9e805673816f"},
    {"d4c4be5b124602182495730d43ca00fa0afec389a823245e7ca0ad4e994858b8",
     "682a231eb65868adfd035bfd36610e9f4dde2768669f2020c28e07c8dc5f8d3f"},
    {"52815dbd5fd28b7bdef0c406277b47646af020c7d3132a3edb4df519dd80d7cc",
     "a095116cd1fda4420de46ad3e11883b1e460775b8a683a811cf45a21de235b22"},
    {"a209200f40a7892defe3a928df3350b4677f2ca24a4886c1eec58130f695f839",
     "dd3734500d1d4dab60152e3b387502201e02547d8929dd863de72b73a5d66107"},
    {"6ad45e69e7657e4f33c56f3815f48e008a236bd4137b08e1cb81c67f70d4dc37",
     "9fea5c9722311409a2b06bf59ae22d13760c8a5cdf621573e460c61d3a54e981"},
    {"1fff2043726c37a60bdd35287b90296c81a9ce469652ec5e68693494df1dd6df",
     "88c9dcedff4d689c1cd36c3f4382ad93712c277bbe31181aeb4d8c5a9cf6d971"},
    {"733e6f5f8bdc764de03e3e90f836bf34ee7ab31084a2cbb1d416216edad83d2a",
     "a05b45ce768a841a075b0d126eb5ac9db3648ad8ca54ebaf7988a441ff1909a4"},
};

void ensure_ready() {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  if (!ready) throw std::runtime_error("libgcrypt cannot be started");
}

std::string sha512(std::initializer_list<std::string_view> parts) {
  gcry_md_hd_t hash = nullptr;
  if (gcry_md_open(&hash, GCRY_MD_SHA512, 0) != 0) throw std::runtime_error("cannot hash");
  for (const std::string_view part : parts) gcry_md_write(hash, part.data(), part.size());
  const std::string digest(reinterpret_cast<const char*>(gcry_md_read(hash, GCRY_MD_SHA512)), 64);
  gcry_md_close(hash);
  return digest;
}

struct Mpi {
  gcry_mpi_t value;
  explicit Mpi(gcry_mpi_t v = gcry_mpi_new(0)) : value(v) {}
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  ~Mpi() { gcry_mpi_release(value); }
};

struct Point {
  gcry_mpi_point_t value;
  explicit Point(gcry_mpi_point_t v = gcry_mpi_point_new(0)) : value(v) {}
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  ~Point() { gcry_mpi_point_release(value); }
};

// RFC 8032 numbers are little-endian; libgcrypt reads and writes big-endian.
gcry_mpi_t from_little_endian(std::string_view bytes) {
  std::string big(bytes.rbegin(), bytes.rend());
  gcry_mpi_t value = nullptr;
  if (gcry_mpi_scan(&value, GCRYMPI_FMT_USG, big.data(), big.size(), nullptr) != 0) {
    throw std::runtime_error("cannot read a number");
  }
  return value;
}

std::string to_little_endian_32(gcry_mpi_t value) {
  unsigned char big[32];
  std::size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, big, sizeof big, &written, value) != 0) {
    throw std::runtime_error("cannot write a number");
  }
  std::string out(big, big + written);
  out.insert(out.begin(), 32 - written, '\0');
  std::reverse(out.begin(), out.end());
  return out;
}

struct Curve {
  gcry_ctx_t context = nullptr;
  Curve() {
    if (gcry_mpi_ec_new(&context, nullptr, "Ed25519") != 0) throw std::runtime_error("no Ed25519 curve");
  }
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;
  ~Curve() { gcry_ctx_release(context); }

  // The encoding of RFC 8032: y, with the low bit of x in the top bit.
  std::string encode(gcry_mpi_point_t point) const {
    const Mpi x, y;
    if (gcry_mpi_ec_get_affine(x.value, y.value, point, context) != 0) throw std::runtime_error("bad point");
    std::string out = to_little_endian_32(y.value);
    if (gcry_mpi_test_bit(x.value, 0)) out[31] = static_cast<char>(out[31] | 0x80);
    return out;
  }
  // The encoding of scalar * B.
  std::string times_base(gcry_mpi_t scalar) const {
    const Point base(gcry_mpi_ec_get_point("g", context, 1));
    const Point product;
    gcry_mpi_ec_mul(product.value, scalar, base.value, context);
    return encode(product.value);
  }
};

}  // namespace

struct TestKeyPair::Key {
  std::string secret;      // 32-byte seed
  std::string public_raw;  // 32 bytes
};

TestKeyPair::TestKeyPair() : key_(std::make_unique<Key>()) {
  ensure_ready();
  static std::atomic<std::size_t> next{0};
  const FixedPair& pair = fixed_pairs[next++ % std::size(fixed_pairs)];
  key_->secret = platform::from_hex(pair.secret_hex).value();
  key_->public_raw = platform::from_hex(pair.public_hex).value();
}

TestKeyPair::~TestKeyPair() = default;

std::string TestKeyPair::public_hex() const { return platform::to_hex(key_->public_raw); }

std::string TestKeyPair::sign_hex(std::string_view bytes) const {
  const Curve curve;
  const Mpi order(gcry_mpi_ec_get_mpi("n", curve.context, 1));
  std::string expanded = sha512({key_->secret});
  expanded[0] = static_cast<char>(expanded[0] & 248);
  expanded[31] = static_cast<char>((expanded[31] & 127) | 64);
  const Mpi secret_scalar(from_little_endian(std::string_view(expanded).substr(0, 32)));
  const std::string public_key = curve.times_base(secret_scalar.value);
  if (public_key != key_->public_raw) throw std::runtime_error("the fixed key pair does not match");

  const Mpi r(from_little_endian(sha512({std::string_view(expanded).substr(32), bytes})));
  gcry_mpi_mod(r.value, r.value, order.value);
  const std::string big_r = curve.times_base(r.value);
  const Mpi k(from_little_endian(sha512({big_r, public_key, bytes})));
  gcry_mpi_mod(k.value, k.value, order.value);
  const Mpi s;
  gcry_mpi_mulm(s.value, k.value, secret_scalar.value, order.value);
  gcry_mpi_addm(s.value, s.value, r.value, order.value);
  const std::string raw = big_r + to_little_endian_32(s.value);
  return platform::to_hex(raw);
}

}  // namespace updater::test
