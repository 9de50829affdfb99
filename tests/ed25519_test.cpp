// Both Ed25519 implementations, libcrypto's (the POSIX build's) and
// libgcrypt's (the Windows build's), on the same rows: each must give the
// row's verdict, and libgcrypt must never abort the process. Where a row is
// a forgery that libcrypto alone accepts, the row says so, and the test shows
// it, so that the key check is seen to matter. The Windows build runs the
// same rows on libgcrypt alone.
#include <gtest/gtest.h>
#ifdef UPDATER_TEST_OPENSSL
#include <openssl/evp.h>
#endif

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "trust/ed25519.hpp"
#include "trust/ed25519_point.hpp"

namespace updater {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::span<const std::uint8_t, 32> key_span(const Bytes& key) {
  return std::span<const std::uint8_t, 32>(key.data(), 32);
}
std::span<const std::uint8_t, 64> sig_span(const Bytes& sig) {
  return std::span<const std::uint8_t, 64>(sig.data(), 64);
}

#ifdef UPDATER_TEST_OPENSSL
// libcrypto with nothing in front of it.
bool plain_openssl_verify(const Bytes& key, const Bytes& sig, const std::string& message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}
#endif

// RFC 8032, section 7.1.
constexpr std::string_view rfc1_key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view rfc1_sig =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
    "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
constexpr std::string_view rfc2_key = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view rfc2_sig =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
constexpr std::string_view rfc3_key = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";
constexpr std::string_view rfc3_sig =
    "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
    "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a";
constexpr std::string_view rfc1024_key = "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e";
constexpr std::string_view rfc1024_sig =
    "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
    "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03";
constexpr std::string_view rfc1024_message =
    "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1e355"
    "f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d658675fc"
    "6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b"
    "199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e06203b33890cc9b8"
    "32f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d"
    "206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed185ce81bd84359d44254d9562"
    "9e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40"
    "cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f27088d78b7e883c8759d2c4f5c65adb7553"
    "878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b0707e0"
    "917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128bab27af87a71314f318c782b23ebfe808b82b0ce26"
    "401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429ec96031dbcad3"
    "dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301"
    "651339e22904cc8c42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f"
    "92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34dff7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401ade"
    "bf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab4"
    "7b57f7f7276cd419c17a3ca8e1b939ae49e488acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
    "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb37"
    "97aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba7"
    "7c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315c"
    "f4fde7cb68606937380db2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef"
    "68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0";

constexpr std::string_view zero_s = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view identity = "0100000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view group_order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

struct Row {
  const char* name;
  std::string key;      // hexadecimal
  std::string message;  // hexadecimal
  std::string signature;
  bool valid;
  // What libcrypto alone says where it differs from `valid`: a forgery that
  // only the key check stops.
  std::optional<bool> plain_openssl = std::nullopt;
};

std::string cat(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

// Each forgery below verifies under libcrypto alone: R is a point of small
// order, S is zero, and R + [h]A is the identity for the message given.
const std::vector<Row>& rows() {
  static const std::vector<Row> table{
      {"rfc8032_test_1", std::string(rfc1_key), "", std::string(rfc1_sig), true},
      {"rfc8032_test_2", std::string(rfc2_key), "72", std::string(rfc2_sig), true},
      {"rfc8032_test_3", std::string(rfc3_key), "af82", std::string(rfc3_sig), true},
      {"rfc8032_test_1024", std::string(rfc1024_key), std::string(rfc1024_message), std::string(rfc1024_sig),
       true},
      {"test_1_with_s_plus_l", std::string(rfc1_key), "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "4c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24655141438e7a101b",
       false},
      {"test_1_with_s_equal_to_l", std::string(rfc1_key), "", cat(rfc1_sig.substr(0, 64), group_order),
       false},
      {"test_1_with_s_all_ones", std::string(rfc1_key), "", cat(rfc1_sig.substr(0, 64), std::string(64, 'f')),
       false},
      {"test_1_with_s_zero", std::string(rfc1_key), "", cat(rfc1_sig.substr(0, 64), zero_s), false},
      // A signature by the secret key of test 1 whose R is the identity: valid,
      // though no signer makes it. Its R written with y + p, or with the sign
      // bit set on x = 0, is the same point written non-canonically: refused.
      {"r_of_the_identity", std::string(rfc1_key),
       "7369676e6564207769746820746865206964656e746974792061732052",
       "0100000000000000000000000000000000000000000000000000000000000000"
       "377ab342ded9d1c5cc8218bf88a05568d66497592df0b7d78e9c8efbccd57d0a",
       true},
      {"r_written_with_y_plus_p", std::string(rfc1_key),
       "7369676e6564207769746820746865206964656e746974792061732052",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"
       "fdf0315334961ec75b08413948bd4b0bcd653cff1ff51c4de1d1ad5159d4d503",
       false},
      {"r_with_the_sign_bit_on_x_zero", std::string(rfc1_key),
       "7369676e6564207769746820746865206964656e746974792061732052",
       "0100000000000000000000000000000000000000000000000000000000000080"
       "866130419fa539bea4bebf2307812da91ecc2dbf67326ecd9559c127ca168407",
       false},
      {"r_zero_s_zero", std::string(rfc1_key), "", cat(identity, zero_s), false},
      // The eight points of small order, each with a forgery.
      {"key_identity", std::string(identity), "666f726765642030", cat(identity, zero_s), false, true},
      {"key_of_order_8_a", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
       "666f726765642030", cat("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", zero_s),
       false, true},
      {"key_of_order_4_y_zero", std::string(64, '0'), "666f726765642033", cat(identity, zero_s), false, true},
      {"key_of_order_8_b", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
       "666f726765642032", cat(identity, zero_s), false, true},
      {"key_of_order_2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "666f726765642030", cat(identity, zero_s), false, true},
      {"key_of_order_8_b_negated", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
       "666f726765642031", cat("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", zero_s),
       false, true},
      {"key_of_order_4_y_zero_negated", "0000000000000000000000000000000000000000000000000000000000000080",
       "666f726765642031", cat("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", zero_s),
       false, true},
      {"key_of_order_8_a_negated", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
       "666f726765642030", cat("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", zero_s),
       false, true},
      // Small-order points written non-canonically: y + p, or x = 0 with the
      // sign bit set.
      {"key_identity_as_y_plus_p", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "666f726765642030", cat(identity, zero_s), false, true},
      {"key_identity_as_y_plus_p_sign_bit",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "666f726765642030",
       cat(identity, zero_s), false, true},
      {"key_identity_with_the_sign_bit", "0100000000000000000000000000000000000000000000000000000000000080",
       "666f726765642030", cat(identity, zero_s), false, true},
      {"key_y_zero_as_y_plus_p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "666f726765642031", cat(identity, zero_s), false, true},
      {"key_y_zero_as_y_plus_p_sign_bit", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "666f726765642030", cat("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", zero_s),
       false, true},
      {"key_of_order_2_with_the_sign_bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "666f726765642030", cat(identity, zero_s), false, true},
      // The key of test 1 plus a point of order 8, with a signature by the
      // secret key of test 1 over a message where the small-order part drops
      // out of libcrypto's equation (libgcrypt does not reduce h and refuses).
      {"key_with_a_small_order_component", "3b5b475c4b82dd1572799fc546f4c6c03e478c6654aa4c7f945b347ea32af60d",
       "746f7273696f6e2034",
       "6e74106f8b92fddc9fb233c289fcd0b4d0b163d1adf195ed1de638ac4a4d6aba"
       "d01b61e8f98e9bba533dbdeb834854a0386120e923724cdec48f53b8472d7a06",
       false, true},
      // y = p + 3 names a point of the curve, written non-canonically.
      {"key_with_y_not_below_p", "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "",
       std::string(rfc1_sig), false},
      {"key_not_on_the_curve", "0200000000000000000000000000000000000000000000000000000000000000", "",
       std::string(rfc1_sig), false},
      // Points of prime order on which plain libgcrypt aborts the process.
      {"key_with_y_below_2_192", "017203c8000000000000000c000e001000120003000000000000000000000000", "030303",
       cat(identity, zero_s), false},
      {"key_with_x_below_2_192", "49e1fdcb63394a6fab6bc580990ae460e386dee41cc5345da8732735846571e7", "",
       std::string(rfc1_sig), false},
      {"key_all_ones", std::string(64, 'f'), "", std::string(rfc1_sig), false},
      {"key_of_another_vector", std::string(rfc2_key), "", std::string(rfc1_sig), false},
  };
  return table;
}

class Ed25519Row : public ::testing::TestWithParam<Row> {};

TEST_P(Ed25519Row, both_implementations_give_the_verdict) {
  const Row& row = GetParam();
  const Bytes key = hex(row.key), sig = hex(row.signature);
  ASSERT_EQ(key.size(), 32u);
  ASSERT_EQ(sig.size(), 64u);
  const std::string message = as_text(hex(row.message));
  EXPECT_EQ(ed25519_verify_gcrypt(key_span(key), sig_span(sig), message), row.valid);
  EXPECT_EQ(ed25519_verify(key_span(key), sig_span(sig), message), row.valid);
#ifdef UPDATER_TEST_OPENSSL
  EXPECT_EQ(ed25519_verify_openssl(key_span(key), sig_span(sig), message), row.valid);
  EXPECT_EQ(plain_openssl_verify(key, sig, message), row.plain_openssl.value_or(row.valid));
#endif
}

INSTANTIATE_TEST_SUITE_P(Rows, Ed25519Row, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every single-bit change of key, signature or message makes a valid row
// invalid, in both implementations.
TEST(Ed25519, every_single_bit_flip_is_refused) {
  for (const Row& row : rows()) {
    if (!row.valid || row.message.size() > 8) continue;
    const Bytes key = hex(row.key), sig = hex(row.signature), message = hex(row.message);
    auto check = [&](const Bytes& k, const Bytes& s, const Bytes& m, const std::string& what) {
      const std::string text = as_text(m);
      EXPECT_FALSE(ed25519_verify_gcrypt(key_span(k), sig_span(s), text)) << row.name << ": " << what;
#ifdef UPDATER_TEST_OPENSSL
      EXPECT_FALSE(ed25519_verify_openssl(key_span(k), sig_span(s), text)) << row.name << ": " << what;
#endif
    };
    for (std::size_t bit = 0; bit < 256; ++bit) {
      Bytes k = key;
      k[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      check(k, sig, message, "key bit " + std::to_string(bit));
    }
    for (std::size_t bit = 0; bit < 512; ++bit) {
      Bytes s = sig;
      s[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      check(key, s, message, "signature bit " + std::to_string(bit));
    }
    for (std::size_t bit = 0; bit < 8 * message.size(); ++bit) {
      Bytes m = message;
      m[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      check(key, sig, m, "message bit " + std::to_string(bit));
    }
    check(
        key, sig,
        [&] {
          Bytes m = message;
          m.push_back(0);
          return m;
        }(),
        "a byte added to the message");
  }
}

// The first calls come from several threads at once (each test runs in a
// process of its own, so libgcrypt is not yet initialised here).
TEST(Ed25519, first_calls_from_several_threads_agree) {
  const Bytes key = hex(rfc3_key), sig = hex(rfc3_sig);
  const std::string message = as_text(hex("af82"));
  std::array<int, 8> verdicts{};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    threads.emplace_back(
        [&, i] { verdicts[i] = ed25519_verify_gcrypt(key_span(key), sig_span(sig), message) ? 1 : 0; });
  }
  for (std::thread& t : threads) t.join();
  for (int v : verdicts) EXPECT_EQ(v, 1);
}

// --- The checks in front of the libraries -----------------------------------

struct KeyCase {
  const char* name;
  std::string_view hex_text;
  bool usable;
};

class KeyCheck : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyCheck, accepts_only_canonical_points_of_prime_order) {
  EXPECT_EQ(ed25519_is_usable_public_key_hex(GetParam().hex_text), GetParam().usable);
  const std::string_view text = GetParam().hex_text;
  if (text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
    const Bytes key = hex(text);
    EXPECT_EQ(ed25519_is_usable_public_key(key_span(key)), GetParam().usable);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyCheck,
    ::testing::Values(
        KeyCase{"rfc8032_test_1", rfc1_key, true}, KeyCase{"rfc8032_test_2", rfc2_key, true},
        KeyCase{"rfc8032_test_1024", rfc1024_key, true},
        KeyCase{"uppercase", "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A", true},
        // The base point, and its negative (the sign bit set).
        KeyCase{"base_point", "5866666666666666666666666666666666666666666666666666666666666666", true},
        KeyCase{"base_point_negated", "58666666666666666666666666666666666666666666666666666666666666e6",
                true},
        KeyCase{"identity", identity, false},
        KeyCase{"order_2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        KeyCase{"order_4", "0000000000000000000000000000000000000000000000000000000000000000", false},
        KeyCase{"order_8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", false},
        KeyCase{"small_order_component", "3b5b475c4b82dd1572799fc546f4c6c03e478c6654aa4c7f945b347ea32af60d",
                false},
        KeyCase{"y_equal_to_p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        KeyCase{"y_of_p_plus_3", "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        KeyCase{"y_of_p_minus_1_sign_bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                false},
        KeyCase{"not_on_the_curve", "0200000000000000000000000000000000000000000000000000000000000000",
                false},
        KeyCase{"63_digits", rfc1_key.substr(0, 63), false},
        KeyCase{"65_digits", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a0", false},
        KeyCase{"not_hexadecimal", "g75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", false},
        KeyCase{"space_inside", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511 ", false},
        KeyCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Points of prime order, all of them; libgcrypt aborts on the first three,
// whose x or y is below 2^192, so both builds refuse them.
TEST(Ed25519, a_coordinate_below_2_192_is_refused) {
  struct Case {
    std::string_view key;
    bool usable;
  };
  for (const Case& c : {Case{"017203c8000000000000000c000e001000120003000000000000000000000000", false},
                        Case{"37f37ffb5991752a801d56df0a00000000000000000000000000000000000000", false},
                        Case{"49e1fdcb63394a6fab6bc580990ae460e386dee41cc5345da8732735846571e7", false},
                        Case{"9a668ad19c000000000000000000000000000000000000000100000000000000", true},
                        Case{"c562e785a0861e97ba612f795beabe9d37bb635508617aa2d121aa0ee9e99153", true}}) {
    const Bytes key = hex(c.key);
    EXPECT_TRUE(ed25519_is_prime_order_point(key_span(key))) << c.key;
    EXPECT_EQ(ed25519_is_usable_public_key(key_span(key)), c.usable) << c.key;
  }
}

// The build judges the deployment key with the same functions.
static_assert(ed25519_is_usable_public_key_hex(rfc1_key));
static_assert(!ed25519_is_usable_public_key_hex(identity));

TEST(Ed25519, scalars_below_the_group_order_only) {
  auto reduced = [](std::string_view text) {
    const Bytes s = hex(text);
    return ed25519_is_reduced_scalar(std::span<const std::uint8_t, 32>(s.data(), 32));
  };
  EXPECT_TRUE(reduced(zero_s));
  EXPECT_TRUE(reduced("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"));  // L - 1
  EXPECT_FALSE(reduced(group_order));
  EXPECT_FALSE(reduced("eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"));  // L + 1
  // Below L in the top byte but above it further down, and the other way.
  EXPECT_FALSE(reduced("0000000000000000000000000000001500000000000000000000000000000010"));
  EXPECT_TRUE(reduced("ffffffffffffffffffffffffffffff13ffffffffffffffffffffffffffffff0f"));
  EXPECT_FALSE(reduced(std::string(64, 'f')));
}

}  // namespace
}  // namespace updater
