#include "tests/support/sockets.hpp"

#include <cstdint>
#include <stdexcept>

namespace updater::test {

void start_sockets() {
#ifdef _WIN32
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
#endif
}

Socket listen_on_loopback(int backlog, int& port) {
  start_sockets();
  const Socket listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener == no_socket) return no_socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close_socket(listener);
    return no_socket;
  }
  port = ntohs(address.sin_port);
  return listener;
}

int free_loopback_port() {
  int port = 0;
  const Socket listener = listen_on_loopback(1, port);
  if (listener == no_socket) return 0;
  close_socket(listener);
  return port;
}

Socket connect_to_loopback(int port) {
  start_sockets();
  const Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == no_socket) return no_socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close_socket(s);
    return no_socket;
  }
  return s;
}

bool socket_pair(Socket pair[2]) {
  start_sockets();
#ifdef _WIN32
  int port = 0;
  const Socket listener = listen_on_loopback(1, port);
  if (listener == no_socket) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  pair[0] = ::socket(AF_INET, SOCK_STREAM, 0);
  const bool connected =
      pair[0] != no_socket && ::connect(pair[0], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  pair[1] = connected ? ::accept(listener, nullptr, nullptr) : no_socket;
  close_socket(listener);
  if (pair[1] == no_socket) {
    if (pair[0] != no_socket) close_socket(pair[0]);
    return false;
  }
  return true;
#else
  return ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0;
#endif
}

bool send_all(Socket s, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const auto done = ::send(s, data + sent, static_cast<int>(size - sent), no_signal);
    if (done < 0 && interrupted()) continue;
    if (done <= 0) return false;
    sent += static_cast<std::size_t>(done);
  }
  return true;
}

LoopbackListener::LoopbackListener(int backlog) {
  if (!socket_pair(wake_)) throw std::runtime_error("test server: socket pair");
  listener_ = listen_on_loopback(backlog, port_);
  if (listener_ == no_socket) {
    close_socket(wake_[0]);
    close_socket(wake_[1]);
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
}

LoopbackListener::~LoopbackListener() {
  stop();
  close_socket(listener_);
  close_socket(wake_[0]);
  close_socket(wake_[1]);
}

void LoopbackListener::start(std::function<void(Socket)> serve) {
  serve_ = std::move(serve);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void LoopbackListener::stop() {
  if (stopped_) return;
  stopped_ = true;
  const char stop = 1;
  send_all(wake_[1], &stop, 1);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& connection : connections_) connection.join();
}

bool LoopbackListener::wait(Socket fd, short events) {
  PollFd fds[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    const int ready = poll_sockets(fds, 2, -1);
    if (ready < 0 && interrupted()) continue;
    if (ready < 0 || (fds[1].revents & POLLIN)) return false;
    if (fds[0].revents != 0) return true;
  }
}

void LoopbackListener::wait_for_stop() {
  PollFd wake{wake_[0], POLLIN, 0};
  while (poll_sockets(&wake, 1, -1) < 0 && interrupted()) {
  }
}

void LoopbackListener::accept_loop() {
  while (wait(listener_, POLLIN)) {
    const Socket connection = ::accept(listener_, nullptr, nullptr);
    if (connection == no_socket) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, connection] {
      serve_(connection);
      close_socket(connection);
    });
  }
}

}  // namespace updater::test
