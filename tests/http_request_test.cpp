// The HTTP client against real servers on 127.0.0.1: the request as the
// server receives it, directly and through a proxy.
#include "tests/support/http_client_fixture.hpp"

namespace updater {
namespace {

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

}  // namespace
}  // namespace updater
