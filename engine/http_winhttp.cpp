// The transport of the HTTP client on WinHTTP: one GET to one address, on a
// request and a connection of its own. WinHTTP follows no redirect,
// sends no credentials, keeps no cookies and decodes no content here; the
// certificate and the host name are checked against the Windows
// certificate store, as WinHTTP does by default. The proxy is chosen by the
// program itself (SystemProxy, engine/http_proxy.hpp) and named to WinHTTP.
#include <windows.h>
// After windows.h, which it builds on.
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/http_proxy.hpp"
#include "engine/http_transport.hpp"
#include "engine/tls_diagnosis_win.hpp"
#include "platform/system_error.hpp"
#include "platform/utf8.hpp"

namespace updater::http_detail {

namespace {

// Winsock's codes, which WinHTTP passes on under some systems.
constexpr DWORD socket_timed_out = 10060;
constexpr DWORD socket_refused = 10061;
constexpr DWORD socket_reset = 10054;
constexpr DWORD socket_aborted = 10053;
constexpr DWORD socket_host_unreachable = 10065;
constexpr DWORD socket_network_unreachable = 10051;

constexpr std::size_t read_buffer_size = 64 * 1024;
// The longest response head taken, as Windows' WinHTTP bounds it by default.
constexpr DWORD max_response_header_bytes = 64 * 1024;

bool is_timeout(DWORD code) {
  return code == ERROR_WINHTTP_TIMEOUT || code == socket_timed_out || code == ERROR_TIMEOUT ||
         code == WAIT_TIMEOUT;
}

// What a failure code means. WinHTTP's own codes have no system text on
// every system (under Wine none at all), so the program words them itself.
std::string describe(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case socket_timed_out:
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the host name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case socket_refused:
      return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case socket_reset:
    case socket_aborted:
      return "the connection was reset or closed";
    case socket_host_unreachable:
    case socket_network_unreachable:
      return "the server cannot be reached";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's response could not be read";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return "the response headers are too long";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's certificate could not be verified";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the TLS connection could not be set up or its certificate was refused";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the server's certificate does not chain to a trusted root";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the server's certificate does not name this host";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "the server's certificate is invalid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "the server's certificate has been revoked";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return "the revocation of the server's certificate could not be checked";
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return "the server's certificate is not meant for a server";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "the server asks for a client certificate";
    case ERROR_WINHTTP_INVALID_URL:
      return "the URL is not valid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the URL's scheme is not supported";
    case ERROR_WINHTTP_LOGIN_FAILURE:
      return "the server or proxy asks for credentials";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
    case ERROR_WINHTTP_SHUTDOWN:
      return "the request was cancelled";
    case ERROR_WINHTTP_INTERNAL_ERROR:
      return "internal error of WinHTTP";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "out of memory";
    default:
      break;
  }
  return platform::system_error_text(code);
}

// Why WinHTTP refused the server's certificate: the flags that it hands to
// the status callback alone, as the failure's own text.
std::string describe_secure_failure(DWORD flags) {
  struct Cause {
    DWORD flag;
    const char* text;
  };
  static constexpr Cause causes[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "the server's certificate does not chain to a trusted root"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "the server's certificate does not name this host"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
       "the server's certificate has expired or is not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "the server's certificate has been revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
       "the revocation of the server's certificate could not be checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "the server's certificate is not meant for a server"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "the server's certificate is invalid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "the TLS connection could not be set up"},
  };
  std::string text;
  for (const Cause& cause : causes) {
    if ((flags & cause.flag) == 0) continue;
    if (!text.empty()) text += "; ";
    text += cause.text;
  }
  return text;
}

// The same causes judged from the certificate that the server showed in this
// request's own handshake, where the callback told nothing. 0 when WinHTTP
// hands over no certificate.
DWORD judge_server_certificate(HINTERNET request, const std::wstring& host) {
  PCCERT_CONTEXT certificate = nullptr;
  DWORD size = sizeof certificate;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) ||
      certificate == nullptr) {
    return 0;
  }
  const DWORD flags = certificate_refusal_flags(certificate, host);
  CertFreeCertificateContext(certificate);
  return flags;
}

void CALLBACK note_secure_failure(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information,
                                  DWORD length) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && information != nullptr &&
      length >= sizeof(DWORD)) {
    *reinterpret_cast<DWORD*>(context) |= *static_cast<const DWORD*>(information);
  }
}

class Handle {
 public:
  explicit Handle(HINTERNET handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

 private:
  HINTERNET handle_;
};

}  // namespace

