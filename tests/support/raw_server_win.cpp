// The raw test server on Winsock. WSAPoll takes only sockets, so the wake-up
// that the POSIX version sends through a pipe goes through a connected pair
// of loopback sockets here.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <stdexcept>

#include "tests/support/raw_server.hpp"

namespace updater::test {

namespace {

struct WinsockStart {
  WinsockStart() {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("raw server: WSAStartup");
  }
  ~WinsockStart() { ::WSACleanup(); }
};

void start_winsock() { static const WinsockStart started; }

// A listening socket on 127.0.0.1 and a free port; INVALID_SOCKET on failure.
SOCKET listen_on_loopback(int backlog, int& port) {
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return INVALID_SOCKET;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::closesocket(listener);
    return INVALID_SOCKET;
  }
  port = ntohs(address.sin_port);
  return listener;
}

// Two connected sockets: what is sent on `pair[1]` arrives at `pair[0]`.
bool socket_pair(SOCKET (&pair)[2]) {
  int port = 0;
  const SOCKET listener = listen_on_loopback(1, port);
  if (listener == INVALID_SOCKET) return false;
  pair[1] = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  const bool connected = pair[1] != INVALID_SOCKET &&
                         ::connect(pair[1], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  pair[0] = connected ? ::accept(listener, nullptr, nullptr) : INVALID_SOCKET;
  ::closesocket(listener);
  if (pair[0] == INVALID_SOCKET) {
    if (pair[1] != INVALID_SOCKET) ::closesocket(pair[1]);
    return false;
  }
  return true;
}

}  // namespace

RawServer::RawServer(RawScript script) : script_(std::move(script)) {
  start_winsock();
  SOCKET wake[2] = {INVALID_SOCKET, INVALID_SOCKET};
  if (!socket_pair(wake)) throw std::runtime_error("raw server: wake-up sockets");
  wake_[0] = wake[0];
  wake_[1] = wake[1];
  const SOCKET listener = listen_on_loopback(16, port_);
  if (listener == INVALID_SOCKET) {
    ::closesocket(wake[0]);
    ::closesocket(wake[1]);
    throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
  }
  listener_ = listener;
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  const char stop = 1;
  ::send(static_cast<SOCKET>(wake_[1]), &stop, 1, 0);
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  ::closesocket(static_cast<SOCKET>(listener_));
  ::closesocket(static_cast<SOCKET>(wake_[0]));
  ::closesocket(static_cast<SOCKET>(wake_[1]));
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> RawServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool RawServer::wait(Socket fd, short events) {
  WSAPOLLFD fds[2] = {{static_cast<SOCKET>(fd), events, 0}, {static_cast<SOCKET>(wake_[0]), POLLIN, 0}};
  const int ready = ::WSAPoll(fds, 2, -1);
  if (ready < 0 || (fds[1].revents & POLLIN)) return false;
  return fds[0].revents != 0;
}

void RawServer::accept_loop() {
  while (wait(listener_, POLLIN)) {
    const SOCKET connection = ::accept(static_cast<SOCKET>(listener_), nullptr, nullptr);
    if (connection == INVALID_SOCKET) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, connection] {
      serve(connection);
      ::closesocket(connection);
    });
  }
}

void RawServer::serve(Socket connection_value) {
  const SOCKET connection = static_cast<SOCKET>(connection_value);
  if (script_.read_request) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!wait(connection, POLLIN)) return;
      const int got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(head));
  }
  const auto send_all = [&](const std::string& bytes, bool count) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      if (!wait(connection, POLLOUT)) return false;
      const int piece = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
      const int done = ::send(connection, bytes.data() + sent, piece, 0);
      if (done <= 0) return false;
      sent += static_cast<std::size_t>(done);
      if (count) endless_sent_ += static_cast<std::size_t>(done);
    }
    return true;
  };
  if (!send_all(script_.response, false)) return;
  switch (script_.then) {
    case RawScript::Then::Close:
      // Half-close first, so that the peer reads everything before the end.
      ::shutdown(connection, SD_SEND);
      return;
    case RawScript::Then::Stall: {
      char sink[1024];
      while (wait(connection, POLLIN)) {
        if (::recv(connection, sink, sizeof sink, 0) <= 0) {
          // The peer has gone; hold the socket until the end all the same.
          WSAPOLLFD wake{static_cast<SOCKET>(wake_[0]), POLLIN, 0};
          ::WSAPoll(&wake, 1, -1);
          return;
        }
      }
      return;
    }
    case RawScript::Then::Endless:
      while (send_all(script_.endless_piece, true)) {
      }
      return;
  }
}

}  // namespace updater::test
