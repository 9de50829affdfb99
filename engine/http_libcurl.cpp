// The transport of the HTTP client on libcurl: one GET to one address, taken
// apart already by the client (http.cpp).
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/http_proxy.hpp"
#include "engine/http_transport.hpp"

namespace updater::http_detail {

// The TLS sessions of one client's hops, kept in a share so that each new
// connection to a server resumes the session of the last one instead of a
// full handshake. Nothing else is shared: no connection, no cookie, no name
// lookup; each hop still has a handle and a connection of its own. The share
// is one client's (and its copies'), so a session made under one client's
// trust, its extra authorities among it, never serves another's; a resumed
// session's certificate is checked against the host name as a new one is.
// A client and its copies may run hops on several threads at once: the
// share's locks are one mutex.
struct TransportState {
  TransportState() : share(curl_share_init()) {
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &TransportState::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &TransportState::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      curl_share_cleanup(share);
      share = nullptr;
    }
  }
  ~TransportState() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  TransportState(const TransportState&) = delete;
  TransportState& operator=(const TransportState&) = delete;

  static void lock(CURL*, curl_lock_data, curl_lock_access, void* self) {
    static_cast<TransportState*>(self)->mutex.lock();
  }
  static void unlock(CURL*, curl_lock_data, void* self) {
    static_cast<TransportState*>(self)->mutex.unlock();
  }

  // Without a share (out of memory) every hop makes a full handshake.
  CURLSH* share = nullptr;
  std::mutex mutex;
};

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One request to one address: what its response said and what became of it.
// Why the server's certificate was refused, from the chain's verification
// result and libcurl's own text. libcurl checks the host name itself, after
// the chain: a mismatch leaves the result unspecified and says so in its text.
std::string certificate_refusal(long verdict, std::string_view curl_text) {
  if ((verdict == X509_V_OK || verdict == X509_V_ERR_UNSPECIFIED) &&
      curl_text.find("subject name") != std::string_view::npos) {
    return "the server's certificate does not name this host";
  }
  switch (verdict) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "the server's certificate does not name this host";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "the server's certificate does not chain to a trusted root";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "the server's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "the server's certificate is not yet valid";
    case X509_V_ERR_CERT_REVOKED:
      return "the server's certificate has been revoked";
    case X509_V_ERR_INVALID_PURPOSE:
      return "the server's certificate is not meant for a server";
    default:
      return std::string("the server's certificate was refused: ") + X509_verify_cert_error_string(verdict);
  }
}

struct Hop {
  Hop(const HopRequest& request, BodySink& sink)
      : parsed(request.url),
        url(request.url.text),
        timeout(request.timeout),
        pace_limits(request.pace),
        caching(request.caching),
        sink(sink),
        extra_ca_file(request.extra_ca_file),
        proxy(request.proxy),
        transport(request.transport) {}

  const ParsedUrl& parsed;
  const std::string& url;
  std::chrono::milliseconds timeout;
  const RequestTimeouts& pace_limits;
  Caching caching;
  BodySink& sink;
  const std::string& extra_ca_file;
  SystemProxy& proxy;
  TransportState& transport;
  TransferPace pace{pace_limits.least_bytes_window, pace_limits.least_bytes, Clock::now()};

  long status = 0;
  std::string reason;
  std::optional<std::string> location;
  std::vector<std::string> header_lines;  // of the current response
  bool headers_done = false;
  bool body_wanted = false;    // the final response of the request, a 2xx
  bool sink_stopped = false;   // the sink asked to stop: the request ends normally
  bool discarded = false;      // a body that nobody reads, cut off at once
  std::exception_ptr failure;  // thrown by the sink or while reading headers
  Clock::time_point last_activity = Clock::now();
  char error[CURL_ERROR_SIZE] = {};