// WinHTTP sessions that one client has used, each with its handle for one
// server (host and port) and the proxy that it goes through. Opening them
// costs more than a small request itself, and WinHTTP looks the server's
// name up once per such handle rather than once per request. They hold no
// connection: every request still has one of its own, closed after its
// response, and every request asks for the proxy and sets its own options
// and time-outs afresh. A session serves one hop at a time, and one whose
// hop failed is closed rather than kept.
struct TransportState {
  struct Session {
    std::wstring proxy;  // "" for none
    std::wstring host;
    INTERNET_PORT port = 0;
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
  };

  // A run reaches one server, or a few through redirects.
  static constexpr std::size_t most_kept = 4;

  std::mutex mutex;
  std::vector<Session> idle;  // the least recently used first

  TransportState() = default;
  TransportState(const TransportState&) = delete;
  TransportState& operator=(const TransportState&) = delete;
  ~TransportState() {
    for (Session& kept : idle) close(kept);
  }

  static void close(Session& kept) noexcept {
    if (kept.connection != nullptr) WinHttpCloseHandle(kept.connection);
    if (kept.session != nullptr) WinHttpCloseHandle(kept.session);
    kept.connection = kept.session = nullptr;
  }

  // An idle session for this proxy and server, taken out of the pool.
  std::optional<Session> take(const std::wstring& proxy, const std::wstring& host, INTERNET_PORT port) {
    const std::lock_guard lock(mutex);
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (it->port == port && it->host == host && it->proxy == proxy) {
        Session found = std::move(*it);
        idle.erase(it);
        return found;
      }
    }
    return std::nullopt;
  }

  void give_back(Session&& session) {
    const std::lock_guard lock(mutex);
    if (idle.size() >= most_kept) {
      close(idle.front());
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(session));
  }
};

std::shared_ptr<TransportState> make_transport_state() { return std::make_shared<TransportState>(); }

namespace {

// A session lent to one hop: given back to the pool when the hop kept it,
// closed otherwise.
class LentSession {
 public:
  LentSession(TransportState& pool, TransportState::Session session)
      : pool_(pool), session_(std::move(session)) {}
  ~LentSession() {
    if (kept_) {
      pool_.give_back(std::move(session_));
    } else {
      TransportState::close(session_);
    }
  }
  LentSession(const LentSession&) = delete;
  LentSession& operator=(const LentSession&) = delete;

  HINTERNET session() const noexcept { return session_.session; }
  HINTERNET connection() const noexcept { return session_.connection; }
  TransportState::Session& parts() noexcept { return session_; }
  // The hop went well: the session may serve the next.
  void keep() noexcept { kept_ = true; }

 private:
  TransportState& pool_;
  TransportState::Session session_;
  bool kept_ = false;
};

// One request to one address, as WinHTTP carries it.
class Hop {
 public:
  Hop(const HopRequest& request, BodySink& sink)
      : parsed_(request.url),
        url_(request.url.text),
        timeout_(request.timeout),
        pace_limits_(request.pace),
        caching_(request.caching),
        sink_(sink),
        system_proxy_(request.proxy),
        pool_(request.transport) {}

