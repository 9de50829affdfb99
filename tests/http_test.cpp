// The HTTP client against real servers on 127.0.0.1: what it sends, how it
// follows redirects, how it checks certificates, and how it ends when a
// server stalls, cuts a body short or never stops sending.
#include "engine/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <openssl/ssl.h>
#endif

#include "engine/http_transport.hpp"
#include "platform/system_proxy.hpp"
#include "platform/utf8.hpp"
#include "tests/support/files.hpp"
#include "tests/support/proxy_environment.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/throws.hpp"
#include "tests/support/wine.hpp"

namespace updater {
namespace {

using test::HttpDataSink;
using test::HttpRequest;
using test::HttpResponse;
using test::RawScript;
using test::RawServer;
using test::TestServer;
using test::Transport;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using namespace std::chrono_literals;

// Long enough never to fire on a working server, also under sanitizers.
constexpr auto patient_timeout = 10'000ms;
// Short enough that a stalled server costs a fraction of a second.
constexpr auto short_timeout = 200ms;

#ifdef _WIN32
// The Windows build trusts the certificate store alone; the test authority
// of the TLS fixture is put there before the tests run.
HttpClientOptions trusting_test_ca() { return {}; }
constexpr const char* user_agent_start = "WinHTTP";
#else
HttpClientOptions trusting_test_ca() {
  HttpClientOptions options;
  options.extra_ca_file = TestServer::ca_file();
  return options;
}
constexpr const char* user_agent_start = "libcurl/";
#endif

const auto* const no_proxy_variables = ::testing::AddGlobalTestEnvironment(new test::NoProxyVariables);

#ifdef _WIN32
// The TLS servers that the build machine runs for this build, as a CTest
// fixture (tests/support/tls_fixture.py), and whose authority the fixture
// has put into the certificate store.
struct TlsFixture {
  int trusted = 0;     // a certificate for localhost from the trusted authority
  int other_name = 0;  // one for elsewhere.invalid from the same
  int unknown_ca = 0;  // one for localhost from an authority nobody trusts
  int counted = 0;     // the same, for the test that counts its handshakes
};

// A file of the fixture; one that it has not written yet reads as empty.
std::string read_fixture_file(const char* name) {
  return test::read_file_if_any(platform::path_from_utf8(std::string(UPDATER_TLS_FIXTURE_DIR) + "/" + name))
      .value_or("");
}

const TlsFixture& tls_fixture() {
  static const TlsFixture fixture = [] {
    TlsFixture ports;
    std::istringstream lines(read_fixture_file("ports.txt"));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      const int port = std::atoi(line.c_str() + equals + 1);
      const std::string name = line.substr(0, equals);
      if (name == "trusted") ports.trusted = port;
      if (name == "other_name") ports.other_name = port;
      if (name == "unknown_ca") ports.unknown_ca = port;
      if (name == "counted") ports.counted = port;
    }
    return ports;
  }();
  EXPECT_NE(fixture.trusted, 0) << "the TLS fixture is not running";
  return fixture;
}

std::string tls_url(int port, const std::string& target) {
  return "https://localhost:" + std::to_string(port) + "/" + target;
}

// The request targets that the fixture's servers received, one a line.
std::string tls_fixture_log() { return read_fixture_file("requests.log"); }

// A query that no other request of any test program carries.
std::string unique_marker() {
  static int count = 0;
  return "marker=" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()) + "-" +
         std::to_string(++count);
}
#endif

// ---------------------------------------------------------------------------
// The request as the server receives it

TEST(HttpRequest, carries_the_fixed_headers_and_nothing_stateful) {
  TestServer server;
  server.serve("/doc.json", "{}");
  HttpClient http;
  EXPECT_EQ(http.get_body(server.url() + "doc.json", patient_timeout), "{}");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/doc.json");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(request.count("Host"), 1u);
  EXPECT_EQ(request.header("Connection"), "close");
  EXPECT_EQ(request.header("Accept-Encoding"), "identity");
  EXPECT_THAT(request.header("User-Agent"), StartsWith(user_agent_start));
  // Every cache on the way must ask the server, of HTTP/1.1 and of HTTP/1.0.
  EXPECT_EQ(request.header("Cache-Control"), "no-cache");
  EXPECT_EQ(request.header("Pragma"), "no-cache");
  for (const char* absent : {"Cookie", "Authorization", "Range", "If-Modified-Since", "If-None-Match",
                             "Content-Length", "Transfer-Encoding"}) {
    EXPECT_EQ(request.count(absent), 0u) << absent;
  }
}

TEST(HttpRequest, host_header_names_address_and_port_as_written) {
  RawServer server({.response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    std::string url;
    std::string host;
  };
  const Case cases[] = {
      {"address", "http://127.0.0.1:" + port + "/a", "127.0.0.1:" + port},
      {"name", "http://localhost:" + port + "/a", "localhost:" + port},
      {"name in capitals", "http://LOCALHOST:" + port + "/a", "LOCALHOST:" + port},
  };
  HttpClient http;
  for (const auto& c : cases) {
    EXPECT_EQ(http.get_body(c.url, patient_timeout), "ok") << c.name;
  }
  const auto heads = server.received();
  ASSERT_EQ(heads.size(), std::size(cases));
  for (std::size_t i = 0; i < heads.size(); ++i) {
    // The request line, then Host first, as the raw bytes show.
    EXPECT_THAT(heads[i], StartsWith("GET /a HTTP/1.1\r\nHost: " + cases[i].host + "\r\n")) << cases[i].name;
    EXPECT_THAT(heads[i], HasSubstr("\r\nConnection: close\r\n")) << cases[i].name;
    EXPECT_THAT(heads[i], HasSubstr("\r\nAccept-Encoding: identity\r\n")) << cases[i].name;
  }
}

TEST(HttpRequest, every_hop_names_its_own_host_and_port) {
  TestServer first;
  TestServer second;
  first.redirect("/start", second.url() + "end");
  second.serve("/end", "done");
  HttpClient http;
  EXPECT_EQ(http.get_body(first.url() + "start", patient_timeout), "done");
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(second.requests()[0].header("Host"), "127.0.0.1:" + std::to_string(second.port()));
  EXPECT_EQ(second.requests()[0].header("Connection"), "close");
}

TEST(HttpRequest, sends_no_cookies_and_no_credentials) {
  TestServer server;
  server.handle("/login", [&server](const HttpRequest&, HttpResponse& response) {
    response.status = 302;
    response.set_header("Set-Cookie", "session=abc; Path=/");
    response.set_header("Location",
                        "http://someone:secret@127.0.0.1:" + std::to_string(server.port()) + "/after");
  });
  server.serve("/after", "done");
  HttpClient http;
  const std::string with_user = "http://user:pass@127.0.0.1:" + std::to_string(server.port()) + "/login";
  EXPECT_EQ(http.get_body(with_user, patient_timeout), "done");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.count("Cookie"), 0u) << request.target;
    EXPECT_EQ(request.count("Authorization"), 0u) << request.target;
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port())) << request.target;
  }
}

