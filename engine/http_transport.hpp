// Inside the HTTP client: the URL rules and the wording that every platform
// shares, and the one operation that each platform's transport gives, a
// single GET to a single address. Redirects, credentials and limits are the
// client's own business (http.cpp); libcurl (http_libcurl.cpp) and WinHTTP
// (http_winhttp.cpp) only carry one request each.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/http.hpp"
#include "engine/http_proxy.hpp"

namespace updater::http_detail {

// `text` with the ASCII capitals in lower case: schemes and header names.
std::string lower(std::string_view text);
// `text` without spaces, tabs and line ends at either end.
std::string_view trim(std::string_view text);

// The five parts of a URI reference (RFC 3986, 3 and Appendix B). A part
// that is absent differs from one that is present and empty: "a?" has an
// empty query, "a" none.
struct UrlParts {
  std::string scheme;  // "" without one
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

UrlParts split_url(std::string_view reference);
std::string join_url(const UrlParts& parts);

// RFC 3986, 5.2.4: "/a/b/../c/./d" becomes "/a/c/d".
std::string remove_dot_segments(std::string_view path);

// `reference` resolved against the absolute URL `base` (RFC 3986, 5.2.2,
// strict: a reference with a scheme stands for itself). Bytes that may not
// stand in a URL (spaces, controls, bytes beyond ASCII) are percent-encoded
// first, the scheme is written in lower case, an empty path below an
// authority becomes "/", and the fragment is dropped: it never reaches a
// server. Nothing when `base` has no scheme.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

// `text` with every byte that may not stand in a URL as it is (controls,
// the space, bytes beyond ASCII, the few printable characters that the
// grammar leaves out) percent-encoded. "%" stays.
std::string encode_unsafe_bytes(std::string_view text);

// The authority of `url` ("host:port" as written), without a user part.
std::string authority_of(std::string_view url);
// `url` without a user name or password.
std::string without_credentials(const std::string& url);
// The host and the port text of an authority as written: "[::1]:8080"
// gives "::1" and "8080"; the port is "" when the authority names none.
struct HostPort {
  std::string host;
  std::string port;
};
HostPort split_authority(std::string_view authority);

// One absolute http or https URL taken apart, once per hop, by the client:
// the transports work from these parts and never read the URL again, so
// that every system refuses the same URLs in the same words.
struct ParsedUrl {
  std::string text;        // the URL as failures name it, without credentials
  bool secure = false;     // https
  std::string host;        // as written, an IPv6 address without its brackets
  std::uint16_t port = 0;  // the URL's own, or the scheme's default
  std::string authority;   // host and port exactly as written: the Host header
  std::string target;      // path ("/" at least) and query, percent-encoded
};

// `url` (without credentials) taken apart. Fails with a NetworkError for a
// scheme other than http and https, for a URL without a host, and for a
// port that is not a whole number from 1 to 65535.
ParsedUrl parse_url(const std::string& url);

// The status line "HTTP/1.1 404 Not Found" read as code and reason.
struct StatusLine {
  long status = 0;
  std::string reason;
};
StatusLine parse_status_line(std::string_view line);

// The request headers that every transport sends besides its own (the
// Host and User-Agent, as each writes them): the closing of the connection,
// no content coding, and for Caching::Revalidate the word to every cache on
// the way, of HTTP/1.1 and of HTTP/1.0, to ask the server first.
std::vector<std::string> fixed_request_headers(Caching caching);

// The body length that the header lines of a response announce: one valid
// Content-Length and no Transfer-Encoding. Nothing otherwise.
std::optional<std::uint64_t> announced_length(const std::vector<std::string>& header_lines);

// The wording of a network failure, the same on every platform.
NetworkError request_failed(const std::string& url, const std::string& detail);
NetworkError request_timed_out(const std::string& url, std::chrono::milliseconds timeout);
NetworkError request_too_slow(const std::string& url, const RequestTimeouts& pace);

// The least pace of a transfer (RequestTimeouts::least_bytes): fed with
// every piece that arrives, it tells once some window of the given length
// has passed, since the start or since some piece, that brought fewer than
// the given bytes. It keeps the arrivals that have not yet been followed by
// that many bytes: at most that many.
class TransferPace {
 public:
  using Clock = std::chrono::steady_clock;
  TransferPace(std::chrono::milliseconds window, std::uint64_t least_bytes, Clock::time_point start);
  void arrived(std::uint64_t bytes, Clock::time_point now);
  // Whether the transfer has fallen below the pace by `now`.
  bool too_slow(Clock::time_point now) const;
  // How long from `now` until too_slow() would first hold without more data.
  std::chrono::milliseconds time_left(Clock::time_point now) const;

 private:
  struct Arrival {
    Clock::time_point time;
    std::uint64_t total;  // bytes received up to and with this arrival
  };
  std::chrono::milliseconds window_;
  std::uint64_t least_bytes_;
  std::uint64_t total_ = 0;
  std::deque<Arrival> waiting_;  // the oldest first
};

// The failure of a final 2xx response that names a content coding other
// than identity in `header_lines`, which was never asked for: its bytes are
// not the resource's. Nothing for a response without one.
std::optional<NetworkError> unrequested_coding(const std::string& url,
                                               const std::vector<std::string>& header_lines);

// What a platform's transport keeps for one client (and its copies) from
// one hop to the next, defined by each transport. Never a connection or a
// response: every hop has a connection of its own.
struct TransportState;
std::shared_ptr<TransportState> make_transport_state();

struct HopRequest {
  const ParsedUrl& url;
  std::chrono::milliseconds timeout;
  // The least pace of the transfer (least_bytes, least_bytes_window).
  const RequestTimeouts& pace;
  Caching caching;
  const std::string& extra_ca_file;
  // The client's view of the system's proxy settings.
  SystemProxy& proxy;
  TransportState& transport;
};

struct HopResponse {
  long status = 0;
  std::string reason;
  std::optional<std::string> location;
};

// Once per process, before the first hop.
void init_transport();
// The User-Agent that every request carries.
std::string user_agent();
// Sends one GET for `request.url` on a connection of its own and reads the
// response. The body of a 2xx response goes to `sink`; of any other status
// only the headers are read. Throws NetworkError, or what the sink throws.
HopResponse perform_hop(const HopRequest& request, BodySink& sink);

}  // namespace updater::http_detail
