// The portable half of the HTTP client: URL rules, the parse of each hop's
// URL, redirects, limits and the wording of failures. The transport of each
// platform carries single requests (http_libcurl.cpp on libcurl,
// http_winhttp.cpp on WinHTTP).
#include "engine/http.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>

#include "engine/http_proxy.hpp"
#include "engine/http_transport.hpp"

namespace updater {

namespace http_detail {

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return result;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

namespace {

bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

// RFC 3986, 2: a reference is taken as already encoded.
std::string encode_unsafe_bytes(std::string_view text) {
  static constexpr char upper_hex_digits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      result += '%';
      result += upper_hex_digits[byte >> 4];
      result += upper_hex_digits[byte & 0x0f];
    } else {
      result += c;
    }
  }
  return result;
}

namespace {

// RFC 3986, 5.2.3.
std::string merge_paths(const UrlParts& base, std::string_view reference_path) {
  std::string merged;
  if (base.authority && base.path.empty()) {
    merged = "/";
  } else if (const std::size_t slash = base.path.rfind('/'); slash != std::string::npos) {
    merged = base.path.substr(0, slash + 1);
  }
  merged += reference_path;
  return merged;
}

}  // namespace

UrlParts split_url(std::string_view reference) {
  UrlParts parts;
  std::string_view rest = reference;
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && is_scheme(rest.substr(0, colon)) &&
      rest.substr(0, colon).find_first_of("/?#") == std::string_view::npos) {
    parts.scheme = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    parts.authority = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  parts.path = std::string(rest);
  return parts;
}

std::string join_url(const UrlParts& parts) {
  std::string result;
  if (!parts.scheme.empty()) result += parts.scheme + ":";
  if (parts.authority) result += "//" + *parts.authority;
  result += parts.path;
  if (parts.query) result += "?" + *parts.query;
  if (parts.fragment) result += "#" + *parts.fragment;
  return result;
}

std::string remove_dot_segments(std::string_view path) {
  std::string output;
  std::string_view input = path;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const std::size_t slash = output.rfind('/');
      output.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const std::size_t next = input.find('/', input.front() == '/' ? 1 : 0);
      output += input.substr(0, next);
      input = next == std::string_view::npos ? std::string_view() : input.substr(next);
    }
  }
  return output;
}

std::optional<std::string> resolve_reference(std::string_view base_text, std::string_view reference_text) {
  const UrlParts base = split_url(base_text);
  if (base.scheme.empty()) return std::nullopt;
  const UrlParts reference = split_url(encode_unsafe_bytes(reference_text));
  UrlParts target;
  if (!reference.scheme.empty()) {
    target = reference;
    target.path = remove_dot_segments(reference.path);
  } else {
    if (reference.authority) {
      target.authority = reference.authority;
      target.path = remove_dot_segments(reference.path);
      target.query = reference.query;
    } else {
      if (reference.path.empty()) {
        target.path = base.path;
        target.query = reference.query ? reference.query : base.query;
      } else {
        target.path = reference.path.front() == '/' ? remove_dot_segments(reference.path)
                                                    : remove_dot_segments(merge_paths(base, reference.path));
        target.query = reference.query;
      }
      target.authority = base.authority;
    }
    target.scheme = base.scheme;
  }
  target.scheme = lower(target.scheme);
  if (target.authority && target.path.empty()) target.path.push_back('/');
  target.fragment.reset();
  return join_url(target);
}

std::string authority_of(std::string_view url) {
  const std::string authority = split_url(url).authority.value_or("");
  const std::size_t at = authority.rfind('@');
  return at == std::string::npos ? authority : authority.substr(at + 1);
}

std::string without_credentials(const std::string& url) {
  UrlParts parts = split_url(url);
  if (!parts.authority) return url;
  const std::size_t at = parts.authority->rfind('@');
  if (at == std::string::npos) return url;
  parts.authority = parts.authority->substr(at + 1);
  return join_url(parts);
}

HostPort split_authority(std::string_view authority) {
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close != std::string_view::npos) {
      const std::string_view after = authority.substr(close + 1);
      return {std::string(authority.substr(1, close - 1)),
              after.empty() || after.front() != ':' ? std::string() : std::string(after.substr(1))};
    }
  }
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return {std::string(authority), ""};
  return {std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1))};
}

ParsedUrl parse_url(const std::string& url) {
  const UrlParts parts = split_url(url);
  const std::string scheme = lower(parts.scheme);
  ParsedUrl parsed;
  parsed.text = url;
  parsed.secure = scheme == "https";
  if (!parsed.secure && scheme != "http") throw request_failed(url, "the URL's scheme is not supported");
  parsed.authority = authority_of(url);
  const HostPort address = split_authority(parsed.authority);
  if (address.host.empty()) throw request_failed(url, "the URL names no host");
  parsed.host = address.host;
  parsed.port = parsed.secure ? 443 : 80;
  if (!address.port.empty()) {
    unsigned value = 0;
    const char* const end = address.port.data() + address.port.size();
    const auto [stop, ec] = std::from_chars(address.port.data(), end, value);
    if (ec != std::errc() || stop != end || value == 0 || value > 65535) {
      throw request_failed(url, "the port \"" + address.port + "\" is not valid");
    }
    parsed.port = static_cast<std::uint16_t>(value);
  }
  parsed.target = parts.path.empty() ? "/" : parts.path;
  if (parts.query) parsed.target += "?" + *parts.query;
  parsed.target = encode_unsafe_bytes(parsed.target);
  return parsed;
}