  HopResponse perform(const std::string& extra_ca_file) {
    if (!extra_ca_file.empty()) {
      // Only the libcurl build reads such a file; here trust is the
      // certificate store's alone, and a request that asks for more fails
      // rather than go on with less.
      throw request_failed(url_, "a file of extra certificate authorities is not supported on Windows");
    }
    const bool secure = parsed_.secure;
    const std::wstring proxy = proxy_server(parsed_.host);
    const std::wstring host = platform::utf16_from_utf8_replacing(parsed_.host);
    LentSession lent(pool_, pool_.take(proxy, host, parsed_.port).value_or(TransportState::Session{}));
    if (lent.session() == nullptr) open_session(lent.parts(), proxy, host);
    const std::wstring wide_target = platform::utf16_from_utf8_replacing(parsed_.target);
    // The target is sent as it stands: it is encoded already.
    Handle request(WinHttpOpenRequest(lent.connection(), L"GET", wide_target.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                                          WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
    if (!request) fail(GetLastError());
    // Name resolution, the connection attempt, the handshake and every
    // wait for data each have the whole time-out of this request.
    const int wait =
        static_cast<int>(std::clamp<long long>(timeout_.count(), 1, std::numeric_limits<int>::max()));
    if (!WinHttpSetTimeouts(request.get(), wait, wait, wait, wait)) fail(GetLastError());
    // The cause of a refused certificate reaches the program only through
    // the status callback. Without it the failure keeps WinHTTP's code alone.
    const DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&secure_failure_flags_);
    if (WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, const_cast<DWORD_PTR*>(&context),
                         sizeof context)) {
      WinHttpSetStatusCallback(request.get(), &note_secure_failure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    }
    set_option(request.get(), WINHTTP_OPTION_DISABLE_FEATURE,
               WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION |
                   WINHTTP_DISABLE_KEEP_ALIVE);
    set_option(request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);
    // Not every WinHTTP bounds the wait for the response head by the
    // receive time-out alone, nor the head's length by default. Both are
    // bounds on top of others, and read_head() checks the length itself:
    // a WinHTTP that refuses these options is used without them.
    try_option(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(wait));
    try_option(request.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, max_response_header_bytes);
    // WinHTTP leaves a default port out of its own Host header.
    std::vector<std::string> headers = fixed_request_headers(caching_);
    headers.insert(headers.begin(), "Host: " + parsed_.authority);
    for (const std::string& header : headers) {
      const std::wstring line = platform::utf16_from_utf8_replacing(header);
      if (!WinHttpAddRequestHeaders(request.get(), line.c_str(), static_cast<DWORD>(-1),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        fail(GetLastError());
      }
    }

    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
      const DWORD code = GetLastError();
      if (secure && secure_failure_flags_ == 0 && is_secure_failure(code)) {
        secure_failure_flags_ = judge_server_certificate(request.get(), host);
        // Only what this request's own handshake showed is used: a second
        // contact with the server to learn more would bypass the proxy and
        // break the rule of one connection per request.
        if (secure_failure_flags_ == 0) fail_without_cause(request.get(), code, !proxy.empty());
      }
      fail(code);
    }
    HopResponse response;
    const std::vector<std::string> header_lines = read_head(request.get(), response);
    std::uint64_t head_bytes = 0;
    for (const auto& line : header_lines) head_bytes += line.size() + 2;
    pace_.arrived(head_bytes, TransferPace::Clock::now());
    if (response.status < 200) throw request_failed(url_, "no HTTP response");
    if (response.status <= 299) {
      if (auto refusal = unrequested_coding(url_, header_lines)) throw std::move(*refusal);
      const auto length = announced_length(header_lines);
      if (length) sink_.announce_length(*length);
      read_body(request.get(), length);
    }  // the body of any other status is of no use, and not waited for
    lent.keep();
    return response;
  }

 private:
  // A session for `proxy` ("" for none) and its handle for the server.
  void open_session(TransportState::Session& parts, const std::wstring& proxy,
                    const std::wstring& host) const {
    parts.proxy = proxy;
    parts.host = host;
    parts.port = parsed_.port;
    const std::wstring agent = platform::utf16_from_utf8_replacing(user_agent());
    parts.session = WinHttpOpen(
        agent.c_str(), proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
        proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
    if (parts.session == nullptr) fail(GetLastError());
    set_option(parts.session, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
    parts.connection = WinHttpConnect(parts.session, host.c_str(), parsed_.port, 0);
    if (parts.connection == nullptr) fail(GetLastError());
  }

  static bool is_secure_failure(DWORD code) {
    return code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
  }

  // A TLS failure for which neither the status callback nor the server's
  // certificate names a cause. Through a proxy, its answer to CONNECT may
  // be what WinHTTP kept as the response: a refused tunnel is then said to
  // be one.
  [[noreturn]] void fail_without_cause(HINTERNET request, DWORD code, bool through_proxy) const {
    const std::string number = " (error " + std::to_string(code) + ")";
    if (through_proxy) {
      DWORD status = 0;
      DWORD size = sizeof status;
      if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) &&
          status != 0 && (status < 200 || status > 299)) {
        throw request_failed(url_, "the proxy refused the tunnel to the server: it answered CONNECT with " +
                                       std::to_string(status) + number);
      }
      throw request_failed(
          url_,
          "the proxy refused the tunnel to the server, or the TLS connection could not be set "
          "up or its certificate was refused; the system names no cause" +
              number);
    }
    throw request_failed(
        url_,
        "the TLS connection could not be set up or its certificate was refused; the system names no cause" +
            number);
  }

  [[noreturn]] void fail(DWORD code) const {
    if (is_timeout(code)) throw request_timed_out(url_, timeout_);
    std::string text = describe(code);
    if (is_secure_failure(code) && secure_failure_flags_ != 0) {
      text = describe_secure_failure(secure_failure_flags_);
    }
    throw request_failed(url_, text + " (error " + std::to_string(code) + ")");
  }

  void set_option(HINTERNET handle, DWORD option, DWORD value) const {
    if (!try_option(handle, option, value)) fail(GetLastError());
  }

  static bool try_option(HINTERNET handle, DWORD option, DWORD value) {
    return WinHttpSetOption(handle, option, &value, sizeof value) != FALSE;
  }

  // The proxy for a request to `host`, "" for none, as WinHTTP names it.
  std::wstring proxy_server(const std::string& host) {
    const ProxyChoice choice = system_proxy_.choice_for(url_).value_or(ProxyChoice{});
    if (choice.proxy.empty() || bypasses_proxy(host, choice.no_proxy)) return {};
    const auto server = http_proxy_server(choice.proxy, choice.default_port);
    if (!server) throw request_failed(url_, "the proxy \"" + choice.proxy + "\" is not an HTTP proxy");
    return platform::utf16_from_utf8_replacing(*server);
  }

  // The status line and header lines of the response, as received.
  std::vector<std::string> read_head(HINTERNET request, HopResponse& response) const {
    DWORD size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) fail(GetLastError());
    // Not every WinHTTP keeps to the bound it was given.
    if (size / sizeof(wchar_t) > max_response_header_bytes)
      throw request_failed(url_, "the response head is too long");
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      fail(GetLastError());
    }
    raw.resize(size / sizeof(wchar_t));
    const std::string head = platform::utf8_from_utf16(raw);
    // A whole head ends in an empty line; WinHTTP hands over one that the
    // connection cut short as it stands.
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      throw request_failed(url_, "the response head was cut short");
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < head.size()) {
      std::size_t end = head.find("\r\n", start);
      if (end == std::string::npos) end = head.size();
      if (end > start) lines.push_back(head.substr(start, end - start));
      start = end + 2;
    }
    if (lines.empty()) throw request_failed(url_, "no HTTP response");
    const StatusLine status = parse_status_line(lines.front());
    response.status = status.status;
    response.reason = status.reason;
    lines.erase(lines.begin());
    for (const auto& line : lines) {
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      if (lower(trim(std::string_view(line).substr(0, colon))) == "location") {
        response.location = std::string(trim(std::string_view(line).substr(colon + 1)));
      }
    }
    return lines;
  }

  void read_body(HINTERNET request, std::optional<std::uint64_t> length) {
    std::vector<char> buffer(read_buffer_size);
    std::uint64_t received = 0;
    for (;;) {
      // A read takes what has arrived, not a whole buffer: some WinHTTPs
      // (Wine's) wait to fill the buffer, and the pace of the transfer,
      // judged here after each read, would then be judged only at its end.
      // Each wait has the receive time-out alone.
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(request, &available)) fail(GetLastError());
      const DWORD wanted = available == 0 ? static_cast<DWORD>(buffer.size())
                                          : std::min(available, static_cast<DWORD>(buffer.size()));
      DWORD got = 0;
      if (!WinHttpReadData(request, buffer.data(), wanted, &got)) fail(GetLastError());
      if (got == 0) break;
      const auto now = TransferPace::Clock::now();
      pace_.arrived(got, now);
      if (pace_.too_slow(now)) throw request_too_slow(url_, pace_limits_);
      received += got;
      if (!sink_.write(std::string_view(buffer.data(), got))) return;
      // The whole announced body is in: asking for the end costs two more
      // calls per response, which a run of many small files feels.
      if (length && received >= *length) return;
    }
    // WinHTTP ends some bodies cut short without a word.
    if (length && received < *length) {
      throw request_failed(url_, "the connection closed after " + std::to_string(received) + " of " +
                                     std::to_string(*length) + " bytes of the body");
    }
  }

  const ParsedUrl& parsed_;
  const std::string& url_;
  std::chrono::milliseconds timeout_;
  const RequestTimeouts& pace_limits_;
  Caching caching_;
  // Started with the hop: the head counts towards the pace as the body does.
  TransferPace pace_{pace_limits_.least_bytes_window, pace_limits_.least_bytes, TransferPace::Clock::now()};
  BodySink& sink_;
  SystemProxy& system_proxy_;
  TransportState& pool_;
  // Written by the status callback, on this thread, during the request.
  DWORD secure_failure_flags_ = 0;
};

}  // namespace

void init_transport() {}

std::string user_agent() { return "WinHTTP"; }

HopResponse perform_hop(const HopRequest& request, BodySink& sink) {
  return Hop(request, sink).perform(request.extra_ca_file);
}

}  // namespace updater::http_detail