  void on_status_line(std::string_view line) {
    // "HTTP/1.1 404 Not Found": informational responses come first, so the
    // last status line is the one that counts.
    location.reset();
    header_lines.clear();
    headers_done = false;
    body_wanted = false;
    const StatusLine parsed = parse_status_line(line);
    status = parsed.status;
    reason = parsed.reason;
  }

  void on_header_end() {
    headers_done = true;
    if (status >= 100 && status < 200) return;
    body_wanted = status >= 200 && status <= 299;
    if (!body_wanted) return;
    if (auto refusal = unrequested_coding(url, header_lines)) throw std::move(*refusal);
    if (const auto length = announced_length(header_lines)) sink.announce_length(*length);
  }

  static size_t header_callback(char* data, size_t size, size_t count, void* self) {
    auto& hop = *static_cast<Hop*>(self);
    hop.last_activity = Clock::now();
    hop.pace.arrived(size * count, hop.last_activity);
    try {
      hop.on_header_line(std::string_view(data, size * count));
    } catch (...) {
      // Nothing may unwind through libcurl: the failure waits for perform().
      hop.failure = std::current_exception();
      return 0;
    }
    if (hop.headers_done && hop.status >= 200 && !hop.body_wanted) {
      // A redirect or an error is complete with its headers; its body is
      // not waited for, so a server that goes silent there cannot turn the
      // status into a time-out.
      hop.discarded = true;
      return 0;
    }
    return size * count;
  }

