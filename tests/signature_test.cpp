#include "trust/signature.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/keys.hpp"

namespace updater {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DecodeHex, pairs_and_space) {
  EXPECT_EQ(decode_hex("0aFf"), (std::vector<std::uint8_t>{0x0a, 0xff}));
  EXPECT_EQ(decode_hex(" 0a ff\r\n"), (std::vector<std::uint8_t>{0x0a, 0xff}));
  EXPECT_FALSE(decode_hex("0 a"));
  EXPECT_FALSE(decode_hex("0x0a"));
  EXPECT_FALSE(decode_hex("abc"));
  EXPECT_EQ(decode_hex("  "), std::vector<std::uint8_t>{});
}

struct HexCase {
  const char* name;
  std::string text;
  std::optional<Bytes> expected;  // nothing: bad hexadecimal
};

class HexRule : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexRule, decodes_byte_pairs) { EXPECT_EQ(decode_hex(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, HexRule,
    ::testing::Values(HexCase{"empty", "", Bytes{}}, HexCase{"lowercase", "00ff7a", Bytes{0x00, 0xff, 0x7a}},
                      HexCase{"uppercase", "00FF7A", Bytes{0x00, 0xff, 0x7a}},
                      HexCase{"mixed_case_in_one_pair", "aBcD", Bytes{0xab, 0xcd}},
                      HexCase{"every_ascii_space_around_and_between", " \t\n\v\f\r01 \t\n\v\f\r02 \t\n\v\f\r",
                              Bytes{0x01, 0x02}},
                      HexCase{"white_space_only", "\r\n \t", Bytes{}},
                      HexCase{"space_inside_a_pair", "0 1", std::nullopt},
                      HexCase{"line_feed_inside_a_pair", "01\n0\n2", std::nullopt},
                      HexCase{"lone_digit_at_the_end", "010", std::nullopt},
                      HexCase{"lone_digit_before_space", "01 0 ", std::nullopt},
                      HexCase{"prefix_0x", "0x01", std::nullopt}, HexCase{"letter_g", "0g", std::nullopt},
                      HexCase{"sign", "+01", std::nullopt},
                      HexCase{"nul_byte",
                              std::string("01\0"
                                          "02",
                                          5),
                              std::nullopt},
                      HexCase{"byte_order_mark",
                              "\xEF\xBB\xBF"
                              "01",
                              std::nullopt},
                      HexCase{"no_break_space",
                              "01\xC2\xA0"
                              "02",
                              std::nullopt},
                      HexCase{"fullwidth_digit",
                              "\xEF\xBC\x90"
                              "1",
                              std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct TrimCase {
  const char* name;
  const char* space;  // one character, UTF-8
  bool trimmed;
};

class Trimming : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trimming, takes_unicode_white_space_from_both_ends_only) {
  const std::string s = GetParam().space;
  const std::string inner = "ab" + s + "cd";
  const std::string text = s + s + inner + s;
  EXPECT_EQ(trim_unicode_space(text), GetParam().trimmed ? inner : text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Trimming,
    ::testing::Values(TrimCase{"tab", "\t", true}, TrimCase{"line_feed", "\n", true},
                      TrimCase{"vertical_tab", "\v", true}, TrimCase{"form_feed", "\f", true},
                      TrimCase{"carriage_return", "\r", true}, TrimCase{"space", " ", true},
                      TrimCase{"u001c", "\x1C", true}, TrimCase{"u001f", "\x1F", true},
                      TrimCase{"u0085", "\xC2\x85", true}, TrimCase{"u00a0", "\xC2\xA0", true},
                      TrimCase{"u1680", "\xE1\x9A\x80", true}, TrimCase{"u2000", "\xE2\x80\x80", true},
                      TrimCase{"u2005", "\xE2\x80\x85", true}, TrimCase{"u200a", "\xE2\x80\x8A", true},
                      TrimCase{"u2028", "\xE2\x80\xA8", true}, TrimCase{"u2029", "\xE2\x80\xA9", true},
                      TrimCase{"u202f", "\xE2\x80\xAF", true}, TrimCase{"u205f", "\xE2\x81\x9F", true},
                      TrimCase{"u3000", "\xE3\x80\x80", true},
                      TrimCase{"byte_order_mark_kept", "\xEF\xBB\xBF", false},
                      TrimCase{"zero_width_space_kept", "\xE2\x80\x8B", false},
                      TrimCase{"mongolian_vowel_separator_kept", "\xE1\xA0\x8E", false},
                      TrimCase{"u001b_kept", "\x1B", false}, TrimCase{"u0084_kept", "\xC2\x84", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrimUnicodeSpace, leaves_a_text_of_white_space_empty) {
  EXPECT_EQ(trim_unicode_space(" \xE3\x80\x80\r\n\xC2\xA0"), "");
  EXPECT_EQ(trim_unicode_space(""), "");
}

// --- The verdict ----------------------------------------------------------

const std::string document = "{\"a.txt\": {\"hash\": \"0cc175b9c0f1b6a831c399e269772661\"}}\n";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string spaced_pairs(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += (i ? " " : "") + hex.substr(i, 2);
  return out;
}

// What a case does to the document, the key and the signature before the
// check. `signature` gets the valid signature text of the document.
struct VerdictCase {
  const char* name;
  std::function<std::optional<std::string>(const std::string& signature)> signature;
  bool expected;
  std::function<std::string(const std::string& key)> key = [](const std::string& key) { return key; };
  bool require = true;
  std::string signed_document = document;
};

class Verdict : public ::testing::TestWithParam<VerdictCase> {
 protected:
  static test::TestKeyPair& signer() {
    static test::TestKeyPair pair;
    return pair;
  }
};

TEST_P(Verdict, follows_the_key_the_signature_and_the_policy) {
  const VerdictCase& c = GetParam();
  const std::optional<std::string> signature = c.signature(signer().sign_hex(c.signed_document));
  std::optional<std::string_view> view;
  if (signature) view = *signature;
  EXPECT_EQ(verify_signature(document, view, c.key(signer().public_hex()), c.require), c.expected);
}

auto same = [](const std::string& s) -> std::optional<std::string> { return s; };
auto with = [](std::string before, std::string after) {
  return [before, after](const std::string& s) -> std::optional<std::string> { return before + s + after; };
};
auto fixed = [](std::optional<std::string> text) { return [text](const std::string&) { return text; }; };
auto no_key = [](const std::string&) { return std::string(); };

INSTANTIATE_TEST_SUITE_P(
    Cases, Verdict,
    ::testing::Values(
        VerdictCase{"valid", same, true},
        VerdictCase{"uppercase", [](const std::string& s) -> std::optional<std::string> { return upper(s); },
                    true},
        VerdictCase{"line_feed_after", with("", "\n"), true},
        VerdictCase{"carriage_return_line_feed_after", with("", "\r\n"), true},
        VerdictCase{"unicode_spaces_around", with("\xE3\x80\x80\t", "\xC2\xA0\xE2\x80\xA8"), true},
        VerdictCase{"space_between_pairs",
                    [](const std::string& s) -> std::optional<std::string> { return spaced_pairs(s); }, true},
        VerdictCase{"space_inside_a_pair",
                    [](const std::string& s) -> std::optional<std::string> {
                      return s.substr(0, 1) + " " + s.substr(1);
                    },
                    false},
        VerdictCase{"byte_order_mark_before", with("\xEF\xBB\xBF", ""), false},
        VerdictCase{"zero_width_space_after", with("", "\xE2\x80\x8B"), false},
        VerdictCase{"prefix_0x", with("0x", ""), false},
        VerdictCase{"odd_127_digits",
                    [](const std::string& s) -> std::optional<std::string> { return s.substr(0, 127); },
                    false},
        VerdictCase{"short_126_digits",
                    [](const std::string& s) -> std::optional<std::string> { return s.substr(0, 126); },
                    false},
        VerdictCase{"long_130_digits", with("", "00"), false},
        VerdictCase{"not_hexadecimal", fixed(std::string(128, 'z')), false},
        VerdictCase{"white_space_only", fixed(" \r\n"), false}, VerdictCase{"empty", fixed(""), false},
        VerdictCase{"absent", fixed(std::nullopt), false},
        VerdictCase{"one_byte_of_the_document_changed", same, false, [](const std::string& k) { return k; },
                    true, "{\"a.txt\": {\"hash\": \"0cc175b9c0f1b6a831c399e269772662\"}}\n"},
        VerdictCase{"line_end_added_to_the_document", same, false, [](const std::string& k) { return k; },
                    true, document + "\n"},
        VerdictCase{"crlf_instead_of_lf", same, false, [](const std::string& k) { return k; }, true,
                    document.substr(0, document.size() - 1) + "\r\n"},
        VerdictCase{"key_in_uppercase", same, true, [](const std::string& k) { return upper(k); }},
        VerdictCase{"key_not_hexadecimal", same, false,
                    [](const std::string& k) { return "x" + k.substr(1); }},
        VerdictCase{"key_of_31_bytes", same, false, [](const std::string& k) { return k.substr(0, 62); }},
        VerdictCase{"key_of_33_bytes", same, false, [](const std::string& k) { return k + "00"; }},
        VerdictCase{"key_of_another_pair", same, false,
                    [](const std::string&) { return test::TestKeyPair().public_hex(); }},
        VerdictCase{"key_not_on_the_curve", same, false,
                    [](const std::string&) { return std::string(64, 'f'); }},
        VerdictCase{"not_required_valid", same, true, [](const std::string& k) { return k; }, false},
        VerdictCase{"not_required_wrong_signature_is_still_false", with("", "00"), false,
                    [](const std::string& k) { return k; }, false},
        VerdictCase{"no_key_required_refuses_a_valid_signature", same, false, no_key, true},
        VerdictCase{"no_key_not_required_accepts_without_signature", fixed(std::nullopt), true, no_key,
                    false},
        VerdictCase{"no_key_not_required_accepts_a_text_that_is_not_hexadecimal", fixed("not hex"), true,
                    no_key, false}),
    [](const auto& info) { return std::string(info.param.name); });

// RFC 8032, section 7.1, TEST 2: a fixed vector, so the check is not only
// consistent with the signer of the tests.
TEST(VerifySignature, rfc8032_vector) {
  const std::string key = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
  const std::string signature =
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
  EXPECT_TRUE(verify_signature("\x72", signature, key, true));
  EXPECT_FALSE(verify_signature("\x73", signature, key, true));
}

// Under the identity as key, R = identity and S = 0 satisfy the verification
// equation for every document; libcrypto alone accepts it. Such a key could
// only come from config.json in development mode.
TEST(VerifySignature, a_forgery_under_the_identity_key_is_refused) {
  const std::string identity = "01" + std::string(62, '0');
  EXPECT_FALSE(verify_signature(document, identity + std::string(64, '0'), identity, true));
}

TEST(VerifyManifestSignature, reads_the_settled_key_and_policy) {
  test::TestKeyPair signer;
  const std::string signature = signer.sign_hex(document);
  Config c = builtin_config();
  c.SIGNING_PUBLIC_KEY = signer.public_hex();
  c.REQUIRE_SIGNATURE = true;
  {
    test::ConfigScope scope(c);
    EXPECT_TRUE(verify_manifest_signature(document, signature));
    EXPECT_FALSE(verify_manifest_signature(document, std::nullopt));
  }
  c.SIGNING_PUBLIC_KEY.clear();
  c.REQUIRE_SIGNATURE = false;
  {
    test::ConfigScope scope(c);
    EXPECT_TRUE(verify_manifest_signature(document, std::nullopt));
  }
  c.REQUIRE_SIGNATURE = true;
  {
    test::ConfigScope scope(c);
    EXPECT_FALSE(verify_manifest_signature(document, signature));
  }
}

}  // namespace
}  // namespace updater