StatusLine parse_status_line(std::string_view line) {
  StatusLine result;
  line = trim(line);
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return result;
  const std::string_view rest = line.substr(first + 1);
  const std::size_t second = rest.find(' ');
  const std::string_view code = rest.substr(0, second);
  long value = 0;
  if (std::from_chars(code.data(), code.data() + code.size(), value).ec == std::errc()) result.status = value;
  if (second != std::string_view::npos) result.reason = std::string(trim(rest.substr(second + 1)));
  return result;
}

std::optional<std::uint64_t> announced_length(const std::vector<std::string>& header_lines) {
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
  if (chunked || lengths != 1) return std::nullopt;
  return length;
}

std::vector<std::string> fixed_request_headers(Caching caching) {
  std::vector<std::string> lines{"Connection: close", "Accept-Encoding: identity"};
  if (caching == Caching::Revalidate) {
    lines.emplace_back("Cache-Control: no-cache");
    lines.emplace_back("Pragma: no-cache");
  }
  return lines;
}

std::optional<NetworkError> unrequested_coding(const std::string& url,
                                               const std::vector<std::string>& header_lines) {
  for (const auto& header : header_lines) {
    const std::size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    if (lower(trim(std::string_view(header).substr(0, colon))) != "content-encoding") continue;
    const std::string_view value = trim(std::string_view(header).substr(colon + 1));
    if (value.empty() || lower(value) == "identity") continue;
    // Asked for identity, the bytes would be the coding's, not the file's:
    // the signature or the digest would refuse them as if forged.
    return request_failed(url,
                          "the server or a proxy on the way compressed the response (Content-Encoding: " +
                              std::string(value) + "), which the updater does not ask for");
  }
  return std::nullopt;
}

TransferPace::TransferPace(std::chrono::milliseconds window, std::uint64_t least_bytes,
                           Clock::time_point start)
    : window_(window), least_bytes_(least_bytes) {
  waiting_.push_back({start, 0});
}

void TransferPace::arrived(std::uint64_t bytes, Clock::time_point now) {
  if (bytes == 0) return;
  total_ += bytes;
  while (!waiting_.empty() && total_ - waiting_.front().total >= least_bytes_) waiting_.pop_front();
  waiting_.push_back({now, total_});
}

bool TransferPace::too_slow(Clock::time_point now) const {
  return !waiting_.empty() && now - waiting_.front().time > window_;
}

std::chrono::milliseconds TransferPace::time_left(Clock::time_point now) const {
  if (waiting_.empty()) return window_;
  const auto left = waiting_.front().time + window_ - now;
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
}

NetworkError request_failed(const std::string& url, const std::string& detail) {
  return NetworkError("Request to " + url + " failed: " + detail);
}

NetworkError request_timed_out(const std::string& url, std::chrono::milliseconds timeout) {
  return NetworkError("Request to " + url + " timed out: no data for " + std::to_string(timeout.count()) +
                      " ms");
}

NetworkError request_too_slow(const std::string& url, const RequestTimeouts& pace) {
  return NetworkError("Request to " + url + " timed out: fewer than " + std::to_string(pace.least_bytes) +
                      " bytes in " + std::to_string(pace.least_bytes_window.count()) + " ms");
}

}  // namespace http_detail

namespace {

constexpr std::size_t max_distinct_redirect_targets = 10;
constexpr int max_redirects_to_one_address = 4;

bool is_web_url(const std::string& url) {
  const auto parts = http_detail::split_url(url);
  return (parts.scheme == "http" || parts.scheme == "https") && parts.authority &&
         !http_detail::split_authority(*parts.authority).host.empty();
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpStatusError::HttpStatusError(long status, std::string reason, std::string url)
    : Failure("HTTP Error " + std::to_string(status) + ": " + reason + " (from " + url + ")"),
      status_(status),
      reason_(std::move(reason)),
      url_(std::move(url)) {}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)),
      proxy_(std::make_shared<SystemProxy>()),
      transport_(http_detail::make_transport_state()) {
  static std::once_flag once;
  std::call_once(once, [] { http_detail::init_transport(); });
}

void HttpClient::get(const std::string& url, std::chrono::milliseconds timeout, BodySink& sink,
                     Caching caching) {
  std::string current = http_detail::without_credentials(url);
  // How often redirects of this request have led to each address.
  std::map<std::string, int> redirect_targets;
  for (;;) {
    const http_detail::ParsedUrl parsed = http_detail::parse_url(current);
    const auto hop = http_detail::perform_hop(
        {parsed, timeout, options_.timeouts, caching, options_.extra_ca_file, *proxy_, *transport_}, sink);
    if (hop.status >= 200 && hop.status <= 299) return;
    const auto refused = [&] { return HttpStatusError(hop.status, hop.reason, parsed.text); };
    if (!is_redirect(hop.status)) throw refused();
    if (!hop.location || hop.location->empty()) throw refused();
    const auto next = http_detail::resolve_reference(current, *hop.location);
    if (!next || !is_web_url(*next)) throw refused();
    const auto known = redirect_targets.find(*next);
    if (known == redirect_targets.end() ? redirect_targets.size() >= max_distinct_redirect_targets
                                        : known->second >= max_redirects_to_one_address) {
      throw refused();
    }
    ++redirect_targets[*next];
    current = http_detail::without_credentials(*next);
  }
}

std::string HttpClient::get_body(const std::string& url, std::chrono::milliseconds timeout,
                                 std::optional<std::size_t> limit, Caching caching) {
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
  get(url, timeout, sink, caching);
  return sink.take();
}

}  // namespace updater
