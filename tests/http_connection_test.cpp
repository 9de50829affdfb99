// The HTTP client against real servers on 127.0.0.1: how each wait is
// bounded, and the connection, time-out and proxy of each request.
#include "tests/support/http_client_fixture.hpp"

namespace updater {
namespace {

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

}  // namespace
}  // namespace updater
