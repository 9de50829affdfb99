// The checks on an Ed25519 public key and signature scalar that are made
// before any library sees them: arithmetic modulo 2^255 - 19 on five 51-bit
// limbs, point decompression and multiplication by the group order. All of it
// is constexpr, so the build can judge the compiled-in deployment key with
// the same code that judges a key at run time. Nothing here is secret, so
// nothing needs constant time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/hex.hpp"

namespace updater {

namespace ed25519_detail {

__extension__ typedef unsigned __int128 u128;

inline constexpr std::uint64_t mask51 = (std::uint64_t{1} << 51) - 1;

// A field element as five limbs of 51 bits (value = sum limb[i] * 2^(51 i)).
// After every operation each limb is below 2^52.
struct Fe {
  std::uint64_t v[5];
};

constexpr Fe fe(std::uint64_t a0, std::uint64_t a1 = 0, std::uint64_t a2 = 0, std::uint64_t a3 = 0,
                std::uint64_t a4 = 0) {
  return Fe{{a0, a1, a2, a3, a4}};
}

inline constexpr Fe fe_zero = fe(0);
inline constexpr Fe fe_one = fe(1);
// d = -121665 / 121666, 2d, and a square root of -1.
inline constexpr Fe fe_d =
    fe(0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff);
inline constexpr Fe fe_2d =
    fe(0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977, 0x2406d9dc56dff);
inline constexpr Fe fe_sqrtm1 =
    fe(0x61b274a0ea0b0, 0xd5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d);

// One pass of carries; the carry out of the top limb comes back in as
// 19 times itself, since 2^255 = 19 modulo p.
constexpr Fe carry(Fe a) {
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= mask51;
  }
  a.v[0] += 19 * (a.v[4] >> 51);
  a.v[4] &= mask51;
  return a;
}

constexpr Fe add(const Fe& a, const Fe& b) {
  Fe r{};
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return carry(r);
}

// a - b, with 4p added first so that no limb goes below zero.
constexpr Fe sub(const Fe& a, const Fe& b) {
  constexpr std::uint64_t four_p0 = 4 * ((std::uint64_t{1} << 51) - 19);
  constexpr std::uint64_t four_pi = 4 * mask51;
  Fe r{};
  r.v[0] = a.v[0] + four_p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + four_pi - b.v[i];
  return carry(r);
}

constexpr Fe neg(const Fe& a) { return sub(fe_zero, a); }

constexpr Fe mul(const Fe& a, const Fe& b) {
  const std::uint64_t b1_19 = 19 * b.v[1], b2_19 = 19 * b.v[2], b3_19 = 19 * b.v[3], b4_19 = 19 * b.v[4];
  const u128 r0 = u128{a.v[0]} * b.v[0] + u128{a.v[1]} * b4_19 + u128{a.v[2]} * b3_19 + u128{a.v[3]} * b2_19 +
                  u128{a.v[4]} * b1_19;
  u128 r1 = u128{a.v[0]} * b.v[1] + u128{a.v[1]} * b.v[0] + u128{a.v[2]} * b4_19 + u128{a.v[3]} * b3_19 +
            u128{a.v[4]} * b2_19;
  u128 r2 = u128{a.v[0]} * b.v[2] + u128{a.v[1]} * b.v[1] + u128{a.v[2]} * b.v[0] + u128{a.v[3]} * b4_19 +
            u128{a.v[4]} * b3_19;
  u128 r3 = u128{a.v[0]} * b.v[3] + u128{a.v[1]} * b.v[2] + u128{a.v[2]} * b.v[1] + u128{a.v[3]} * b.v[0] +
            u128{a.v[4]} * b4_19;
  u128 r4 = u128{a.v[0]} * b.v[4] + u128{a.v[1]} * b.v[3] + u128{a.v[2]} * b.v[2] + u128{a.v[3]} * b.v[1] +
            u128{a.v[4]} * b.v[0];
  Fe r{};
  r.v[0] = static_cast<std::uint64_t>(r0) & mask51;
  r1 += static_cast<std::uint64_t>(r0 >> 51);
  r.v[1] = static_cast<std::uint64_t>(r1) & mask51;
  r2 += static_cast<std::uint64_t>(r1 >> 51);
  r.v[2] = static_cast<std::uint64_t>(r2) & mask51;
  r3 += static_cast<std::uint64_t>(r2 >> 51);
  r.v[3] = static_cast<std::uint64_t>(r3) & mask51;
  r4 += static_cast<std::uint64_t>(r3 >> 51);
  r.v[4] = static_cast<std::uint64_t>(r4) & mask51;
  r.v[0] += 19 * static_cast<std::uint64_t>(r4 >> 51);
  return carry(r);
}

constexpr Fe sq(const Fe& a) { return mul(a, a); }

constexpr Fe sq_times(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = sq(a);
  return a;
}

// The unique representative below p, limb by limb.
constexpr Fe canonical(Fe a) {
  a = carry(carry(a));  // every limb below 2^51: the value is below 2^255
  const bool at_least_p =
      a.v[4] == mask51 && a.v[3] == mask51 && a.v[2] == mask51 && a.v[1] == mask51 && a.v[0] >= mask51 - 18;
  if (at_least_p) {
    a.v[0] -= mask51 - 18;
    a.v[1] = a.v[2] = a.v[3] = a.v[4] = 0;
  }
  return a;
}

constexpr bool equal(const Fe& a, const Fe& b) {
  const Fe x = canonical(a), y = canonical(b);
  for (int i = 0; i < 5; ++i) {
    if (x.v[i] != y.v[i]) return false;
  }
  return true;
}

constexpr bool is_zero(const Fe& a) { return equal(a, fe_zero); }
constexpr bool is_odd(const Fe& a) { return (canonical(a).v[0] & 1) != 0; }

// z^((p - 5) / 8) = z^(2^252 - 3).
constexpr Fe pow2523(const Fe& z) {
  const Fe z2 = sq(z);
  const Fe z9 = mul(sq_times(z2, 2), z);
  const Fe z11 = mul(z9, z2);
  const Fe z_5_0 = mul(sq(z11), z9);                     // z^(2^5 - 1)
  const Fe z_10_0 = mul(sq_times(z_5_0, 5), z_5_0);      // z^(2^10 - 1)
  const Fe z_20_0 = mul(sq_times(z_10_0, 10), z_10_0);   // z^(2^20 - 1)
  const Fe z_40_0 = mul(sq_times(z_20_0, 20), z_20_0);   // z^(2^40 - 1)
  const Fe z_50_0 = mul(sq_times(z_40_0, 10), z_10_0);   // z^(2^50 - 1)
  const Fe z_100_0 = mul(sq_times(z_50_0, 50), z_50_0);  // z^(2^100 - 1)
  const Fe z_200_0 = mul(sq_times(z_100_0, 100), z_100_0);
  const Fe z_250_0 = mul(sq_times(z_200_0, 50), z_50_0);
  return mul(sq_times(z_250_0, 2), z);
}

using Bytes32 = std::array<std::uint8_t, 32>;

// The low 255 bits as a field element; the caller tests the range.
constexpr Fe from_bytes(const Bytes32& s) {
  std::uint64_t w[4]{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 7; j >= 0; --j) w[i] = (w[i] << 8) | s[static_cast<std::size_t>(8 * i + j)];
  }
  w[3] &= ~(std::uint64_t{1} << 63);
  return fe(w[0] & mask51, ((w[0] >> 51) | (w[1] << 13)) & mask51, ((w[1] >> 38) | (w[2] << 26)) & mask51,
            ((w[2] >> 25) | (w[3] << 39)) & mask51, w[3] >> 12);
}

