#include "engine/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/http_proxy.hpp"

namespace updater {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxDistinctRedirectTargets = 10;
constexpr int kMaxRedirectsToOneAddress = 4;

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The authority of `url` ("host:port" as written), without any user part.
std::string authority_of(const std::string& url) {
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const std::size_t at = authority.rfind('@');
  return at == std::string::npos ? authority : authority.substr(at + 1);
}

void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// `location` resolved against `base`, or nothing when it is no usable URL.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string resolved(text);
  curl_free(text);
  return resolved;
}

// `url` without a user name or password: requests carry no credentials,
// also when a URL or a redirect names some.
std::string without_credentials(const std::string& url) {
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  if (url.substr(start, end == std::string::npos ? std::string::npos : end - start).find('@') ==
      std::string::npos) {
    return url;
  }
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return url;
  }
  curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(parsed.get(), CURLUPART_OPTIONS, nullptr, 0);
  char* text = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) return url;
  std::string result(text);
  curl_free(text);
  return result;
}

bool is_web_url(const std::string& url) {
  const std::string head = lower(url.substr(0, 8));
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request to one address: what its response said and what became of it.
struct Hop {
  Hop(const std::string& url, std::chrono::milliseconds timeout, BodySink& sink,
      const std::string& extra_ca_file)
      : url(url), timeout(timeout), sink(sink), extra_ca_file(extra_ca_file) {}

  const std::string& url;
  std::chrono::milliseconds timeout;
  BodySink& sink;
  const std::string& extra_ca_file;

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
    status = 0;
    reason.clear();
    location.reset();
    header_lines.clear();
    headers_done = false;
    body_wanted = false;
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return;
    std::string_view rest = line.substr(first + 1);
    const std::size_t second = rest.find(' ');
    const std::string_view code = rest.substr(0, second);
    long value = 0;
    if (std::from_chars(code.data(), code.data() + code.size(), value).ec == std::errc()) status = value;
    if (second != std::string_view::npos) reason = std::string(trim(rest.substr(second + 1)));
  }

  void on_header_end() {
    headers_done = true;
    if (status >= 100 && status < 200) return;
    body_wanted = status >= 200 && status <= 299;
    if (!body_wanted) return;
    std::optional<std::uint64_t> length;
    bool chunked = false;
    int lengths = 0;
    for (const auto& header : header_lines) {
      const std::size_t colon = header.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = lower(trim(std::string_view(header).substr(0, colon)));
      const std::string_view value = trim(std::string_view(header).substr(colon + 1));
      if (name == "transfer-encoding") chunked = true;
      if (name == "content-length") {
        ++lengths;
        std::uint64_t parsed = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) length = parsed;
      }
    }
    if (length && !chunked && lengths == 1) sink.announce_length(*length);
  }

  static size_t header_callback(char* data, size_t size, size_t count, void* self) {
    auto& hop = *static_cast<Hop*>(self);
    hop.last_activity = Clock::now();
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

  void set_options(CURL* easy, curl_slist* headers) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy's answer to CONNECT is not the server's response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT,
                     (std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version).c_str());
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Large reads: a body of many MiB then takes hundreds of reads, not thousands.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    // Windows keeps its trusted roots in its certificate store, not in a file.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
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
    if (const auto choice = system_proxy_for(url)) {
      curl_easy_setopt(easy, CURLOPT_PROXY, choice->proxy.c_str());
      curl_easy_setopt(easy, CURLOPT_NOPROXY, choice->no_proxy.c_str());
    }
  }

  [[noreturn]] void fail_timeout() const {
    throw NetworkError("Request to " + url + " timed out: no data for " + std::to_string(timeout.count()) +
                       " ms");
  }

  // Runs the request; returns when the response is complete, the sink has
  // stopped it or its body was dropped.
  void perform() {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) throw NetworkError("Request to " + url + " failed: out of memory");
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const std::string& line : {"Host: " + authority_of(url), std::string("Connection: close"),
                                    std::string("Accept-Encoding: identity"),
                                    // Sent by libcurl by default; nothing here asks for it.
                                    std::string("Accept:")}) {
      curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
      if (extended == nullptr) throw NetworkError("Request to " + url + " failed: out of memory");
      headers.release();
      headers.reset(extended);
    }
    set_options(easy.get(), headers.get());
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
      const auto idle = Clock::now() - last_activity;
      if (idle >= timeout) {
        curl_multi_remove_handle(multi.get(), easy.get());
        fail_timeout();
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(timeout - idle);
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
      const std::string detail = error[0] != '\0' ? std::string(trim(error)) : curl_easy_strerror(result);
      throw NetworkError("Request to " + url + " failed: " + detail);
    }
    if (!headers_done || status < 200) throw NetworkError("Request to " + url + " failed: no HTTP response");
  }
};

}  // namespace

HttpStatusError::HttpStatusError(long status, std::string reason)
    : Failure("HTTP Error " + std::to_string(status) + ": " + reason),
      status_(status),
      reason_(std::move(reason)) {}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { ensure_global_init(); }

void HttpClient::get(const std::string& url, std::chrono::milliseconds timeout, BodySink& sink) {
  std::string current = without_credentials(url);
  // How often redirects of this request have led to each address.
  std::map<std::string, int> redirect_targets;
  for (;;) {
    Hop hop(current, timeout, sink, options_.extra_ca_file);
    hop.perform();
    if (hop.status >= 200 && hop.status <= 299) return;
    if (!is_redirect(hop.status)) throw HttpStatusError(hop.status, hop.reason);
    if (!hop.location || hop.location->empty()) throw HttpStatusError(hop.status, hop.reason);
    const auto next = resolve_location(current, *hop.location);
    if (!next || !is_web_url(*next)) throw HttpStatusError(hop.status, hop.reason);
    const auto known = redirect_targets.find(*next);
    if (known == redirect_targets.end() ? redirect_targets.size() >= kMaxDistinctRedirectTargets
                                        : known->second >= kMaxRedirectsToOneAddress) {
      throw HttpStatusError(hop.status, hop.reason);
    }
    ++redirect_targets[*next];
    current = without_credentials(*next);
  }
}

std::string HttpClient::get_body(const std::string& url, std::chrono::milliseconds timeout,
                                 std::optional<std::size_t> limit) {
  class StringSink : public BodySink {
   public:
    explicit StringSink(std::optional<std::size_t> limit) : limit_(limit) {}
    // A document of tens of megabytes would otherwise grow by doubling,
    // to up to twice its size. The announced length is taken no further
    // than the limit allows, and without a limit not at all.
    void announce_length(std::uint64_t length) override {
      if (!limit_ || *limit_ == std::numeric_limits<std::size_t>::max()) return;
      body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, *limit_ + 1)));
    }
    bool write(std::string_view piece) override {
      if (!limit_ || *limit_ == std::numeric_limits<std::size_t>::max()) {
        body_.append(piece);
        return true;
      }
      // One byte past the limit is enough to tell that the body is too long.
      const std::size_t room = *limit_ + 1 - body_.size();
      body_.append(piece.substr(0, room));
      return body_.size() <= *limit_;
    }
    std::string take() { return std::move(body_); }

   private:
    std::optional<std::size_t> limit_;
    std::string body_;
  };
  StringSink sink(limit);
  get(url, timeout, sink);
  return sink.take();
}

}  // namespace updater