TEST(HttpRequest, goes_through_the_proxy_that_the_environment_names) {
  RawServer proxy({.response = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied"});
  test::ProxyEnvironment environment(proxy.url());
  HttpClient http;
  // The name does not resolve: only the proxy can answer.
  EXPECT_EQ(http.get_body("http://updates.invalid:9/doc", patient_timeout), "proxied");
  ASSERT_EQ(proxy.received().size(), 1u);
  EXPECT_THAT(proxy.received()[0],
              StartsWith("GET http://updates.invalid:9/doc HTTP/1.1\r\nHost: updates.invalid:9\r\n"));
}

TEST(HttpRequest, https_goes_through_the_proxy_in_a_tunnel) {
  RawServer proxy({.response = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"});
  test::ProxyEnvironment environment({{"https_proxy", proxy.url()}});
  HttpClient http;
  // The proxy refuses the tunnel: how that is worded differs between the
  // platforms, that the request fails does not.
  EXPECT_TRUE(test::throws_starting<NetworkError>(
      [&] { http.get_body("https://updates.invalid:8443/doc", patient_timeout); },
      "Request to https://updates.invalid:8443/doc "));
  ASSERT_EQ(proxy.received().size(), 1u);
  EXPECT_THAT(proxy.received()[0], StartsWith("CONNECT updates.invalid:8443 HTTP/1.1\r\n"));
  EXPECT_THAT(proxy.received()[0], HasSubstr("\r\nHost: updates.invalid:8443\r\n"));
}

TEST(HttpRequest, a_refused_tunnel_is_named_as_the_proxy_s_refusal) {
  RawServer proxy({.response = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"});
  test::ProxyEnvironment environment({{"https_proxy", proxy.url()}});
  HttpClient http;
  const std::string url = "https://updates.invalid:8443/doc";
#ifdef _WIN32
  const std::string refusal = "the proxy refused the tunnel to the server";
#else
  const std::string refusal = "CONNECT tunnel failed, response 403";
#endif
  EXPECT_TRUE(test::throws_starting<NetworkError>([&] { http.get_body(url, patient_timeout); },
                                                  "Request to " + url + " failed: " + refusal));
}

TEST(HttpRequest, hosts_in_no_proxy_go_direct) {
  RawServer proxy({.response = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied"});
  TestServer server;
  server.serve("/doc", "direct");
  test::ProxyEnvironment environment({{"http_proxy", proxy.url()}, {"no_proxy", "localhost,127.0.0.0/8"}});
  HttpClient http;
  EXPECT_EQ(http.get_body(server.url() + "doc", patient_timeout), "direct");
  EXPECT_EQ(http.get_body("http://localhost:" + std::to_string(server.port()) + "/doc", patient_timeout),
            "direct");
  EXPECT_EQ(http.get_body("http://updates.invalid:9/doc", patient_timeout), "proxied");
  EXPECT_EQ(proxy.received().size(), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
}

// ---------------------------------------------------------------------------
// Status

TEST(HttpStatus, final_status_outside_2xx_carries_code_and_reason) {
  struct Case {
    const char* name;
    std::string status_line;
    long status;
    std::string reason;
    std::string description;  // followed by the URL that answered
  };
  const Case cases[] = {
      {"not found", "HTTP/1.1 404 Not Found", 404, "Not Found", "HTTP Error 404: Not Found"},
      {"server error", "HTTP/1.1 500 Internal Server Error", 500, "Internal Server Error",
       "HTTP Error 500: Internal Server Error"},
      {"own reason", "HTTP/1.1 403 Go Away Now", 403, "Go Away Now", "HTTP Error 403: Go Away Now"},
      {"empty reason", "HTTP/1.1 410 ", 410, "", "HTTP Error 410: "},
      {"not modified", "HTTP/1.1 304 Not Modified", 304, "Not Modified", "HTTP Error 304: Not Modified"},
      {"beyond 2xx", "HTTP/1.1 300 Multiple Choices", 300, "Multiple Choices",
       "HTTP Error 300: Multiple Choices"},
  };
  HttpClient http;
  for (const auto& c : cases) {
    RawServer server({.response = c.status_line + "\r\nContent-Length: 4\r\n\r\nbody"});
    const std::string url = server.url() + "x";
    EXPECT_TRUE(test::throws<HttpStatusError>([&] { http.get_body(url, patient_timeout); },
                                              c.description + " (from " + url + ")",
                                              [&](const HttpStatusError& error) {
                                                EXPECT_EQ(error.status(), c.status) << c.name;
                                                EXPECT_EQ(error.reason(), c.reason) << c.name;
                                                EXPECT_EQ(error.url(), url) << c.name;
                                              }))
        << c.name;
  }
}

TEST(HttpStatus, unknown_path_of_a_real_server_is_404) {
  TestServer server;
  HttpClient http;
  EXPECT_TRUE(
      test::throws<HttpStatusError>([&] { http.get_body(server.url() + "missing.json", patient_timeout); },
                                    "HTTP Error 404: Not Found (from " + server.url() + "missing.json)",
                                    [](const HttpStatusError& error) {
                                      EXPECT_EQ(error.status(), 404);
                                      EXPECT_EQ(error.reason(), "Not Found");
                                    }));
}

TEST(HttpStatus, error_body_is_not_read_on) {
  // An error answer that never ends must not keep the request alive.
  RawServer server({.response = "HTTP/1.1 500 Oops\r\n\r\n", .then = RawScript::Then::Endless});
  HttpClient http;
  EXPECT_TRUE(test::throws<HttpStatusError>([&] { http.get_body(server.url(), patient_timeout); },
                                            "HTTP Error 500: Oops (from " + server.url() + ")",
                                            [](const HttpStatusError& error) {
                                              EXPECT_EQ(error.status(), 500);
                                              EXPECT_EQ(error.reason(), "Oops");
                                            }));
}

TEST(HttpStatus, error_answer_counts_once_its_headers_are_in) {
  // The body of an error answer is never waited for: a server that goes
  // silent after the headers still gives its status, not a time-out.
  struct Case {
    const char* name;
    std::string head;
    long status;
    const char* description;
  };
  const Case cases[] = {
      {"announced body", "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\n", 404,
       "HTTP Error 404: Not Found"},
      {"announced body, first bytes sent", "HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\nab", 403,
       "HTTP Error 403: Forbidden"},
      {"chunked body", "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n", 500,
       "HTTP Error 500: Oops"},
      {"body until close", "HTTP/1.1 503 Busy\r\n\r\n", 503, "HTTP Error 503: Busy"},
  };
  HttpClient http;
  for (const auto& c : cases) {
    RawServer server({.response = c.head, .then = RawScript::Then::Stall});
    EXPECT_TRUE(test::throws<HttpStatusError>(
        [&] { http.get_body(server.url() + "doc", short_timeout); },
        c.description + std::string(" (from ") + server.url() + "doc)",
        [&](const HttpStatusError& error) { EXPECT_EQ(error.status(), c.status) << c.name; }))
        << c.name;
  }
}

TEST(HttpRedirect, redirect_is_followed_without_waiting_for_its_body) {
  TestServer target;
  target.serve("/end", "arrived");
  RawServer server(
      {.response = "HTTP/1.1 302 Found\r\nLocation: " + target.url() + "end\r\nContent-Length: 10\r\n\r\n",
       .then = RawScript::Then::Stall});
  HttpClient http;
  EXPECT_EQ(http.get_body(server.url() + "start", short_timeout), "arrived");
}

TEST(HttpStatus, every_2xx_status_is_success) {
  HttpClient http;
  for (const char* line :
       {"HTTP/1.1 200 OK", "HTTP/1.1 203 Non-Authoritative Information", "HTTP/1.1 299 Odd"}) {
    RawServer server({.response = std::string(line) + "\r\nContent-Length: 3\r\n\r\nabc"});
    EXPECT_EQ(http.get_body(server.url(), patient_timeout), "abc") << line;
  }
}

// ---------------------------------------------------------------------------
// Redirects

TEST(HttpRedirect, follows_every_redirect_status_and_location_form) {
  struct Case {
    const char* name;
    int status;
    std::string location;  // relative to /dir/start; "@" stands for the other server's URL
  };
  const Case cases[] = {
      {"301 relative name", 301, "end"},
      {"302 absolute path", 302, "/dir/end"},
      {"303 relative with dots", 303, "../dir/end"},
      {"307 absolute URL", 307, "@dir/end"},
      {"308 other host", 308, "@dir/end"},
      {"302 with query", 302, "end?x=1"},
  };
  HttpClient http;
  for (const auto& c : cases) {
    TestServer server;
    TestServer other;
    std::string location = c.location;
    if (location.rfind('@', 0) == 0) location = other.url() + location.substr(1);
    server.redirect("/dir/start", location, c.status);
    server.serve("/dir/end", "arrived");
    other.serve("/dir/end", "arrived elsewhere");
    const std::string expected = c.location.rfind('@', 0) == 0 ? "arrived elsewhere" : "arrived";
    EXPECT_EQ(http.get_body(server.url() + "dir/start", patient_timeout), expected) << c.name;
    const auto& arrived = c.location.rfind('@', 0) == 0 ? other : server;
    const auto requests = arrived.requests();
    ASSERT_FALSE(requests.empty()) << c.name;
    EXPECT_EQ(requests.back().method, "GET") << c.name;
  }
}

TEST(HttpRedirect, follows_a_chain_over_several_hops) {
  TestServer server;
  server.redirect("/a", "b", 301);
  server.redirect("/b", "/c", 303);
  server.redirect("/c", server.url() + "d", 307);
  server.serve("/d", "end of chain");
  HttpClient http;
  EXPECT_EQ(http.get_body(server.url() + "a", patient_timeout), "end of chain");
  std::vector<std::string> targets;
  for (const auto& request : server.requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
}

TEST(HttpRedirect, follows_from_https_to_http) {
  TestServer plain;
  plain.serve("/doc", "plain body");
#ifdef _WIN32
  const std::string start = tls_url(tls_fixture().trusted, "to-plain?port=" + std::to_string(plain.port()));
  HttpClient http;
  EXPECT_EQ(http.get_body(start, patient_timeout), "plain body");
  EXPECT_THAT(tls_fixture_log(), HasSubstr("/to-plain?port=" + std::to_string(plain.port()) + "\n"));
#else
  TestServer secure(Transport::Tls);
  secure.redirect("/doc", plain.url() + "doc");
  HttpClient http(trusting_test_ca());
  EXPECT_EQ(http.get_body(secure.url() + "doc", patient_timeout), "plain body");
  EXPECT_EQ(secure.requests().size(), 1u);
#endif
  EXPECT_EQ(plain.requests().size(), 1u);
}

TEST(HttpRedirect, limits_repeats_and_distinct_addresses) {
  // Each row builds its routes on a fresh server; `requests` is how many
  // requests the server sees before the client gives up or arrives.
  struct Case {
    const char* name;
    std::function<void(TestServer&)> routes;
    bool succeeds;
    std::size_t requests;
    const char* refused_at = "";  // the address whose redirect is not followed
  };
  const auto chain = [](int redirects) {
    return [redirects](TestServer& server) {
      // std::string on the left: GCC 12 warns wrongly about a literal there.
      for (int i = 0; i < redirects; ++i)
        server.redirect(std::string("/r") + std::to_string(i), std::string("r") + std::to_string(i + 1));
      server.serve(std::string("/r") + std::to_string(redirects), "end");
    };
  };
  const Case cases[] = {
      {"ten distinct addresses", chain(10), true, 11},
      {"eleventh distinct address", chain(11), false, 11, "r10"},
      {"address led to itself four times, then a fifth", [](TestServer& s) { s.redirect("/r0", "r0"); },
       false, 5, "r0"},
      {"two addresses in a cycle",
       [](TestServer& s) {
         s.redirect("/r0", "r1");
         s.redirect("/r1", "r0");
       },
       false, 9, "r0"},
      {"fourth visit still followed",
       [](TestServer& s) {
         // r0 -> r1 -> r0 -> r1 -> r0 -> r1 -> r0 -> r1 -> end: r1 is led to
         // four times, r0 three times, and then the chain ends.
         auto visits = std::make_shared<int>(0);
         s.handle("/r1", [visits](const HttpRequest&, HttpResponse& response) {
           response.status = 302;
           response.set_header("Location", ++*visits == 4 ? "end" : "r0");
         });
         s.redirect("/r0", "r1");
         s.serve("/end", "end");
       },
       true, 9},
  };
  HttpClient http;
  for (const auto& c : cases) {
    TestServer server;
    c.routes(server);
    if (c.succeeds) {
      EXPECT_EQ(http.get_body(server.url() + "r0", patient_timeout), "end") << c.name;
    } else {
      EXPECT_TRUE(test::throws<HttpStatusError>(
          [&] { http.get_body(server.url() + "r0", patient_timeout); },
          "HTTP Error 302: Found (from " + server.url() + c.refused_at + ")",
          [&](const HttpStatusError& error) { EXPECT_EQ(error.status(), 302) << c.name; }))
          << c.name;
    }
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
  }
}

TEST(HttpRedirect, redirect_that_cannot_be_followed_is_a_status_error) {
  struct Case {
    const char* name;
    std::string response;
    long status;
    std::string reason;
  };
  const Case cases[] = {
      {"no location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 302, "Found"},
      {"empty location", "HTTP/1.1 301 Moved Permanently\r\nLocation:\r\nContent-Length: 0\r\n\r\n", 301,
       "Moved Permanently"},
      {"other scheme",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n", 307,
       "Temporary Redirect"},
      {"file scheme",
       "HTTP/1.1 308 Permanent Redirect\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n", 308,
       "Permanent Redirect"},
  };
  HttpClient http;
  for (const auto& c : cases) {
    RawServer server({.response = c.response});
    EXPECT_TRUE(test::throws<HttpStatusError>(
        [&] { http.get_body(server.url() + "x", patient_timeout); },
        "HTTP Error " + std::to_string(c.status) + ": " + c.reason + " (from " + server.url() + "x)",
        [&](const HttpStatusError& error) {
          EXPECT_EQ(error.status(), c.status) << c.name;
          EXPECT_EQ(error.reason(), c.reason) << c.name;
        }))
        << c.name;
    EXPECT_EQ(server.received().size(), 1u) << c.name;
  }
}

TEST(HttpRedirect, error_at_the_end_of_a_chain_is_that_status) {
  TestServer server;
  server.redirect("/a", "/gone");
  server.serve("/gone", "", 410);
  HttpClient http;
  EXPECT_TRUE(test::throws<HttpStatusError>([&] { http.get_body(server.url() + "a", patient_timeout); },
                                            "HTTP Error 410: Gone (from " + server.url() + "gone)",
                                            [](const HttpStatusError& error) {
                                              EXPECT_EQ(error.status(), 410);
                                              EXPECT_EQ(error.reason(), "Gone");
                                            }));
}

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

// ---------------------------------------------------------------------------
// Time-outs: each wait is bounded, the whole transfer is not

TEST(HttpTimeout, stalled_server_is_a_network_error) {
  struct Case {
    const char* name;
    RawScript script;
    std::string scheme;
  };
  const Case cases[] = {
      {"before any response", {.then = RawScript::Then::Stall}, "http"},
      {"without reading the request", {.read_request = false, .then = RawScript::Then::Stall}, "http"},
      {"in the middle of the status line",
       {.response = "HTTP/1.1 20", .then = RawScript::Then::Stall},
       "http"},
      {"after the headers",
       {.response = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", .then = RawScript::Then::Stall},
       "http"},
      {"in the middle of the body",
       {.response = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", .then = RawScript::Then::Stall},
       "http"},
      {"in the middle of a chunked body",
       {.response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n",
        .then = RawScript::Then::Stall},
       "http"},
      {"during the TLS handshake", {.read_request = false, .then = RawScript::Then::Stall}, "https"},
  };
  HttpClient http(trusting_test_ca());
  for (const auto& c : cases) {
    RawServer server(c.script);
    const std::string url = c.scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/doc";
    if (test::running_under_wine() && c.scheme == "https") {
      // Wine words a handshake that ran out of time as a failed one.
      EXPECT_TRUE(test::throws_starting<NetworkError>([&] { http.get_body(url, short_timeout); },
                                                      "Request to " + url + " "))
          << c.name;
      continue;
    }
    EXPECT_TRUE(test::throws<NetworkError>([&] { http.get_body(url, short_timeout); },
                                           "Request to " + url + " timed out: no data for 200 ms"))
        << c.name;
  }
}

// A listener whose queue of pending connections is full and is never
// emptied: the kernel drops further connection requests, so a connection
// attempt gets no answer at all.
class UnansweredListener {
 public:
  UnansweredListener() {
    listener_ = test::listen_on_loopback(0, port_);
    EXPECT_NE(listener_, test::no_socket);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    for (auto& filler : fillers_) {
      filler = ::socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
      u_long non_blocking = 1;
      ::ioctlsocket(filler, FIONBIO, &non_blocking);
#else
      ::fcntl(filler, F_SETFL, O_NONBLOCK);
#endif
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
  }
  ~UnansweredListener() {
    for (auto filler : fillers_) test::close_socket(filler);
    test::close_socket(listener_);
  }
  int port() const { return port_; }

 private:
  test::Socket listener_ = test::no_socket;
  test::Socket fillers_[2] = {test::no_socket, test::no_socket};
  int port_ = 0;
};

TEST(HttpTimeout, connection_attempt_without_answer_is_a_network_error) {
  UnansweredListener listener;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/doc";
  HttpClient http;
  EXPECT_TRUE(test::throws<NetworkError>([&] { http.get_body(url, short_timeout); },
                                         "Request to " + url + " timed out: no data for 200 ms"));
}

TEST(HttpTimeout, slow_but_steady_body_outlasts_the_timeout) {
  // Eight pieces a fifth of the time-out apart: the transfer takes longer
  // than the time-out, no single wait comes near it.
  static constexpr auto timeout = 1000ms;
  TestServer server;
  server.handle("/slow", [](const HttpRequest&, HttpResponse& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [](std::size_t offset, HttpDataSink& sink) {
                                            if (offset >= 8) {
                                              sink.done();
                                              return true;
                                            }
                                            std::this_thread::sleep_for(timeout / 5);
                                            sink.write("x", 1);
                                            return true;
                                          });
  });
  HttpClient http;
  EXPECT_EQ(http.get_body(server.url() + "slow", timeout), "xxxxxxxx");
}

TEST(HttpConnection, refused_connection_is_a_network_error) {
  // A port that was free a moment ago and has no listener now.
  int port = 0;
  const auto listener = test::listen_on_loopback(1, port);
  ASSERT_NE(listener, test::no_socket);
  test::close_socket(listener);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/doc";
  HttpClient http;
  EXPECT_TRUE(test::throws_starting<NetworkError>([&] { http.get_body(url, patient_timeout); },
                                                  "Request to " + url + " failed: "));
}

// One client makes every request of a run. A server that would keep the
// connection open after its answer still gets each request on a connection
// of its own, each asking to be closed.
TEST(HttpConnection, each_request_of_one_client_has_a_connection_of_its_own) {
  RawServer server(
      {.response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", .then = RawScript::Then::Stall});
  HttpClient http;
  // A request sent on a kept connection would meet a server that no longer
  // reads, and time out.
  constexpr auto timeout = 3000ms;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http.get_body(server.url() + "a", timeout), "ok") << i;
  const auto heads = server.received();
  ASSERT_EQ(heads.size(), 3u);
  for (const std::string& head : heads) EXPECT_THAT(head, HasSubstr("\r\nConnection: close\r\n"));
}

// Requests of one client to one server, each with the time-out that it is
// given, whatever the one before had.
TEST(HttpConnection, each_request_of_one_client_has_its_own_timeout) {
  TestServer server;
  server.handle("/late", [](const HttpRequest&, HttpResponse& response) {
    std::this_thread::sleep_for(600ms);
    response.set_content("late", "text/plain");
  });
  const std::string url = server.url() + "late";
  HttpClient http;
  const auto times_out = [&] {
    return test::throws<NetworkError>([&] { http.get_body(url, short_timeout); },
                                      "Request to " + url + " timed out: no data for 200 ms");
  };
  EXPECT_EQ(http.get_body(url, patient_timeout), "late");
  EXPECT_TRUE(times_out());
  EXPECT_EQ(http.get_body(url, patient_timeout), "late");
  EXPECT_TRUE(times_out());
}

// The proxy settings are asked for every request: a change between two
// requests of one client holds for the second.
TEST(HttpConnection, each_request_of_one_client_asks_for_the_proxy) {
  RawServer proxy({.response = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied"});
  TestServer server;
  server.serve("/doc", "direct");
  const std::string url = server.url() + "doc";
  HttpClient http;
  EXPECT_EQ(http.get_body(url, patient_timeout), "direct");
  {
    test::ProxyEnvironment environment(proxy.url());
    EXPECT_EQ(http.get_body(url, patient_timeout), "proxied");
  }
  EXPECT_EQ(http.get_body(url, patient_timeout), "direct");
  EXPECT_EQ(proxy.received().size(), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
}

// ---------------------------------------------------------------------------
// Bodies

TEST(HttpBody, body_cut_short_is_a_network_error) {
  struct Case {
    const char* name;
    std::string response;
    bool chunked = false;  // Wine's WinHTTP ends a broken chunked body without a word
  };
  const Case cases[] = {
      {"fewer bytes than announced", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b"},
      {"nothing after the headers", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
      // Without a limit, the announced length is not taken as the room to make.
      {"a length past all memory", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000000\r\n\r\nshort"},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc", true},
      {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true},
      {"chunk size not hexadecimal",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", true},
      {"headers cut short", "HTTP/1.1 200 OK\r\nContent-Len"},
      {"no response at all", ""},
  };
  HttpClient http;
  for (const auto& c : cases) {
    if (c.chunked && test::running_under_wine()) continue;
    RawServer server({.response = c.response});
    const std::string url = server.url() + "doc";
    EXPECT_TRUE(test::throws_starting<NetworkError>([&] { http.get_body(url, patient_timeout); },
                                                    "Request to " + url + " failed: "))
        << c.name;
  }
}

TEST(HttpBody, limit_reads_at_most_one_byte_past_it) {
  struct Case {
    const char* name;
    std::size_t body_size;
    std::size_t limit;
    std::size_t expected;
  };
  const Case cases[] = {
      {"below the limit", 999, 1000, 999},
      {"exactly the limit", 1000, 1000, 1000},
      {"one past the limit", 1001, 1000, 1001},
      {"far past the limit", 100'000, 1000, 1001},
      {"empty body, zero limit", 0, 0, 0},
      {"one byte, zero limit", 1, 0, 1},
      {"large body, limit met", 300'000, 300'000, 300'000},
  };
  HttpClient http;
  for (const auto& c : cases) {
    TestServer server;
    std::string body(c.body_size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    server.serve("/file", body);
    EXPECT_EQ(http.get_body(server.url() + "file", patient_timeout, c.limit), body.substr(0, c.expected))
        << c.name;
  }
}

TEST(HttpBody, endless_body_stops_one_byte_past_the_limit) {
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"no length", "HTTP/1.1 200 OK\r\n\r\n"},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  HttpClient http;
  for (const auto& c : cases) {
    RawScript script{.response = c.head, .then = RawScript::Then::Endless};
    // A chunked body needs chunk framing around each piece.
    if (std::string(c.name) == "chunked")
      script.endless_piece = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
    RawServer server(script);
    EXPECT_EQ(http.get_body(server.url(), patient_timeout, 100'000), std::string(100'001, 'x')) << c.name;
  }
}

TEST(HttpBody, endless_headers_are_a_network_error) {
  // Wine's WinHTTP has no bound on a response head; Windows' has.
  if (test::running_under_wine()) GTEST_SKIP() << "Wine reads a response head without end";
  std::string piece;
  for (int i = 0; i < 256; ++i) piece += "X-Filler: " + std::string(50, 'f') + "\r\n";
  RawServer server(
      {.response = "HTTP/1.1 200 OK\r\n", .then = RawScript::Then::Endless, .endless_piece = piece});
  HttpClient http;
  const std::string url = server.url() + "doc";
  EXPECT_TRUE(test::throws_starting<NetworkError>([&] { http.get_body(url, patient_timeout, 1000); },
                                                  "Request to " + url + " failed: "));
}

TEST(HttpBody, oversized_head_is_a_network_error) {
  std::string many;
  for (int i = 0; i < 64; ++i)
    many += "X-Filler-" + std::to_string(i) + ": " + std::string(40'000, 'f') + "\r\n";
  struct Case {
    const char* name;
    std::string headers;
    bool long_line = false;  // Wine's WinHTTP cuts a long line short without a word
  };
  const Case cases[] = {
      {"one header of a megabyte", "X-Filler: " + std::string(1 << 20, 'f') + "\r\n", true},
      {"many long headers", many},
  };
  HttpClient http;
  for (const auto& c : cases) {
    if (c.long_line && test::running_under_wine()) continue;
    RawServer server({.response = "HTTP/1.1 200 OK\r\n" + c.headers + "Content-Length: 2\r\n\r\n{}"});
    const std::string url = server.url() + "doc";
    EXPECT_TRUE(test::throws_starting<NetworkError>([&] { http.get_body(url, patient_timeout); },
                                                    "Request to " + url + " failed: "))
        << c.name;
  }
}

TEST(HttpBody, body_without_limit_is_read_whole) {
  TestServer server;
  const std::string body(1 << 20, 'z');
  server.serve("/big", body);
  HttpClient http;
  EXPECT_EQ(http.get_body(server.url() + "big", patient_timeout), body);
}

TEST(HttpBody, sink_hears_the_announced_length_before_the_data) {
  class RecordingSink : public BodySink {
   public:
    void announce_length(std::uint64_t length) override {
      events.push_back("length " + std::to_string(length));
    }
    bool write(std::string_view piece) override {
      if (events.empty() || events.back().rfind("data", 0) != 0) events.emplace_back("data");
      received.append(piece);
      return true;
    }
    std::vector<std::string> events;
    std::string received;
  };
  struct Case {
    const char* name;
    std::string response;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"announced", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", {"length 5", "data"}},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {"data"}},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nhello", {"data"}},
  };
  HttpClient http;
  for (const auto& c : cases) {
    RawServer server({.response = c.response});
    RecordingSink sink;
    http.get(server.url(), patient_timeout, sink);
    EXPECT_EQ(sink.events, c.events) << c.name;
    EXPECT_EQ(sink.received, "hello") << c.name;
  }
}

TEST(HttpBody, failure_of_the_sink_travels_unchanged) {
  class FailingSink : public BodySink {
   public:
    bool write(std::string_view) override { throw std::runtime_error("disk full"); }
  };
  TestServer server;
  server.serve("/file", "content");
  HttpClient http;
  FailingSink sink;
  // Exactly the sink's own failure: not made a NetworkError.
  EXPECT_TRUE(test::throws<std::runtime_error>(
      [&] { http.get(server.url() + "file", patient_timeout, sink); }, "disk full"));
}

TEST(HttpBody, content_coding_that_was_not_asked_for_is_refused_by_name) {
  // Asked for identity, a server or a proxy may still send a coding: its
  // bytes are not the resource's, and are never decoded nor handed on.
  const std::string gzip_magic("\x1f\x8b\x08\x00", 4);
  struct Case {
    const char* name;
    std::string header;  // "" for none
    bool refused;
  };
  const Case cases[] = {
      {"gzip", "Content-Encoding: gzip\r\n", true},
      {"upper case, spaced", "CONTENT-ENCODING:  br \r\n", true},
      {"identity named", "Content-Encoding: identity\r\n", false},
      {"none", "", false},
  };
  HttpClient http;
  for (const auto& c : cases) {
    RawServer server(
        {.response = "HTTP/1.1 200 OK\r\n" + c.header + "Content-Length: 4\r\n\r\n" + gzip_magic});
    const std::string url = server.url() + "doc";
    if (!c.refused) {
      EXPECT_EQ(http.get_body(url, patient_timeout), gzip_magic) << c.name;
      continue;
    }
    const std::string coding = c.header.find("br") != std::string::npos ? "br" : "gzip";
    struct : BodySink {
      bool write(std::string_view piece) override {
        body.append(piece);
        return true;
      }
      std::string body;
    } sink;
    EXPECT_TRUE(test::throws<NetworkError>([&] { http.get(url, patient_timeout, sink); },
                                           "Request to " + url +
                                               " failed: the server or a proxy on the way compressed the "
                                               "response (Content-Encoding: " +
                                               coding + "), which the updater does not ask for"))
        << c.name;
    EXPECT_EQ(sink.body, "") << c.name;
  }
  // An error status with a coding is still that status.
  RawServer refusing(
      {.response = "HTTP/1.1 404 Not Found\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"});
  EXPECT_TRUE(test::throws_starting<HttpStatusError>(
      [&] { http.get_body(refusing.url() + "doc", patient_timeout); }, "HTTP Error 404: Not Found (from "));
}

// ---------------------------------------------------------------------------
// URL references resolved as RFC 3986 resolves them

TEST(HttpUrl, references_resolve_against_the_base) {
  // The examples of RFC 3986, 5.4, then what a Location header may hold.
  struct Case {
    std::string reference;
    std::string resolved;
  };
  const std::string base = "http://a/b/c/d;p?q";
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {"g?y#s", "http://a/b/c/g?y"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g"},
      {"http:g", "http:g"},
      // Beyond the RFC's table.
      {"HTTPS://Other.Example:8443/x/../y", "https://Other.Example:8443/y"},
      {"//h:81", "http://h:81/"},
      {"a b/c d", "http://a/b/c/a%20b/c%20d"},
      {"\xc3\xa9t\xc3\xa9", "http://a/b/c/%C3%A9t%C3%A9"},
      {"already%20encoded", "http://a/b/c/already%20encoded"},
      {"x?a b", "http://a/b/c/x?a%20b"},
      {"ftp://h/x", "ftp://h/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_detail::resolve_reference(base, c.reference), c.resolved) << c.reference;
  }
  EXPECT_EQ(http_detail::resolve_reference("http://h:1", "x"), "http://h:1/x");
  EXPECT_EQ(http_detail::resolve_reference("no/scheme", "x"), std::nullopt);
}

TEST(HttpUrl, authority_and_credentials) {
  struct Case {
    std::string url;
    std::string authority;
    std::string without_credentials;
    std::string host;
    std::string port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/a", "127.0.0.1:8080", "http://127.0.0.1:8080/a", "127.0.0.1", "8080"},
      {"https://Host.Example/a?b#c", "Host.Example", "https://Host.Example/a?b#c", "Host.Example", ""},
      {"http://user:pw@h:443/x", "h:443", "http://h:443/x", "h", "443"},
      {"http://a@b@h:1/", "h:1", "http://h:1/", "h", "1"},
      {"http://[::1]:8443/", "[::1]:8443", "http://[::1]:8443/", "::1", "8443"},
      {"http://[::1]/", "[::1]", "http://[::1]/", "::1", ""},
      {"http://h", "h", "http://h", "h", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_detail::authority_of(c.url), c.authority) << c.url;
    EXPECT_EQ(http_detail::without_credentials(c.url), c.without_credentials) << c.url;
    const auto address = http_detail::split_authority(c.authority);
    EXPECT_EQ(address.host, c.host) << c.url;
    EXPECT_EQ(address.port, c.port) << c.url;
  }
}

TEST(HttpUrl, each_hop_is_taken_apart_into_its_parts) {
  struct Case {
    std::string url;
    bool secure;
    std::string host;
    std::uint16_t port;
    std::string authority;
    std::string target;
  };
  const Case cases[] = {
      {"https://updates.example.com:443/key/manifest.json", true, "updates.example.com", 443,
       "updates.example.com:443", "/key/manifest.json"},
      {"HTTP://Host.Example/a?b=c#frag", false, "Host.Example", 80, "Host.Example", "/a?b=c"},
      {"https://h", true, "h", 443, "h", "/"},
      {"http://h:/x", false, "h", 80, "h:", "/x"},
      {"http://127.0.0.1:08080/x", false, "127.0.0.1", 8080, "127.0.0.1:08080", "/x"},
      {"http://[::1]:65535/a b", false, "::1", 65535, "[::1]:65535", "/a%20b"},
      {"http://[::1]/", false, "::1", 80, "[::1]", "/"},
  };
  for (const auto& c : cases) {
    const http_detail::ParsedUrl parsed = http_detail::parse_url(c.url);
    EXPECT_EQ(parsed.text, c.url);
    EXPECT_EQ(parsed.secure, c.secure) << c.url;
    EXPECT_EQ(parsed.host, c.host) << c.url;
    EXPECT_EQ(parsed.port, c.port) << c.url;
    EXPECT_EQ(parsed.authority, c.authority) << c.url;
    EXPECT_EQ(parsed.target, c.target) << c.url;
  }
}

TEST(HttpUrl, what_cannot_be_requested_is_refused_before_any_connection) {
  struct Case {
    std::string url;
    std::string detail;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/x", "the URL's scheme is not supported"},
      {"127.0.0.1/x", "the URL's scheme is not supported"},
      {"http:///x", "the URL names no host"},
      {"http://:80/x", "the URL names no host"},
      {"http://127.0.0.1:0/x", "the port \"0\" is not valid"},
      {"http://127.0.0.1:65536/x", "the port \"65536\" is not valid"},
      {"http://127.0.0.1:99999999999/x", "the port \"99999999999\" is not valid"},
      {"http://127.0.0.1:-1/x", "the port \"-1\" is not valid"},
      {"http://127.0.0.1:+80/x", "the port \"+80\" is not valid"},
      {"http://127.0.0.1:8o/x", "the port \"8o\" is not valid"},
      {"http://127.0.0.1: 80/x", "the port \" 80\" is not valid"},
      {"http://[::1]:x/", "the port \"x\" is not valid"},
  };
  HttpClient http;
  for (const auto& c : cases) {
    EXPECT_TRUE(test::throws<NetworkError>([&] { http_detail::parse_url(c.url); },
                                           "Request to " + c.url + " failed: " + c.detail))
        << c.url;
    // The same words from the client itself, on either transport.
    EXPECT_TRUE(test::throws<NetworkError>([&] { http.get_body(c.url, patient_timeout); },
                                           "Request to " + c.url + " failed: " + c.detail))
        << c.url;
  }
}

TEST(HttpUrl, a_redirect_to_a_bad_port_fails_on_the_next_hop) {
  RawServer server(
      {.response =
           "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:70000/next\r\nContent-Length: 0\r\n\r\n"});
  HttpClient http;
  EXPECT_TRUE(test::throws<NetworkError>([&] { http.get_body(server.url() + "x", patient_timeout); },
                                         "Request to http://127.0.0.1:70000/next failed: the port "
                                         "\"70000\" is not valid"));
  EXPECT_EQ(server.received().size(), 1u);
}

// ---------------------------------------------------------------------------
// The proxy variables, read as libcurl reads them

TEST(HttpProxy, environment_names_the_proxy_of_each_scheme) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::string scheme;
    std::optional<std::string> proxy;  // nothing: the variables do not decide
    std::string no_proxy;
  };
  const Case cases[] = {
      {"nothing set", {}, "http", std::nullopt, ""},
      {"only empty values", {{"http_proxy", ""}, {"no_proxy", ""}}, "http", std::nullopt, ""},
      {"http", {{"http_proxy", "p:1"}}, "http", "p:1", ""},
      {"upper-case HTTP_PROXY is never read", {{"HTTP_PROXY", "p:1"}}, "http", std::nullopt, ""},
      {"https in lower case first", {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "https", "a:1", ""},
      {"https in upper case", {{"HTTPS_PROXY", "b:2"}}, "https", "b:2", ""},
      {"the other scheme's proxy only", {{"https_proxy", "a:1"}}, "http", "", ""},
      {"all_proxy when the scheme has none", {{"all_proxy", "c:3"}}, "https", "c:3", ""},
      {"ALL_PROXY", {{"ALL_PROXY", "c:3"}}, "http", "c:3", ""},
      {"scheme's own wins over all_proxy", {{"http_proxy", "p:1"}, {"all_proxy", "c:3"}}, "http", "p:1", ""},
      {"set but empty wins over all_proxy", {{"http_proxy", ""}, {"all_proxy", "c:3"}}, "http", "", ""},
      {"no_proxy alone decides: direct", {{"no_proxy", "x"}}, "http", "", "x"},
      {"NO_PROXY", {{"NO_PROXY", "x,y"}, {"http_proxy", "p:1"}}, "http", "p:1", "x,y"},
      {"no_proxy before NO_PROXY",
       {{"no_proxy", "x"}, {"NO_PROXY", "y"}, {"http_proxy", "p:1"}},
       "http",
       "p:1",
       "x"},
  };
  for (const auto& c : cases) {
    const auto read = [&c](const char* name) -> std::optional<std::string> {
      const auto found = c.variables.find(name);
      if (found == c.variables.end()) return std::nullopt;
      return found->second;
    };
    const auto choice = platform::proxy_from_environment(c.scheme, read);
    ASSERT_EQ(choice.has_value(), c.proxy.has_value()) << c.name;
    if (!choice) continue;
    EXPECT_EQ(choice->proxy, *c.proxy) << c.name;
    EXPECT_EQ(choice->no_proxy, c.no_proxy) << c.name;
  }
}

TEST(HttpProxy, no_proxy_matches_names_by_ending_and_addresses_by_prefix) {
  struct Case {
    std::string host;
    std::string no_proxy;
    bool direct;
  };
  const Case cases[] = {
      {"anything.example", "*", true},
      {"example.com", "example.com", true},
      {"EXAMPLE.com", "example.COM", true},
      {"www.example.com", "example.com", true},
      {"www.example.com", ".example.com", true},
      {"badexample.com", "example.com", false},
      {"example.com.", "example.com", true},
      {"example.com", "other.org, example.com", true},
      {"example.com", "other.org example.com", true},
      {"example.com", "com.example", false},
      {"example.com", "", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "127.0.0.0/8", true},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "0.0.0.0/0", true},
      {"127.0.0.1", "0.0.0.1", false},
      {"[::1]", "::1", true},
      {"[::1]", "[::1]", true},
      {"[::2]", "::1", false},
      {"localhost", "localhost,127.0.0.1,::1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::bypasses_proxy(c.host, c.no_proxy), c.direct) << c.host << " / " << c.no_proxy;
  }
}

TEST(HttpProxy, proxy_server_is_named_by_host_and_port) {
  struct Case {
    std::string proxy;
    std::optional<std::string> server;
  };
  const Case cases[] = {
      {"p.lan:3128", "p.lan:3128"},
      {"p.lan", "p.lan:1080"},
      {"http://p.lan:3128", "p.lan:3128"},
      {"HTTP://p.lan:3128/", "p.lan:3128"},
      {"http://user:secret@p.lan:3128", "p.lan:3128"},
      {"http://p.lan", "p.lan:1080"},
      {"p.lan:", "p.lan:1080"},
      {"[::1]:8080", "[::1]:8080"},
      {"[::1]", "[::1]:1080"},
      {"socks5://p.lan:1080", std::nullopt},
      {"https://p.lan:443", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::http_proxy_server(c.proxy, "1080"), c.server) << c.proxy;
}

// ---------------------------------------------------------------------------
// The Internet settings' proxy lists in libcurl's terms

TEST(HttpProxy, proxy_for_scheme_prefers_the_scheme_entry) {
  struct Case {
    const char* name;
    std::string list;
    std::string scheme;
    std::string proxy;
  };
  const Case cases[] = {
      {"one proxy for all", "proxy.lan:8080", "https", "proxy.lan:8080"},
      {"entry of the scheme", "http=a:1;https=b:2", "https", "b:2"},
      {"entry of the other scheme only", "https=b:2", "http", ""},
      {"entry wins over the common one", "c:3;http=a:1", "http", "a:1"},
      {"common one when the scheme has none", "ftp=f:21;c:3", "https", "c:3"},
      {"spaces as separators", " http=a:1  https=b:2 ", "https", "b:2"},
      {"empty list", "", "http", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::proxy_for_scheme(c.list, c.scheme), c.proxy) << c.name;
}

TEST(HttpProxy, bypass_list_becomes_name_endings) {
  struct Case {
    const char* name;
    std::string bypass;
    std::string no_proxy;
  };
  const Case cases[] = {
      {"local names", "<local>", "localhost,127.0.0.1,::1"},
      {"domain pattern", "*.example.com", ".example.com"},
      {"plain names", "intranet;build.lan", "intranet,build.lan"},
      {"inexpressible pattern left out", "10.*;*.lan", ".lan"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::no_proxy_from_bypass(c.bypass), c.no_proxy) << c.name;
}

}  // namespace
}  // namespace updater
