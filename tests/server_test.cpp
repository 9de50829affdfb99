#include "engine/server.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "config/failure.hpp"
#include "tests/support/throws.hpp"

namespace updater {
namespace {

// Each case installs its own configuration and puts the built-in one back.
class ServerLayout : public ::testing::Test {
 protected:
  void TearDown() override { install_configuration(builtin_config()); }

  static void install_overrides(std::string_view config_json) {
    Config c = builtin_config();
    apply_config_overrides(c, config_json);
    install_configuration(std::move(c));
  }
};

struct BaseUrlCase {
  const char* name;
  const char* config_json;
  const char* expected;
};

class BaseUrl : public ServerLayout, public ::testing::WithParamInterface<BaseUrlCase> {};

TEST_P(BaseUrl, is_scheme_address_port_and_slash) {
  install_overrides(GetParam().config_json);
  EXPECT_EQ(build_server_base_url(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BaseUrl,
    ::testing::Values(
        BaseUrlCase{"https_names_its_default_port",
                    R"({"connection": {"server_address": "dl.example.test"}})",
                    "https://dl.example.test:443/"},
        BaseUrlCase{"http_still_names_the_port",
                    R"({"connection": {"server_address": "dl.example.test", "use_https": false}})",
                    "http://dl.example.test:443/"},
        BaseUrlCase{"use_https_zero_is_http", R"({"connection": {"server_address": "h", "use_https": 0}})",
                    "http://h:443/"},
        BaseUrlCase{"use_https_text_false_is_https",
                    R"({"connection": {"server_address": "h", "use_https": "false"}})", "https://h:443/"},
        BaseUrlCase{
            "port_as_integer_is_its_digits",
            R"({"connection": {"server_address": "127.0.0.1", "server_port": 8080, "use_https": false}})",
            "http://127.0.0.1:8080/"},
        BaseUrlCase{"port_as_text_stands_unchanged",
                    R"({"connection": {"server_address": "127.0.0.1", "server_port": "08080"}})",
                    "https://127.0.0.1:08080/"},
        BaseUrlCase{"address_is_not_escaped",
                    R"({"connection": {"server_address": "[::1]", "server_port": 9}})", "https://[::1]:9/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerLayout, client_folder_url_appends_the_key_and_a_slash) {
  EXPECT_EQ(client_folder_url("https://h:443/", "0123abcd"), "https://h:443/0123abcd/");
}

struct EncodeCase {
  const char* name;
  std::string path;
  const char* expected;
};

class EncodeUrlPath : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeUrlPath, keeps_unreserved_bytes_and_escapes_the_rest) {
  EXPECT_EQ(encode_url_path(GetParam().path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeUrlPath,
    ::testing::Values(EncodeCase{"empty", "", ""}, EncodeCase{"unreserved", "AZaz09-._~", "AZaz09-._~"},
                      EncodeCase{"slashes_kept", "data/maps/a.bin", "data/maps/a.bin"},
                      EncodeCase{"space", "my file.txt", "my%20file.txt"},
                      EncodeCase{"number_sign", "a#b", "a%23b"}, EncodeCase{"percent_sign", "100%", "100%25"},
                      EncodeCase{"e_acute", "caf\xC3\xA9", "caf%C3%A9"},
                      EncodeCase{"backslash_and_query", "a\\b?c", "a%5Cb%3Fc"},
                      EncodeCase{"control_and_nul", std::string("a\tb\0c", 5), "a%09b%00c"},
                      EncodeCase{"four_byte_letter", "\xF0\x9F\x98\x80", "%F0%9F%98%80"},
                      EncodeCase{"mixed_segments", "Sound Files/#1 caf\xC3\xA9.ogg",
                                 "Sound%20Files/%231%20caf%C3%A9.ogg"}),
    [](const auto& info) { return std::string(info.param.name); });

struct IllFormedCase {
  const char* name;
  const char* path;
};

class EncodeIllFormed : public ::testing::TestWithParam<IllFormedCase> {};

TEST_P(EncodeIllFormed, is_an_ordinary_failure) {
  EXPECT_TRUE(
      test::throws<Failure>([] { encode_url_path(GetParam().path); },
                            "The path cannot be written into a URL: it is not well-formed UTF-8 text"));
}

INSTANTIATE_TEST_SUITE_P(Cases, EncodeIllFormed,
                         ::testing::Values(IllFormedCase{"lone_high_surrogate", "a\xED\xA0\x80.txt"},
                                           IllFormedCase{"lone_low_surrogate", "\xED\xBF\xBF"},
                                           IllFormedCase{"stray_continuation_byte", "a\x80"},
                                           IllFormedCase{"latin1_byte", "caf\xE9"},
                                           IllFormedCase{"overlong_slash",
                                                         "a\xC0\xAF"
                                                         "b"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SignatureTextCase {
  const char* name;
  std::string body;
  const char* expected;
};

class SignatureText : public ::testing::TestWithParam<SignatureTextCase> {};

TEST_P(SignatureText, drops_ill_formed_bytes_then_trims) {
  EXPECT_EQ(signature_text(GetParam().body), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SignatureText,
                         ::testing::Values(SignatureTextCase{"plain", "abcd", "abcd"},
                                           SignatureTextCase{"crlf_after", "abcd\r\n", "abcd"},
                                           SignatureTextCase{"space_between_pairs_kept", " ab cd\n", "ab cd"},
                                           SignatureTextCase{"no_break_space_trimmed",
                                                             "\xC2\xA0"
                                                             "abcd\xE3\x80\x80",
                                                             "abcd"},
                                           SignatureTextCase{"stray_bytes_dropped",
                                                             "\xFF"
                                                             "ab\x80"
                                                             "cd\xFE",
                                                             "abcd"},
                                           // A stray byte between white space and the digits goes
                                           // first, so the white space around it is trimmed too.
                                           SignatureTextCase{"stray_byte_inside_white_space",
                                                             " \xFF\tabcd\n\xC0\n", "abcd"},
                                           SignatureTextCase{"byte_order_mark_kept",
                                                             "\xEF\xBB\xBF"
                                                             "abcd",
                                                             "\xEF\xBB\xBF"
                                                             "abcd"},
                                           SignatureTextCase{"white_space_only", " \r\n\t", ""},
                                           SignatureTextCase{"empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace updater
