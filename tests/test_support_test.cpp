// The test support itself: a broken helper would make every test that
// stands on it prove nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "tests/support/config_scope.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/throws.hpp"
#include "trust/signature.hpp"

namespace updater::test {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, writes_reads_and_removes_even_read_only_folders) {
  fs::path kept;
  {
    TempDir dir;
    kept = dir.path();
    dir.write("a/b/c.txt", "bytes\0more");
    EXPECT_EQ(dir.read("a/b/c.txt"), "bytes");
    EXPECT_EQ(dir.file("a/b/c.txt"), dir.path() / "a" / "b" / "c.txt");
    fs::permissions(dir.file("a/b"), fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(dir.file("a"), fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(ConfigScope, restores_the_previous_configuration) {
  const std::string before = config().SERVER_ADDRESS;
  {
    Config changed = config();
    changed.SERVER_ADDRESS = "scoped.example.invalid";
    ConfigScope scope(changed);
    EXPECT_EQ(config().SERVER_ADDRESS, "scoped.example.invalid");
  }
  EXPECT_EQ(config().SERVER_ADDRESS, before);
}

TEST(TestKeyPair, signs_what_the_signature_check_accepts) {
  TestKeyPair keys;
  ASSERT_EQ(keys.public_hex().size(), 64u);
  const std::string signature = keys.sign_hex("document");
  ASSERT_EQ(signature.size(), 128u);
  EXPECT_TRUE(verify_signature("document", signature, keys.public_hex(), true));
  EXPECT_FALSE(verify_signature("documenT", signature, keys.public_hex(), true));
}

TEST(TestServer, serves_routes_records_requests_and_answers_404) {
  TestServer server;
  server.serve("/a%20b.txt", "hello");
  server.redirect("/old", "/a%20b.txt", 301);
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/");

  httplib::Client client("127.0.0.1", server.port());
  auto found = client.Get("/a%20b.txt?q=1", {{"X-Probe", "one"}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(found->body, "hello");
  auto moved = client.Get("/old");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  // The client library decodes the Location it reads; the server sends it as given.
  EXPECT_EQ(moved->get_header_value("Location"), "/a b.txt");
  auto missing = client.Get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/a%20b.txt?q=1");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  EXPECT_EQ(requests[0].header("x-probe"), "one");
  EXPECT_EQ(requests[0].count("X-PROBE"), 1u);
  EXPECT_EQ(requests[0].count("REMOTE_ADDR"), 0u);
}

TEST(TestServer, tls_certificate_chains_to_the_test_authority) {
  TestServer server(Transport::Tls);
  server.serve("/doc", "secret");
  EXPECT_EQ(server.url(), "https://localhost:" + std::to_string(server.port()) + "/");

  httplib::SSLClient client("localhost", server.port());
  client.set_ca_cert_path(TestServer::ca_file().c_str());
  client.enable_server_certificate_verification(true);
  auto response = client.Get("/doc");
  ASSERT_TRUE(response) << httplib::to_string(response.error());
  EXPECT_EQ(response->body, "secret");
}

// Connects to `port`, sends a request head and returns all it receives.
std::string exchange(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  std::string all;
  char buffer[256];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, got);
  ::close(fd);
  return all;
}

TEST(RawServer, sends_its_script_and_records_the_request_head) {
  RawServer server({.response = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"});
  EXPECT_EQ(exchange(server.port()), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0], "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST(RawServer, ends_stalled_and_endless_connections_when_destroyed) {
  for (auto then : {RawScript::Then::Stall, RawScript::Then::Endless}) {
    auto server = std::make_unique<RawServer>(RawScript{.response = "HTTP/1.1 200 OK\r\n\r\n", .then = then});
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(server->port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string head = "GET / HTTP/1.1\r\n\r\n";
    ::send(fd, head.data(), head.size(), 0);
    char buffer[64];
    EXPECT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
    server.reset();  // returns although the peer never closes
    ::close(fd);
  }
}

// A failure and a refusal that is a kind of failure, as the updater's own
// exceptions are.
struct PlainFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct Refusal : PlainFailure {
  using PlainFailure::PlainFailure;
};

TEST(Throws, passes_on_the_named_kind_with_the_exact_message) {
  EXPECT_TRUE(throws<Refusal>([] { throw Refusal("refused"); }, "refused"));
  EXPECT_TRUE(throws<PlainFailure>([] { throw PlainFailure("failed"); }, "failed"));
  EXPECT_TRUE(throws_starting<PlainFailure>([] { throw PlainFailure("a.txt: No such file"); }, "a.txt: "));
}

TEST(Throws, fails_on_a_subclass_a_base_a_wrong_message_and_no_throw) {
  const auto failure = throws<PlainFailure>([] { throw Refusal("refused"); }, "refused");
  EXPECT_FALSE(failure);
  EXPECT_STREQ(failure.message(),
               "expected updater::test::(anonymous namespace)::PlainFailure \"refused\", thrown "
               "updater::test::(anonymous namespace)::Refusal \"refused\"");
  EXPECT_FALSE(throws<Refusal>([] { throw PlainFailure("refused"); }, "refused"));
  EXPECT_FALSE(throws<std::runtime_error>([] { throw PlainFailure("failed"); }, "failed"));
  EXPECT_FALSE(throws<PlainFailure>([] { throw PlainFailure("failed!"); }, "failed"));
  EXPECT_FALSE(throws<PlainFailure>([] { throw PlainFailure("fail"); }, "failed"));
  EXPECT_FALSE(throws_starting<PlainFailure>([] { throw PlainFailure("b.txt: No such file"); }, "a.txt: "));
  EXPECT_FALSE(throws_starting<PlainFailure>([] { throw Refusal("a.txt: No such file"); }, "a.txt: "));
  EXPECT_FALSE(throws<PlainFailure>([] { throw 7; }, "7"));
  const auto nothing = throws<PlainFailure>([] {}, "failed");
  EXPECT_FALSE(nothing);
  EXPECT_STREQ(nothing.message(),
               "expected updater::test::(anonymous namespace)::PlainFailure \"failed\", thrown nothing");
}

TEST(Throws, hands_the_exception_on_only_when_kind_and_message_pass) {
  int seen = 0;
  EXPECT_TRUE(throws<std::system_error>(
      [] { throw std::system_error(std::make_error_code(std::errc::file_exists), "a.txt"); },
      "a.txt: " + std::make_error_code(std::errc::file_exists).message(),
      [&](const std::system_error& e) { seen = e.code().value(); }));
  EXPECT_EQ(seen, static_cast<int>(std::errc::file_exists));
  seen = 0;
  EXPECT_FALSE(throws<std::system_error>(
      [] { throw std::system_error(std::make_error_code(std::errc::file_exists), "a.txt"); }, "b.txt",
      [&](const std::system_error& e) { seen = e.code().value(); }));
  EXPECT_EQ(seen, 0);
}

TEST(Throws, gives_the_message_of_the_named_kind_for_tables) {
  EXPECT_EQ(thrown_message<Refusal>([] { throw Refusal("refused"); }), "refused");
  EXPECT_EQ(thrown_message<Refusal>([] {}), std::nullopt);
  EXPECT_EQ(thrown_message<Refusal>([] { throw PlainFailure("refused"); }),
            "(updater::test::(anonymous namespace)::PlainFailure \"refused\")");
}

}  // namespace
}  // namespace updater::test
