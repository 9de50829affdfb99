// The HTTP client's URL rules: references, authorities and what cannot be
// requested.
#include "tests/support/http_client_fixture.hpp"

namespace updater {
namespace {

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

}  // namespace
}  // namespace updater
