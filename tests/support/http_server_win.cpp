#include "tests/support/http_server_win.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace httplib {

namespace {

struct WinsockStart {
  WinsockStart() {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("test server: WSAStartup");
  }
  ~WinsockStart() { ::WSACleanup(); }
};

// A request head larger than this is refused; no test needs more.
constexpr std::size_t kMaxHead = 1 << 20;

std::string reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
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
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool send_all(SOCKET connection, const char* data, std::size_t size) {
  while (size > 0) {
    const int piece = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
    const int sent = ::send(connection, data, piece, 0);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool send_all(SOCKET connection, const std::string& bytes) {
  return send_all(connection, bytes.data(), bytes.size());
}

std::string trim(std::string text) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && space(text[start])) ++start;
  return text.substr(start);
}

// Parses "METHOD TARGET VERSION" and the header lines; false when malformed.
bool parse_head(const std::string& head, Request& request) {
  std::size_t end = head.find("\r\n");
  const std::string line = head.substr(0, end);
  const std::size_t first = line.find(' ');
  const std::size_t second = line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return false;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  request.version = line.substr(second + 1);
  request.path = request.target.substr(0, request.target.find('?'));
  while (end != std::string::npos && end + 2 < head.size()) {
    const std::size_t start = end + 2;
    end = head.find("\r\n", start);
    const std::string header = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (header.empty()) break;
    const std::size_t colon = header.find(':');
    if (colon == std::string::npos) return false;
    request.headers.emplace(header.substr(0, colon), trim(header.substr(colon + 1)));
  }
  return true;
}

}  // namespace

Server::Server() : listener_(static_cast<std::uintptr_t>(INVALID_SOCKET)) {
  static const WinsockStart started;
}

Server::~Server() {
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(connections_);
  }
  for (auto& thread : threads) thread.join();
  if (listener_ != static_cast<std::uintptr_t>(INVALID_SOCKET)) ::closesocket(static_cast<SOCKET>(listener_));
}

Server& Server::Get(const std::string&, Handler handler) {
  handler_ = std::move(handler);
  return *this;
}
Server& Server::Post(const std::string& pattern, Handler handler) { return Get(pattern, std::move(handler)); }
Server& Server::Put(const std::string& pattern, Handler handler) { return Get(pattern, std::move(handler)); }
Server& Server::Delete(const std::string& pattern, Handler handler) {
  return Get(pattern, std::move(handler));
}
Server& Server::Options(const std::string& pattern, Handler handler) {
  return Get(pattern, std::move(handler));
}
Server& Server::Patch(const std::string& pattern, Handler handler) {
  return Get(pattern, std::move(handler));
}

int Server::bind_to_any_port(const std::string& host) {
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    ::closesocket(listener);
    return -1;
  }
  int length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::closesocket(listener);
    return -1;
  }
  listener_ = listener;
  return ntohs(address.sin_port);
}

bool Server::listen_after_bind() {
  running_ = true;
  while (!stopping_) {
    WSAPOLLFD ready{static_cast<SOCKET>(listener_), POLLRDNORM, 0};
    // A short wait, so that stop() is seen soon without a wake-up socket.
    if (::WSAPoll(&ready, 1, 20) <= 0) continue;
    const SOCKET connection = ::accept(static_cast<SOCKET>(listener_), nullptr, nullptr);
    if (connection == INVALID_SOCKET) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::closesocket(connection);
      break;
    }
    open_.push_back(connection);
    connections_.emplace_back([this, connection] { serve(connection); });
  }
  running_ = false;
  return true;
}

void Server::stop() {
  stopping_ = true;
  std::lock_guard lock(mutex_);
  // Wakes every connection that still waits for its peer.
  for (const auto connection : open_) ::shutdown(static_cast<SOCKET>(connection), SD_BOTH);
}

void Server::serve(std::uintptr_t connection_value) {
  const SOCKET connection = static_cast<SOCKET>(connection_value);
  std::string head;
  char buffer[8192];
  bool complete = false;
  while (!stopping_ && head.size() <= kMaxHead) {
    const int got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
    if (const std::size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
      head.resize(end + 2);
      complete = true;
      break;
    }
  }
  Request request;
  if (complete && parse_head(head, request)) {
    Response response;
    if (handler_) handler_(request, response);
    std::string out =
        request.version + " " + std::to_string(response.status) + " " + reason_of(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += "Connection: close\r\n";
    if (response.chunked_provider) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      bool open = send_all(connection, out);
      std::size_t offset = 0;
      bool finished = false;
      DataSink sink;
      sink.write = [&](const char* data, std::size_t size) {
        char length[32];
        std::snprintf(length, sizeof length, "%zx\r\n", size);
        open = open && send_all(connection, length, std::strlen(length)) &&
               send_all(connection, data, size) && send_all(connection, "\r\n", 2);
        offset += size;
        return open;
      };
      sink.done = [&] {
        finished = true;
        open = open && send_all(connection, "0\r\n\r\n");
      };
      while (open && !finished && !stopping_) {
        if (!response.chunked_provider(offset, sink)) break;
      }
    } else {
      if (request.method != "HEAD" || response.headers.count("Content-Length") == 0) {
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
      }
      out += "\r\n";
      if (request.method != "HEAD") out += response.body;
      send_all(connection, out);
    }
  } else if (!head.empty()) {
    send_all(connection, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  }
  ::shutdown(connection, SD_SEND);
  // Lets the peer read everything before the socket goes.
  while (::recv(connection, buffer, sizeof buffer, 0) > 0 && !stopping_) {
  }
  std::lock_guard lock(mutex_);
  open_.erase(std::remove(open_.begin(), open_.end(), connection_value), open_.end());
  ::closesocket(connection);
}

}  // namespace httplib
