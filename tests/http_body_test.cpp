// The HTTP client against real servers on 127.0.0.1: how it ends when a
// server cuts a body short or never stops sending, and what the sink hears.
#include "tests/support/http_client_fixture.hpp"

namespace updater {
namespace {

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

}  // namespace
}  // namespace updater
