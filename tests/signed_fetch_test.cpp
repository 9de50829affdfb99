#include "engine/signed_fetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/failure.hpp"
#include "engine/http.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/throws.hpp"
#include "trust/errors.hpp"

namespace updater {
namespace {

using namespace std::chrono_literals;

const std::string folder = "/0123abcd/";
const std::string document = "{\"b.txt\": {\"hash\": \"92eb5ffee6ae2fec3ad71c777531578f\"}}\r\n";
const std::string refused_by_signature =
    "manifest.json: signature verification failed - refusing to use it. The server may be compromised, or "
    "the "
    "signing keys are out of sync.";
const std::string refused_without_key =
    "No SIGNING_PUBLIC_KEY configured but REQUIRE_SIGNATURE is True - refusing manifest.json.";

HttpClientOptions short_timeouts() {
  HttpClientOptions options;
  options.timeouts.document = 300ms;
#ifndef _WIN32
  // The Windows build's test server has no TLS.
  options.extra_ca_file = test::TestServer::ca_file();
#endif
  return options;
}

Config policy(std::string key, bool require) {
  Config c = builtin_config();
  c.SIGNING_PUBLIC_KEY = std::move(key);
  c.REQUIRE_SIGNATURE = require;
  return c;
}

class SignedFetch : public ::testing::Test {
 protected:
  static test::TestKeyPair& signer() {
    static test::TestKeyPair pair;
    return pair;
  }

  std::string base() const { return server_.url().substr(0, server_.url().size() - 1) + folder; }

  ordered_json fetch(const std::string& name = "manifest.json") {
    return _fetch_verified_json(http_, base(), name, name + ".sig");
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> seen;
    for (const auto& request : server_.requests()) seen.push_back(request.target);
    return seen;
  }

  test::TestServer server_;
  HttpClient http_{short_timeouts()};
};

// --- The trust policy, end to end -----------------------------------------

enum class Outcome { Accepted, RefusedBySignature, RefusedWithoutKey };

struct PolicyCase {
  const char* name;
  bool key;
  bool require;
  // The body of the signature file, made from the valid signature text;
  // nothing: the server has no signature file.
  std::function<std::optional<std::string>(const std::string& valid)> signature_file;
  Outcome outcome;
};

auto valid = [](const std::string& s) -> std::optional<std::string> { return s; };
auto missing = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
auto empty = [](const std::string&) -> std::optional<std::string> { return ""; };
auto bad_hex = [](const std::string&) -> std::optional<std::string> { return std::string(128, 'q'); };
auto wrong_length = [](const std::string& s) -> std::optional<std::string> { return s.substr(0, 126); };
auto not_matching = [](const std::string& s) -> std::optional<std::string> {
  return (s[0] == '0' ? "1" : "0") + s.substr(1);
};

class TrustPolicy : public SignedFetch, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(TrustPolicy, accepts_or_refuses_the_document) {
  const PolicyCase& c = GetParam();
  test::ConfigScope scope(policy(c.key ? signer().public_hex() : "", c.require));
  server_.serve(folder + "manifest.json", document);
  if (auto body = c.signature_file(signer().sign_hex(document)))
    server_.serve(folder + "manifest.json.sig", *body);