// True when the 255-bit number in `s` (sign bit left out) is below p.
constexpr bool is_canonical_coordinate(const Bytes32& s) {
  if ((s[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (s[static_cast<std::size_t>(i)] != 0xff) return true;
  }
  return s[0] < 0xed;
}

// A point in extended coordinates: x = X/Z, y = Y/Z, x y = T/Z.
struct Point {
  Fe X, Y, Z, T;
};

inline constexpr Point identity{fe_zero, fe_one, fe_one, fe_zero};

// The unified addition of twisted Edwards curves with a = -1. Since d is
// not a square it is complete: it also doubles and takes small-order points.
constexpr Point add(const Point& p, const Point& q) {
  const Fe a = mul(sub(p.Y, p.X), sub(q.Y, q.X));
  const Fe b = mul(add(p.Y, p.X), add(q.Y, q.X));
  const Fe c = mul(mul(p.T, q.T), fe_2d);
  const Fe zz = mul(p.Z, q.Z);
  const Fe d = add(zz, zz);
  const Fe e = sub(b, a), f = sub(d, c), g = add(d, c), h = add(b, a);
  return Point{mul(e, f), mul(g, h), mul(f, g), mul(e, h)};
}

constexpr bool is_identity(const Point& p) { return is_zero(p.X) && equal(p.Y, p.Z); }

// [k]P for a little-endian scalar k, from the top bit down.
constexpr Point multiply(const Point& p, const Bytes32& k) {
  Point r = identity;
  for (int bit = 255; bit >= 0; --bit) {
    r = add(r, r);
    if ((k[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) r = add(r, p);
  }
  return r;
}

// The group order L = 2^252 + 27742317777372353535851937790883648493.
inline constexpr Bytes32 group_order{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

struct Decoded {
  bool ok = false;
  Point point{};
};

// RFC 8032, 5.1.3, with every refusal that it names: y not below p, no
// square root, and x = 0 with the sign bit set.
constexpr Decoded decompress(const Bytes32& s) {
  if (!is_canonical_coordinate(s)) return {};
  const Fe y = from_bytes(s);
  const bool sign = (s[31] >> 7) != 0;
  const Fe yy = sq(y);
  const Fe u = sub(yy, fe_one);
  const Fe v = add(mul(yy, fe_d), fe_one);
  const Fe v3 = mul(sq(v), v);
  const Fe uv7 = mul(mul(sq(v3), v), u);
  Fe x = mul(mul(u, v3), pow2523(uv7));
  const Fe vxx = mul(sq(x), v);
  if (!equal(vxx, u)) {
    if (!equal(vxx, neg(u))) return {};
    x = mul(x, fe_sqrtm1);
  }
  if (is_zero(x) && sign) return {};
  if (is_odd(x) != sign) x = neg(x);
  return {true, Point{x, y, fe_one, mul(x, y)}};
}

constexpr Decoded decompress(std::span<const std::uint8_t, 32> encoding) {
  Bytes32 s{};
  for (std::size_t i = 0; i < 32; ++i) s[i] = encoding[i];
  return decompress(s);
}

// Below 2^192: bits 192 to 254 are clear (limb 3 holds bits 153 to 203).
constexpr bool is_below_2_192(const Fe& a) {
  const Fe c = canonical(a);
  return c.v[4] == 0 && (c.v[3] >> 39) == 0;
}

}  // namespace ed25519_detail

// True when `encoding` is the canonical encoding of a point of the prime-order
// subgroup other than the identity, the only keys that an honest signer has.
// Refused: y not below p, a y with no point, x = 0 with the sign bit set, the
// eight points of small order, and every point with a small-order component.
constexpr bool ed25519_is_prime_order_point(std::span<const std::uint8_t, 32> encoding) noexcept {
  using namespace ed25519_detail;
  const Decoded decoded = decompress(encoding);
  if (!decoded.ok || is_identity(decoded.point)) return false;
  return is_identity(multiply(decoded.point, group_order));
}

// The keys that both builds verify with: points of prime order whose affine
// x and y are both at least 2^192. libgcrypt 1.10 aborts the process
// ("mulm_25519: different sizes") on a key with a coordinate below 2^192,
// whose number is one 64-bit limb short; an honest key is one of those with
// a chance of about 2^-62.
constexpr bool ed25519_is_usable_public_key(std::span<const std::uint8_t, 32> encoding) noexcept {
  using namespace ed25519_detail;
  const Decoded decoded = decompress(encoding);
  return decoded.ok && !is_below_2_192(decoded.point.X) && !is_below_2_192(decoded.point.Y) &&
         ed25519_is_prime_order_point(encoding);
}

// True when the little-endian scalar is below the group order L.
constexpr bool ed25519_is_reduced_scalar(std::span<const std::uint8_t, 32> scalar) noexcept {
  for (int i = 31; i >= 0; --i) {
    const auto k = static_cast<std::size_t>(i);
    if (scalar[k] != ed25519_detail::group_order[k]) return scalar[k] < ed25519_detail::group_order[k];
  }
  return false;  // equal to L
}

// The build's test of a deployment key: exactly 64 hexadecimal digits that
// encode a key ed25519_is_usable_public_key accepts.
constexpr bool ed25519_is_usable_public_key_hex(std::string_view hex) noexcept {
  if (hex.size() != 64) return false;
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = hex[i];
    const int digit = platform::hex_digit_value(c);
    if (digit < 0) return false;
    key[i / 2] = static_cast<std::uint8_t>(key[i / 2] * 16 + digit);
  }
  return ed25519_is_usable_public_key(key);
}

}  // namespace updater
