// The HTTP client against real servers on 127.0.0.1: the status of an
// answer and the redirects it follows.
#include "tests/support/http_client_fixture.hpp"

namespace updater {
namespace {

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

}  // namespace
}  // namespace updater