  switch (c.outcome) {
    case Outcome::Accepted:
      EXPECT_EQ(fetch(), ordered_json::parse(document));
      break;
    case Outcome::RefusedBySignature:
    case Outcome::RefusedWithoutKey:
      EXPECT_TRUE(test::throws<ManifestSecurityError>(
          [&] { fetch(); },
          c.outcome == Outcome::RefusedBySignature ? refused_by_signature : refused_without_key));
      break;
  }
  // The signature file is asked for in every case, also without a key.
  EXPECT_EQ(targets(), (std::vector<std::string>{folder + "manifest.json", folder + "manifest.json.sig"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustPolicy,
    ::testing::Values(
        PolicyCase{"no_key_required_valid", false, true, valid, Outcome::RefusedWithoutKey},
        PolicyCase{"no_key_required_missing", false, true, missing, Outcome::RefusedWithoutKey},
        PolicyCase{"no_key_not_required_valid", false, false, valid, Outcome::Accepted},
        PolicyCase{"no_key_not_required_missing", false, false, missing, Outcome::Accepted},
        PolicyCase{"no_key_not_required_bad_hex", false, false, bad_hex, Outcome::Accepted},
        PolicyCase{"required_valid", true, true, valid, Outcome::Accepted},
        PolicyCase{"required_valid_with_crlf", true, true,
                   [](const std::string& s) -> std::optional<std::string> { return s + "\r\n"; },
                   Outcome::Accepted},
        PolicyCase{"required_valid_with_stray_bytes", true, true,
                   [](const std::string& s) -> std::optional<std::string> {
                     return "\xFF" + s.substr(0, 64) + "\x80" + s.substr(64) + "\n\xC0";
                   },
                   Outcome::Accepted},
        PolicyCase{"required_missing", true, true, missing, Outcome::RefusedBySignature},
        PolicyCase{"required_empty", true, true, empty, Outcome::RefusedBySignature},
        PolicyCase{"required_white_space_only", true, true,
                   [](const std::string&) -> std::optional<std::string> { return " \r\n"; },
                   Outcome::RefusedBySignature},
        PolicyCase{"required_bad_hex", true, true, bad_hex, Outcome::RefusedBySignature},
        PolicyCase{"required_wrong_length", true, true, wrong_length, Outcome::RefusedBySignature},
        PolicyCase{"required_not_matching", true, true, not_matching, Outcome::RefusedBySignature},
        PolicyCase{"not_required_valid", true, false, valid, Outcome::Accepted},
        PolicyCase{"not_required_missing", true, false, missing, Outcome::Accepted},
        PolicyCase{"not_required_empty", true, false, empty, Outcome::Accepted},
        PolicyCase{"not_required_bad_hex", true, false, bad_hex, Outcome::Accepted},
        PolicyCase{"not_required_wrong_length", true, false, wrong_length, Outcome::Accepted},
        PolicyCase{"not_required_not_matching", true, false, not_matching, Outcome::Accepted}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedFetch, refusal_names_the_document_as_requested) {
  test::ConfigScope scope(policy(signer().public_hex(), true));
  server_.serve(folder + "updater_manifest.json", document);
  EXPECT_TRUE(test::throws<ManifestSecurityError>(
      [&] { fetch("updater_manifest.json"); },
      "updater_manifest.json: signature verification failed - refusing to use it. The server may be "
      "compromised, or the signing keys are out of sync."));
}

// --- How the signature file's failures travel -------------------------------

struct StatusCase {
  const char* name;
  int status;
};

class SignatureStatus : public SignedFetch, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(SignatureStatus, means_no_signature) {
  server_.serve(folder + "manifest.json", document);
  server_.serve(folder + "manifest.json.sig", "irrelevant", GetParam().status);
  {
    test::ConfigScope scope(policy(signer().public_hex(), false));
    EXPECT_EQ(fetch(), ordered_json::parse(document));
  }
  test::ConfigScope scope(policy(signer().public_hex(), true));
  EXPECT_TRUE(test::throws<ManifestSecurityError>([&] { fetch(); }, refused_by_signature));
}

INSTANTIATE_TEST_SUITE_P(Cases, SignatureStatus,
                         ::testing::Values(StatusCase{"not_found", 404}, StatusCase{"forbidden", 403},
                                           StatusCase{"server_error", 500}, StatusCase{"unavailable", 503}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedFetch, signature_error_status_at_the_end_of_a_redirect_chain_means_no_signature) {
  test::ConfigScope scope(policy(signer().public_hex(), false));
  server_.serve(folder + "manifest.json", document);
  server_.redirect(folder + "manifest.json.sig", "/moved/manifest.json.sig");
  EXPECT_EQ(fetch(), ordered_json::parse(document));
  EXPECT_EQ(targets().back(), "/moved/manifest.json.sig");
}

TEST_F(SignedFetch, signature_reached_through_a_redirect_verifies) {
  test::ConfigScope scope(policy(signer().public_hex(), true));
  server_.serve(folder + "manifest.json", document);
  server_.redirect(folder + "manifest.json.sig", "/moved/manifest.json.sig", 301);
  server_.serve("/moved/manifest.json.sig", signer().sign_hex(document) + "\n");
  EXPECT_EQ(fetch(), ordered_json::parse(document));
}

// How a broken transfer fails: a NetworkError whose text after
// "Request to {url} " starts with `network` (the rest is the platform's
// wording), or, where `network` is empty, the updater's own refusal of a
// body larger than its bound.
struct BrokenSignatureCase {
  const char* name;
  test::RawScript script;
  const char* network;
};

class BrokenSignatureFile : public SignedFetch, public ::testing::WithParamInterface<BrokenSignatureCase> {};

// Also without signatures required: a signature file that cannot be read is
// not the same as one that the server does not have.
TEST_P(BrokenSignatureFile, is_an_ordinary_failure) {
  test::ConfigScope scope(policy(signer().public_hex(), false));
  test::RawServer raw(GetParam().script);
  server_.serve(folder + "manifest.json", document);
  server_.redirect(folder + "manifest.json.sig", raw.url() + "manifest.json.sig");
  if (*GetParam().network != '\0') {
    EXPECT_TRUE(test::throws_starting<NetworkError>(
        [&] { fetch(); }, "Request to " + raw.url() + "manifest.json.sig " + GetParam().network));
  } else {
    EXPECT_TRUE(test::throws<Failure>(
        [&] { fetch(); },
        "manifest.json.sig is larger than " + std::to_string(max_signature_file_size) + " bytes"));
  }
  EXPECT_EQ(raw.received().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenSignatureFile,
    ::testing::Values(BrokenSignatureCase{"stall_before_the_answer",
                                          {true, "", test::RawScript::Then::Stall},
                                          "timed out: no data for 300 ms"},
                      BrokenSignatureCase{"stall_in_the_body",
                                          {true, "HTTP/1.1 200 OK\r\nContent-Length: 128\r\n\r\nabcd",
                                           test::RawScript::Then::Stall},
                                          "timed out: no data for 300 ms"},
                      BrokenSignatureCase{"body_cut_short",
                                          {true, "HTTP/1.1 200 OK\r\nContent-Length: 128\r\n\r\nabcd",
                                           test::RawScript::Then::Close},
                                          "failed: "},
                      BrokenSignatureCase{"endless_body",
                                          {true, "HTTP/1.1 200 OK\r\n\r\n", test::RawScript::Then::Endless,
                                           std::string(4096, ' ')},
                                          ""},
                      BrokenSignatureCase{
                          "no_answer_at_all", {true, "", test::RawScript::Then::Close}, "failed: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedFetch, signature_file_over_its_bound_is_an_ordinary_failure) {
  test::ConfigScope scope(policy(signer().public_hex(), false));
  server_.serve(folder + "manifest.json", document);
  server_.serve(folder + "manifest.json.sig", std::string(max_signature_file_size + 1, ' '));
  EXPECT_TRUE(test::throws<Failure>(
      [&] { fetch(); },
      "manifest.json.sig is larger than " + std::to_string(max_signature_file_size) + " bytes"));
}

TEST_F(SignedFetch, signature_file_of_exactly_its_bound_is_read) {
  test::ConfigScope scope(policy(signer().public_hex(), true));
  const std::string signature = signer().sign_hex(document);
  server_.serve(folder + "manifest.json", document);
  server_.serve(folder + "manifest.json.sig",
                signature + std::string(max_signature_file_size - signature.size(), '\n'));
  EXPECT_EQ(fetch(), ordered_json::parse(document));
}

// --- The document's own failures end the fetch first -----------------------

TEST_F(SignedFetch, document_error_status_ends_the_fetch_before_the_signature_is_asked_for) {
  test::ConfigScope scope(policy("", false));
  server_.serve(folder + "manifest.json.sig", "00");
  EXPECT_TRUE(test::throws<HttpStatusError>([&] { fetch(); },
                                            "HTTP Error 404: Not Found (from " + base() + "manifest.json)",
                                            [](const HttpStatusError& e) { EXPECT_EQ(e.status(), 404); }));
  EXPECT_EQ(targets(), std::vector<std::string>{folder + "manifest.json"});
}

// As BrokenSignatureCase, for the document itself.
struct BrokenDocumentCase {
  const char* name;
  test::RawScript script;
  const char* network;
};

class BrokenDocument : public SignedFetch, public ::testing::WithParamInterface<BrokenDocumentCase> {};

TEST_P(BrokenDocument, is_an_ordinary_failure_and_nothing_more_is_asked_for) {
  test::ConfigScope scope(policy("", false));
  test::RawServer raw(GetParam().script);
  const std::string base = raw.url() + "0123abcd/";
  const auto fetch_document = [&] {
    _fetch_verified_json(http_, base, "manifest.json", "manifest.json.sig");
  };
  if (*GetParam().network != '\0') {
    EXPECT_TRUE(test::throws_starting<NetworkError>(
        fetch_document, "Request to " + base + "manifest.json " + GetParam().network));
  } else {
    EXPECT_TRUE(test::throws<Failure>(
        fetch_document, "manifest.json is larger than " + std::to_string(max_document_size) + " bytes"));
  }
  ASSERT_EQ(raw.received().size(), 1u);
  EXPECT_TRUE(raw.received()[0].starts_with("GET /0123abcd/manifest.json HTTP/1.1\r\n")) << raw.received()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenDocument,
    ::testing::Values(
        BrokenDocumentCase{
            "stall", {true, "", test::RawScript::Then::Stall}, "timed out: no data for 300 ms"},
        BrokenDocumentCase{
            "body_cut_short",
            {true, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{}", test::RawScript::Then::Close},
            "failed: "},
        BrokenDocumentCase{
            "endless_body", {true, "HTTP/1.1 200 OK\r\n\r\n", test::RawScript::Then::Endless}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedFetch, name_that_is_not_a_text_asks_for_nothing) {
  test::ConfigScope scope(policy("", false));
  EXPECT_TRUE(
      test::throws<Failure>([&] { _fetch_verified_json(http_, base(), std::nullopt, "manifest.json.sig"); },
                            "The document's name is not a text, so it cannot be requested"));
  EXPECT_TRUE(server_.requests().empty());
}

// --- Parsing, after the verdict ----------------------------------------------

TEST_F(SignedFetch, document_with_a_byte_order_mark_verifies_then_fails_as_json) {
  test::ConfigScope scope(policy(signer().public_hex(), true));
  const std::string marked = "\xEF\xBB\xBF" + document;
  server_.serve(folder + "manifest.json", marked);
  server_.serve(folder + "manifest.json.sig", signer().sign_hex(marked));
  EXPECT_TRUE(test::throws<Failure>([&] { fetch(); },
                                    "manifest.json is not valid JSON: it begins with a byte-order mark"));
  // The same document signed without the mark is refused: the mark is part
  // of the signed bytes.
  server_.serve(folder + "manifest.json.sig", signer().sign_hex(document));
  EXPECT_TRUE(test::throws<ManifestSecurityError>([&] { fetch(); }, refused_by_signature));
}

struct MalformedCase {
  const char* name;
  std::string bytes;
  // What the message says after the document's name; where `read_as_json`,
  // the JSON reader's own description follows it.
  const char* problem;
  bool read_as_json;
};

// Passes when `call` throws a Failure that names the document as `name` and
// then the case's problem.
testing::AssertionResult fails_as(const MalformedCase& c, const std::function<void()>& call,
                                  const std::string& name) {
  const std::string message = name + " " + c.problem;
  return c.read_as_json ? test::throws_starting<Failure>(call, message)
                        : test::throws<Failure>(call, message);
}

constexpr const char* invalid_json = "is not valid JSON: ";
constexpr const char* invalid_utf8 = "is not valid UTF-8 text";
constexpr const char* byte_order_mark = "is not valid JSON: it begins with a byte-order mark";

class MalformedDocument : public SignedFetch, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedDocument, fails_as_an_ordinary_failure_after_verification) {
  test::ConfigScope scope(policy(signer().public_hex(), true));
  server_.serve(folder + "manifest.json", GetParam().bytes);
  server_.serve(folder + "manifest.json.sig", signer().sign_hex(GetParam().bytes));
  EXPECT_TRUE(fails_as(
      GetParam(), [&] { fetch(); }, "manifest.json"));
  EXPECT_TRUE(fails_as(
      GetParam(), [&] { parse_document(GetParam().bytes); }, "The document"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedDocument,
    ::testing::Values(MalformedCase{"empty", "", invalid_json, true},
                      MalformedCase{"not_json", "manifest", invalid_json, true},
                      MalformedCase{"trailing_comma", "{\"a\": 1,}", invalid_json, true},
                      MalformedCase{"two_values", "{} {}", invalid_json, true},
                      MalformedCase{"number_then_zero_byte", std::string("123\0", 4), invalid_json, true},
                      MalformedCase{"zero_byte_after_the_object", std::string("{\"a\":1}\0{\"a\":2,", 15),
                                    invalid_json, true},
                      MalformedCase{"latin1_byte_in_a_name", "{\"caf\xE9\": {}}", invalid_utf8, false},
                      MalformedCase{"encoded_surrogate", "{\"\xED\xA0\x80\": {}}", invalid_utf8, false},
                      MalformedCase{"escaped_lone_surrogate", "{\"\\ud800\": {}}", invalid_json, true},
                      MalformedCase{"byte_order_mark_alone", "\xEF\xBB\xBF", byte_order_mark, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedFetch, value_of_any_shape_is_returned) {
  test::ConfigScope scope(policy("", false));
  server_.serve(folder + "manifest.json", "[1, \"two\"]");
  EXPECT_EQ(fetch(), ordered_json::parse("[1, \"two\"]"));
}

TEST(ParseDocument, keeps_order_and_takes_a_repeated_names_later_value_at_its_first_place) {
  const ordered_json value = parse_document(
      R"({"z.txt": {"hash": "1"}, "a.txt": {"hash": "2"}, "z.txt": {"hash": "3"}, "m.txt": {}})");
  std::vector<std::string> names;
  for (const auto& [name, entry] : value.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"z.txt", "a.txt", "m.txt"}));
  EXPECT_EQ(value["z.txt"], ordered_json::parse(R"({"hash": "3"})"));
  // Inside entries too.
  EXPECT_EQ(parse_document(R"({"e": {"hash": "1", "size": 2, "hash": "4"}})")["e"].dump(),
            R"({"hash":"4","size":2})");
}

// --- Requests ------------------------------------------------------------------

TEST_F(SignedFetch, game_manifest_is_asked_for_by_its_configured_names) {
  Config c = policy("", false);
  c.MANIFEST_FILENAME = "game.json";
  c.SIGNATURE_FILENAME = "game.json.sig";
  test::ConfigScope scope(c);
  server_.serve(folder + "game.json", document);
  EXPECT_EQ(_fetch_verified_manifest(http_, base()), ordered_json::parse(document));
  EXPECT_EQ(targets(), (std::vector<std::string>{folder + "game.json", folder + "game.json.sig"}));
}

#ifndef _WIN32
TEST(SignedFetchTls, host_header_names_the_port) {
  test::ConfigScope scope(policy("", false));
  test::TestServer server(test::Transport::Tls);
  server.serve(folder + "manifest.json", document);
  // The test is about the Host header: a TLS handshake under a sanitizer on
  // a busy machine may take longer than the short time-out.
  HttpClientOptions options = short_timeouts();
  options.timeouts.document = 10'000ms;
  HttpClient http(options);
  const std::string base = "https://localhost:" + std::to_string(server.port()) + folder;
  EXPECT_EQ(_fetch_verified_json(http, base, "manifest.json", "manifest.json.sig"),
            ordered_json::parse(document));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Host"), "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(request.method, "GET");
  }
  EXPECT_EQ(requests[0].target, folder + "manifest.json");
  EXPECT_EQ(requests[1].target, folder + "manifest.json.sig");
}
#endif

}  // namespace
}  // namespace updater
