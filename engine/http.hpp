// The HTTP and HTTPS client of the updater, on libcurl on Linux and on
// WinHTTP on Windows (http_transport.hpp). Every request is a
// GET over HTTP/1.1 on a connection of its own ("Connection: close"), names
// the address and port of its URL in the Host header exactly as written,
// asks for "Accept-Encoding: identity", sends no cookies and keeps no cache
// of its own. Unless a request says that its URL's content never changes,
// it asks every cache on the way to check with the server first.
// Redirects are followed here, by hand; proxies come from the system's
// settings. The client knows nothing of files: bodies go to a sink.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/failure.hpp"

namespace updater {

// A final status outside 200 to 299, or a redirect that cannot be followed,
// with the URL that answered it.
class HttpStatusError : public Failure {
 public:
  HttpStatusError(long status, std::string reason, std::string url);
  long status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }
  const std::string& url() const noexcept { return url_; }

 private:
  long status_;
  std::string reason_;
  std::string url_;
};

// Connection, TLS verification, time-out, a body cut short.
class NetworkError : public Failure {
 public:
  using Failure::Failure;
};

// Receives a response body as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The length that the server announced, when it announced one; called at
  // most once, before the first data.
  virtual void announce_length(std::uint64_t) {}
  // Takes the next piece of the body. Returning false stops the transfer at
  // once; the request then ends normally with what was received.
  virtual bool write(std::string_view piece) = 0;
};

// Time-outs of each kind of request. The product uses these values; tests
// shorten them so that a stalled server costs a fraction of a second.
struct RequestTimeouts {
  std::chrono::milliseconds document{10'000};    // signed documents and signature files
  std::chrono::milliseconds compressed{30'000};  // compressed copies of game files
  std::chrono::milliseconds plain{60'000};       // game files
  std::chrono::milliseconds build{120'000};      // the updater build
  // Any transfer, of whatever kind, that brings fewer than `least_bytes`
  // within any `least_bytes_window` fails as a time-out: a server that
  // sends a byte now and then, each well within the time-outs above, would
  // otherwise hold a run for ever. Far below any real link.
  std::chrono::milliseconds least_bytes_window{30'000};
  std::uint64_t least_bytes = 1024;
};

// Whether caches between the updater and the server may answer a request
// from what they kept. A URL that names the same content in every release
// (a document, a game file) must be checked with the server; one whose
// content can never change may come from a cache.
enum class Caching {
  Revalidate,  // "Cache-Control: no-cache" and "Pragma: no-cache"
  Allowed,     // no cache headers
};

struct HttpClientOptions {
  RequestTimeouts timeouts;
  // A PEM file of certificate authorities trusted besides the system's
  // roots. Only tests set it; the product's configuration cannot.
  std::string extra_ca_file;
};

class SystemProxy;
namespace http_detail {
struct TransportState;
}

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  const RequestTimeouts& timeouts() const noexcept { return options_.timeouts; }

  // GET `url`, following redirects, and hand the body of the final 2xx
  // response to `sink`. `timeout` bounds each connection attempt, the TLS
  // handshake and every single wait for data, not the whole transfer; the
  // transfer as a whole must keep the pace of RequestTimeouts::least_bytes.
  // Throws HttpStatusError or NetworkError.
  void get(const std::string& url, std::chrono::milliseconds timeout, BodySink& sink,
           Caching caching = Caching::Revalidate);

  // The whole body, read at most to `limit` + 1 bytes when a limit is given:
  // a result longer than `limit` tells the caller that the body was too long.
  std::string get_body(const std::string& url, std::chrono::milliseconds timeout,
                       std::optional<std::size_t> limit = std::nullopt,
                       Caching caching = Caching::Revalidate);

 private:
  HttpClientOptions options_;
  // What the system's proxy settings gave, kept for this client's requests
  // (and its copies').
  std::shared_ptr<SystemProxy> proxy_;
  // What the platform's transport keeps between this client's requests.
  std::shared_ptr<http_detail::TransportState> transport_;
};

}  // namespace updater
