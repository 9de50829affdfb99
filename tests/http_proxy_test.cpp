// The proxy rules: the environment's choice, no_proxy matching and the
// Internet settings' lists.
#include "tests/support/http_client_fixture.hpp"

namespace updater {
namespace {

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
    const auto choice = proxy_from_environment(c.scheme, read);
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
    EXPECT_EQ(bypasses_proxy(c.host, c.no_proxy), c.direct) << c.host << " / " << c.no_proxy;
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
  for (const auto& c : cases) EXPECT_EQ(http_proxy_server(c.proxy, "1080"), c.server) << c.proxy;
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
  for (const auto& c : cases) EXPECT_EQ(proxy_for_scheme(c.list, c.scheme), c.proxy) << c.name;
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
  for (const auto& c : cases) EXPECT_EQ(no_proxy_from_bypass(c.bypass), c.no_proxy) << c.name;
}

}  // namespace
}  // namespace updater
