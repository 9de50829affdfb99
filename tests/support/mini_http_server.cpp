#include "tests/support/mini_http_server.hpp"

#include <cstdio>
#include <stdexcept>

namespace updater::test {

namespace {

const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 414:
      return "URI Too Long";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

bool MiniDataSink::write(const char* data, std::size_t size) {
  if (failed_ || finished_) return false;
  char length[32];
  std::snprintf(length, sizeof length, "%zx\r\n", size);
  std::string chunk = length;
  chunk.append(data, size);
  chunk += "\r\n";
  if (!send_all(connection_, chunk.data(), chunk.size())) {
    failed_ = true;
    return false;
  }
  written_ += size;
  return true;
}

void MiniDataSink::done() {
  if (failed_ || finished_) return;
  finished_ = true;
  if (!send_all(connection_, "0\r\n\r\n", 5)) failed_ = true;
}

void MiniResponse::set_content(std::string content, const std::string& type) {
  body = std::move(content);
  set_header("Content-Type", type);
}

void MiniResponse::set_chunked_content_provider(const std::string& type, Provider make) {
  provider = std::move(make);
  set_header("Content-Type", type);
}

MiniHttpServer::MiniHttpServer(Handler handler) : handler_(std::move(handler)) {
  listener_.start([this](Socket connection) { serve(connection); });
}

MiniHttpServer::~MiniHttpServer() { listener_.stop(); }

void MiniHttpServer::serve(Socket connection) {
  std::string head;
  char buffer[4096];
  // A request line longer than cpp-httplib takes gets its answer, 414.
  constexpr std::size_t max_request_line = 8192;
  const auto line_too_long = [&] {
    const std::size_t end = head.find("\r\n");
    return (end == std::string::npos ? head.size() : end) > max_request_line;
  };
  while (head.find("\r\n\r\n") == std::string::npos && !line_too_long()) {
    if (head.size() > 64 * 1024 || !listener_.wait(connection, POLLIN)) return;
    const auto got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  if (line_too_long()) {
    static constexpr char refusal[] =
        "HTTP/1.1 414 URI Too Long\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    send_all(connection, refusal, sizeof refusal - 1);
    ::shutdown(connection, shut_write);
    while (listener_.wait(connection, POLLIN)) {
      if (::recv(connection, buffer, sizeof buffer, 0) <= 0) return;
    }
    return;
  }
  head.resize(head.find("\r\n\r\n"));
  MiniRequest request;
  std::size_t start = 0;
  bool first = true;
  while (start <= head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    const std::string_view line(head.data() + start, end - start);
    if (first) {
      const std::size_t a = line.find(' ');
      const std::size_t b = line.find(' ', a == std::string_view::npos ? a : a + 1);
      if (a == std::string_view::npos || b == std::string_view::npos) return;
      request.method = std::string(line.substr(0, a));
      request.target = std::string(line.substr(a + 1, b - a - 1));
      request.version = std::string(line.substr(b + 1));
      first = false;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      request.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                   std::string(trimmed(line.substr(colon + 1))));
    }
    start = end + 2;
  }
  MiniResponse response;
  handler_(request, response);
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_of(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "Connection: close\r\n";
  out += response.provider ? std::string("Transfer-Encoding: chunked\r\n")
                           : "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "\r\n";
  if (!response.provider) out += response.body;
  if (!send_all(connection, out.data(), out.size())) return;
  if (response.provider) {
    MiniDataSink sink(connection);
    while (!sink.finished()) {
      if (!response.provider(sink.written(), sink)) break;
    }
  }
  ::shutdown(connection, shut_write);
  // Until the peer closes, so that it reads the whole response.
  while (listener_.wait(connection, POLLIN)) {
    if (::recv(connection, buffer, sizeof buffer, 0) <= 0) return;
  }
}

}  // namespace updater::test
