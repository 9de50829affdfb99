// What the HTTP client asks of a whole transfer and of the caches on the
// way, against real servers on 127.0.0.1: a body that drips fails as a
// time-out while a slow but steady one finishes, and each request says
// whether a cache may answer it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "engine/http.hpp"
#include "engine/http_transport.hpp"
#include "tests/support/proxy_environment.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/throws.hpp"

namespace updater {
namespace {

using test::HttpDataSink;
using test::HttpRequest;
using test::HttpResponse;
using test::TestServer;
using namespace std::chrono_literals;

const auto* const no_proxy_variables = ::testing::AddGlobalTestEnvironment(new test::NoProxyVariables);

// ---------------------------------------------------------------------------
// The least pace, as a rule

TEST(TransferPace, any_window_with_too_few_bytes_is_too_slow) {
  using Clock = http_detail::TransferPace::Clock;
  struct Arrival {
    int at_ms;
    std::uint64_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    int judged_at_ms;
    bool too_slow;
  };
  // A window of 1000 ms that must bring 100 bytes.
  const Case cases[] = {
      {"nothing yet, within the first window", {}, 1000, false},
      {"nothing in the first window", {}, 1001, true},
      {"enough at once, then silence within a window", {{10, 100}}, 1010, false},
      {"enough at once, then a window of silence", {{10, 100}}, 1011, true},
      {"a byte now and then never adds up", {{300, 1}, {600, 1}, {900, 1}}, 1001, true},
      {"steady: 60 bytes each half window", {{500, 60}, {1000, 60}, {1500, 60}, {2000, 60}}, 2400, false},
      {"fast, then a drip: the window after the burst counts",
       {{100, 5000}, {600, 10}, {1000, 10}, {1090, 10}},
       1101,
       true},
      {"the window starts at a piece, not at a whole second",
       {{100, 100}, {200, 50}, {1150, 50}},
       1199,
       false},
      {"one byte short: the window from the first piece counts",
       {{100, 100}, {200, 50}, {1150, 49}},
       1201,
       true},
  };
  for (const auto& c : cases) {
    const Clock::time_point start{};
    http_detail::TransferPace pace(1000ms, 100, start);
    for (const auto& arrival : c.arrivals)
      pace.arrived(arrival.bytes, start + std::chrono::milliseconds(arrival.at_ms));
    const auto now = start + std::chrono::milliseconds(c.judged_at_ms);
    EXPECT_EQ(pace.too_slow(now), c.too_slow) << c.name;
    // Without more data, the transfer falls below the pace right after the
    // time left: what the transports wait for at the most.
    if (c.too_slow) {
      EXPECT_EQ(pace.time_left(now), 0ms) << c.name;
    } else {
      EXPECT_FALSE(pace.too_slow(now + pace.time_left(now) - 1ms)) << c.name;
      EXPECT_TRUE(pace.too_slow(now + pace.time_left(now) + 1ms)) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Against a server

// `pieces` of `piece_size` bytes, `gap` apart, as a chunked body.
void serve_in_pieces(TestServer& server, const std::string& path, int pieces, std::size_t piece_size,
                     std::chrono::milliseconds gap) {
  server.handle(path, [=](const HttpRequest&, HttpResponse& response) {
    auto sent = std::make_shared<int>(0);
    response.set_chunked_content_provider("application/octet-stream", [=](std::size_t, HttpDataSink& sink) {
      if (*sent == pieces) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(gap);
      const std::string piece(piece_size, 'x');
      sink.write(piece.data(), piece.size());
      ++*sent;
      return true;
    });
  });
}

// A client whose transfers must bring 1024 bytes in any 800 ms, each wait
// for data bounded by `wait`.
HttpClient paced_client() {
  HttpClientOptions options;
  options.timeouts.least_bytes_window = 800ms;
  options.timeouts.least_bytes = 1024;
  return HttpClient(options);
}

constexpr auto wait = 2000ms;

TEST(HttpPace, a_body_that_drips_fails_as_a_time_out) {
  // A byte each 100 ms: every wait is far within the time-out, and the
  // transfer would take over a minute. Documents and files alike.
  TestServer server;
  serve_in_pieces(server, "/manifest.json.sig", 600, 1, 100ms);
  serve_in_pieces(server, "/game.bin", 600, 1, 100ms);
  HttpClient http = paced_client();
  const auto too_slow = [&](const std::string& url) {
    return "Request to " + url + " timed out: fewer than 1024 bytes in 800 ms";
  };

  const std::string document = server.url() + "manifest.json.sig";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::throws<NetworkError>([&] { http.get_body(document, wait, 65536); }, too_slow(document)));
  // Each check falls after a read; a read waits at most one gap.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 800ms + 1000ms);

  struct : BodySink {
    bool write(std::string_view piece) override {
      received += piece.size();
      return true;
    }
    std::size_t received = 0;
  } sink;
  const std::string file = server.url() + "game.bin";
  EXPECT_TRUE(test::throws<NetworkError>([&] { http.get(file, wait, sink); }, too_slow(file)));
  EXPECT_LT(sink.received, 20u);
}

TEST(HttpPace, a_fast_start_does_not_pay_for_a_drip_after_it) {
  // A megabyte at once, then a byte each 100 ms: every window after the
  // burst is judged on its own.
  TestServer server;
  server.handle("/game.bin", [](const HttpRequest&, HttpResponse& response) {
    auto sent = std::make_shared<int>(0);
    response.set_chunked_content_provider("application/octet-stream", [=](std::size_t, HttpDataSink& sink) {
      if (*sent == 0) {
        const std::string burst(1 << 20, 'b');
        sink.write(burst.data(), burst.size());
      } else if (*sent == 200) {
        sink.done();
        return true;
      } else {
        std::this_thread::sleep_for(100ms);
        sink.write("x", 1);
      }
      ++*sent;
      return true;
    });
  });
  HttpClient http = paced_client();
  const std::string url = server.url() + "game.bin";
  EXPECT_TRUE(
      test::throws<NetworkError>([&] { http.get_body(url, wait); },
                                 "Request to " + url + " timed out: fewer than 1024 bytes in 800 ms"));
}

TEST(HttpPace, a_slow_but_steady_body_finishes) {
  // 600 bytes each 300 ms: 1200 bytes in any 800 ms window at the least,
  // and the whole transfer takes more than three windows.
  TestServer server;
  serve_in_pieces(server, "/game.bin", 10, 600, 300ms);
  HttpClient http = paced_client();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(http.get_body(server.url() + "game.bin", wait), std::string(10 * 600, 'x'));
  EXPECT_GT(std::chrono::steady_clock::now() - started, 3 * 800ms);
}

TEST(HttpPace, the_product_allows_a_kibibyte_in_thirty_seconds) {
  const RequestTimeouts product;
  EXPECT_EQ(product.least_bytes, 1024u);
  EXPECT_EQ(product.least_bytes_window, 30'000ms);
}

// ---------------------------------------------------------------------------
// Caches on the way

TEST(HttpCaching, each_request_says_whether_a_cache_may_answer_it) {
  struct Case {
    const char* name;
    Caching caching;
    const char* cache_control;  // "" for no header
    const char* pragma;
  };
  const Case cases[] = {
      {"a URL whose content changes between releases", Caching::Revalidate, "no-cache", "no-cache"},
      {"a URL whose content never changes", Caching::Allowed, "", ""},
  };
  for (const auto& c : cases) {
    TestServer server;
    server.serve("/doc", "body");
    HttpClient http;
    EXPECT_EQ(http.get_body(server.url() + "doc", wait, std::nullopt, c.caching), "body") << c.name;
    // Every hop of a redirect chain carries the same word.
    server.redirect("/moved", "doc");
    EXPECT_EQ(http.get_body(server.url() + "moved", wait, std::nullopt, c.caching), "body") << c.name;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u) << c.name;
    for (const auto& request : requests) {
      EXPECT_EQ(request.header("Cache-Control"), c.cache_control) << c.name << " " << request.target;
      EXPECT_EQ(request.header("Pragma"), c.pragma) << c.name << " " << request.target;
      EXPECT_EQ(request.count("Cache-Control"), *c.cache_control ? 1u : 0u) << c.name;
      // Never a conditional request: the updater keeps no copy to ask about.
      EXPECT_EQ(request.count("If-None-Match") + request.count("If-Modified-Since"), 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace updater
