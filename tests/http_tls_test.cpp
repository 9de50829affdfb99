// The HTTP client against real TLS servers on 127.0.0.1: which
// certificates it trusts and how it resumes its sessions.
#include "tests/support/http_client_fixture.hpp"

namespace updater {
namespace {

// ---------------------------------------------------------------------------
// TLS

#ifdef _WIN32
TEST(HttpTls, authority_in_the_certificate_store_is_trusted) {
  const int port = tls_fixture().trusted;
  HttpClient http;
  const std::string head = http.get_body(tls_url(port, "echo"), patient_timeout);
  EXPECT_THAT(head, StartsWith("GET /echo HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nHost: localhost:" + std::to_string(port) + "\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nAccept-Encoding: identity\r\n"));
}

TEST(HttpTls, certificate_that_does_not_verify_is_a_network_error) {
  struct Case {
    const char* name;
    int port;
    std::string host;   // of the URL
    std::string cause;  // how the failure begins
  };
  const Case cases[] = {
      {"unknown authority", tls_fixture().unknown_ca, "localhost",
       "the server's certificate does not chain to a trusted root"},
      {"other host name", tls_fixture().other_name, "localhost",
       "the server's certificate does not name this host"},
      {"name only, address used", tls_fixture().trusted, "127.0.0.1",
       "the server's certificate does not name this host"},
  };
  HttpClient http;
  for (const auto& c : cases) {
    const std::string target = "doc?" + unique_marker();
    const std::string url = "https://" + c.host + ":" + std::to_string(c.port) + "/" + target;
    // Wine's WinHTTP neither calls back with the cause nor hands over the
    // certificate, and no second handshake may find it out: the failure
    // says that the system named none.
    const std::string cause =
        test::running_under_wine()
            ? "the TLS connection could not be set up or its certificate was refused; the "
              "system names no cause (error 12157)"
            : c.cause;
    EXPECT_TRUE(test::throws_starting<NetworkError>([&] { http.get_body(url, patient_timeout); },
                                                    "Request to " + url + " failed: " + cause))
        << c.name;
    EXPECT_THAT(tls_fixture_log(), Not(HasSubstr(target))) << c.name;
  }
}

// A refused certificate costs one connection, as every request does: the
// cause comes from that request's own handshake, never from a second one.
TEST(HttpTls, a_refused_certificate_is_one_handshake_per_request) {
  const int port = tls_fixture().counted;
  const auto handshakes = [] {
    const std::string log = read_fixture_file("counted.log");
    return std::count(log.begin(), log.end(), '\n');
  };
  HttpClient http;
  for (int request = 1; request <= 3; ++request) {
    const std::string url = tls_url(port, "doc?" + unique_marker());
    EXPECT_TRUE(test::throws_starting<NetworkError>([&] { http.get_body(url, patient_timeout); },
                                                    "Request to " + url + " failed: "))
        << request;
    // The fixture writes its line as it accepts the connection.
    for (int i = 0; i < 50 && handshakes() < request; ++i) Sleep(20);
    Sleep(200);
    EXPECT_EQ(handshakes(), request) << request;
  }
}

// The sessions of one client's handshakes are resumed: each request still
// has a connection of its own, and only the handshake is shortened.
TEST(HttpTls, later_requests_of_one_client_resume_the_tls_session) {
  const int port = tls_fixture().trusted;
  HttpClient http;
  EXPECT_EQ(http.get_body(tls_url(port, "session?" + unique_marker()), patient_timeout), "new");
  // Wine's Schannel starts every handshake afresh; Windows' keeps the
  // sessions of each WinHTTP session handle, which the client keeps per
  // server for its run.
  if (test::running_under_wine()) GTEST_SKIP() << "Wine's Schannel resumes no TLS session";
  EXPECT_EQ(http.get_body(tls_url(port, "session?" + unique_marker()), patient_timeout), "resumed");
  EXPECT_EQ(http.get_body(tls_url(port, "session?" + unique_marker()), patient_timeout), "resumed");
}

TEST(HttpTls, file_of_extra_authorities_is_refused) {
  // Trust comes from the certificate store alone here; a request that asks
  // for more fails rather than go on with less.
  TestServer server;
  server.serve("/doc", "x");
  HttpClientOptions options;
  options.extra_ca_file = "ca.pem";
  HttpClient http(options);
  EXPECT_TRUE(test::throws_starting<NetworkError>(
      [&] { http.get_body(server.url() + "doc", patient_timeout); }, "Request to "));
  EXPECT_TRUE(server.requests().empty());
}
#else
TEST(HttpTls, test_authority_is_trusted_besides_the_system_roots) {
  TestServer server(Transport::Tls);
  server.serve("/doc", "secure body");
  HttpClient http(trusting_test_ca());
  EXPECT_EQ(http.get_body(server.url() + "doc", patient_timeout), "secure body");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Host"), "localhost:" + std::to_string(server.port()));
}

TEST(HttpTls, certificate_that_does_not_verify_is_a_network_error) {
  struct Case {
    const char* name;
    std::vector<std::string> names;  // of the server's certificate
    bool trust_test_ca;
    std::string host;   // of the URL
    std::string cause;  // how the failure begins
  };
  const Case cases[] = {
      {"unknown authority",
       {"DNS:localhost", "IP:127.0.0.1"},
       false,
       "localhost",
       "the server's certificate does not chain to a trusted root ("},
      {"other host name",
       {"DNS:elsewhere.invalid"},
       true,
       "localhost",
       "the server's certificate does not name this host ("},
      {"name only, address used",
       {"DNS:localhost"},
       true,
       "127.0.0.1",
       "the server's certificate does not name this host ("},
  };
  for (const auto& c : cases) {
    TestServer server(Transport::Tls, c.names);
    server.serve("/doc", "must not arrive");
    HttpClient http(c.trust_test_ca ? trusting_test_ca() : HttpClientOptions{});
    const std::string url = "https://" + c.host + ":" + std::to_string(server.port()) + "/doc";
    EXPECT_TRUE(test::throws_starting<NetworkError>([&] { http.get_body(url, patient_timeout); },
                                                    "Request to " + url + " failed: " + c.cause))
        << c.name;
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
}

// The sessions of one client's handshakes are resumed: each request still
// has a connection of its own, asked to be closed, and only the handshake
// is shortened.
TEST(HttpTls, later_requests_of_one_client_resume_the_tls_session) {
  TestServer server(Transport::Tls);
  server.handle("/session", [](const HttpRequest& request, HttpResponse& response) {
    response.set_content(request.ssl != nullptr && SSL_session_reused(request.ssl) ? "resumed" : "new",
                         "text/plain");
  });
  HttpClient http(trusting_test_ca());
  const std::string url = server.url() + "session";
  EXPECT_EQ(http.get_body(url, patient_timeout), "new");
  EXPECT_EQ(http.get_body(url, patient_timeout), "resumed");
  EXPECT_EQ(http.get_body(url, patient_timeout), "resumed");
  // Another client starts afresh: the sessions are a client's own.
  HttpClient other(trusting_test_ca());
  EXPECT_EQ(other.get_body(url, patient_timeout), "new");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) EXPECT_EQ(request.header("Connection"), "close");
}

TEST(HttpTls, unreadable_extra_authority_file_is_a_network_error) {
  TestServer server(Transport::Tls);
  server.serve("/doc", "x");
  HttpClientOptions options;
  options.extra_ca_file = "/nonexistent/ca.pem";
  HttpClient http(options);
  EXPECT_TRUE(test::throws_starting<NetworkError>(
      [&] { http.get_body(server.url() + "doc", patient_timeout); }, "Request to "));
}

#endif

}  // namespace
}  // namespace updater