  void on_header_line(std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
      on_status_line(line);
    } else if (trim(line).empty()) {
      on_header_end();
    } else {
      header_lines.emplace_back(trim(line));
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && lower(trim(line.substr(0, colon))) == "location") {
        location = std::string(trim(line.substr(colon + 1)));
      }
    }
  }

  static size_t write_callback(char* data, size_t size, size_t count, void* self) {
    auto& hop = *static_cast<Hop*>(self);
    hop.last_activity = Clock::now();
    hop.pace.arrived(size * count, hop.last_activity);
    if (!hop.body_wanted) {
      // Redirect and error bodies are of no use; a connection of its own
      // per request lets us drop them unread.
      hop.discarded = true;
      return 0;
    }
    try {
      if (!hop.sink.write(std::string_view(data, size * count))) {
        hop.sink_stopped = true;
        return 0;
      }
    } catch (...) {
      hop.failure = std::current_exception();
      return 0;
    }
    return size * count;
  }

  static int socket_callback(void* self, curl_socket_t, curlsocktype) {
    // Each connection attempt has the whole time-out to itself.
    static_cast<Hop*>(self)->last_activity = Clock::now();
    return CURL_SOCKOPT_OK;
  }

  static CURLcode ssl_context_callback(CURL*, void* ssl_context, void* self) {
    // Adds to the system's roots, which libcurl has loaded already.
    const auto& file = static_cast<Hop*>(self)->extra_ca_file;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    if (store == nullptr || X509_STORE_load_file(store, file.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
  }

  // The URL that libcurl is given, written from the parsed parts with the
  // port as a number, so that libcurl reads no part of it in its own way.
  std::string request_url() const {
    const bool ipv6 = parsed.host.find(':') != std::string::npos;
    return std::string(parsed.secure ? "https://" : "http://") +
           (ipv6 ? "[" + parsed.host + "]" : parsed.host) + ":" + std::to_string(parsed.port) + parsed.target;
  }

  void set_options(CURL* easy, curl_slist* headers, const std::string& request_url) {
    curl_easy_setopt(easy, CURLOPT_URL, request_url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy's answer to CONNECT is not the server's response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent().c_str());
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Large reads: a body of many MiB then takes hundreds of reads, not thousands.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The connect phase as a whole is bounded here only as a backstop; the
    // loop in perform() holds each attempt and each handshake to `timeout`.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(2 * timeout.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Hop::header_callback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Hop::write_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Hop::socket_callback);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    if (!extra_ca_file.empty()) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Hop::ssl_context_callback);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    }
    // The TLS sessions of earlier hops; a failure to join leaves a full handshake.
    if (transport.share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, transport.share);
    if (const auto choice = proxy.choice_for(url)) {
      curl_easy_setopt(easy, CURLOPT_PROXY, choice->proxy.c_str());
      curl_easy_setopt(easy, CURLOPT_NOPROXY, choice->no_proxy.c_str());
    }
  }

  [[noreturn]] void fail_timeout() const { throw request_timed_out(url, timeout); }

  // Runs the request; returns when the response is complete, the sink has
  // stopped it or its body was dropped.
  void perform() {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) throw request_failed(url, "out of memory");
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::vector<std::string> lines = fixed_request_headers(caching);
    lines.insert(lines.begin(), "Host: " + parsed.authority);
    // Sent by libcurl by default; nothing here asks for it.
    lines.emplace_back("Accept:");
    for (const std::string& line : lines) {
      curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
      if (extended == nullptr) throw request_failed(url, "out of memory");
      headers.release();
      headers.reset(extended);
    }
    const std::string target_url = request_url();
    set_options(easy.get(), headers.get(), target_url);
    curl_multi_add_handle(multi.get(), easy.get());

    // The phases of the connection: each one that completes starts a new wait.
    curl_off_t connected = 0;
    curl_off_t handshaken = 0;
    const Clock::time_point started = Clock::now();
    last_activity = started;
    int running = 1;
    CURLcode result = CURLE_OK;
    while (running > 0) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      if (running == 0) break;
      curl_off_t value = 0;
      if (curl_easy_getinfo(easy.get(), CURLINFO_CONNECT_TIME_T, &value) == CURLE_OK && value > connected) {
        connected = value;
        last_activity = std::max(last_activity, started + std::chrono::microseconds(value));
      }
      if (curl_easy_getinfo(easy.get(), CURLINFO_APPCONNECT_TIME_T, &value) == CURLE_OK &&
          value > handshaken) {
        handshaken = value;
        last_activity = std::max(last_activity, started + std::chrono::microseconds(value));
      }
      const Clock::time_point now = Clock::now();
      const auto idle = now - last_activity;
      if (idle >= timeout) {
        curl_multi_remove_handle(multi.get(), easy.get());
        fail_timeout();
      }
      if (pace.too_slow(now)) {
        curl_multi_remove_handle(multi.get(), easy.get());
        throw request_too_slow(url, pace_limits);
      }
      const auto left = std::min(std::chrono::ceil<std::chrono::milliseconds>(timeout - idle),
                                 pace.time_left(now) + std::chrono::milliseconds(1));
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::clamp<long long>(left.count(), 1, 1000)),
                      nullptr);
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    curl_multi_remove_handle(multi.get(), easy.get());

    if (failure) std::rethrow_exception(failure);
    if (result == CURLE_WRITE_ERROR && (sink_stopped || discarded)) return;
    if (result == CURLE_OPERATION_TIMEDOUT) fail_timeout();
    if (result != CURLE_OK) {
      std::string detail = error[0] != '\0' ? std::string(trim(error)) : curl_easy_strerror(result);
      if (result == CURLE_PEER_FAILED_VERIFICATION) {
        long verdict = X509_V_OK;
        curl_easy_getinfo(easy.get(), CURLINFO_SSL_VERIFYRESULT, &verdict);
        detail = certificate_refusal(verdict, detail) + " (" + detail + ")";
      }
      throw request_failed(url, detail);
    }
    if (!headers_done || status < 200) throw request_failed(url, "no HTTP response");
  }
};

}  // namespace

std::shared_ptr<TransportState> make_transport_state() { return std::make_shared<TransportState>(); }

void init_transport() { curl_global_init(CURL_GLOBAL_DEFAULT); }

std::string user_agent() { return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version; }

HopResponse perform_hop(const HopRequest& request, BodySink& sink) {
  Hop hop(request, sink);
  hop.perform();
  return {hop.status, std::move(hop.reason), std::move(hop.location)};
}

}  // namespace updater::http_detail
