#include "tests/support/raw_server.hpp"

#include <stdexcept>

namespace updater::test {

RawServer::RawServer(RawScript script) : script_(std::move(script)) {
  if (!socket_pair(wake_)) throw std::runtime_error("raw server: socket pair");
  listener_ = listen_on_loopback(16, port_);
  if (listener_ == kNoSocket) {
    close_socket(wake_[0]);
    close_socket(wake_[1]);
    throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  const char stop = 1;
  send_all(wake_[1], &stop, 1);
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  close_socket(listener_);
  close_socket(wake_[0]);
  close_socket(wake_[1]);
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> RawServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool RawServer::wait(Socket fd, short events) {
  PollFd fds[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    const int ready = poll_sockets(fds, 2, -1);
    if (ready < 0 && interrupted()) continue;
    if (ready < 0 || (fds[1].revents & POLLIN)) return false;
    if (fds[0].revents != 0) return true;
  }
}

void RawServer::accept_loop() {
  while (wait(listener_, POLLIN)) {
    const Socket connection = ::accept(listener_, nullptr, nullptr);
    if (connection == kNoSocket) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, connection] {
      serve(connection);
      close_socket(connection);
    });
  }
}

void RawServer::serve(Socket connection) {
  if (script_.read_request) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!wait(connection, POLLIN)) return;
      const auto got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(head));
  }
  const auto send_bytes = [&](const std::string& bytes, bool count) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      if (!wait(connection, POLLOUT)) return false;
      const auto done =
          ::send(connection, bytes.data() + sent, static_cast<int>(bytes.size() - sent), kNoSignal);
      if (done < 0 && interrupted()) continue;
      if (done <= 0) return false;
      sent += static_cast<std::size_t>(done);
      if (count) endless_sent_ += static_cast<std::size_t>(done);
    }
    return true;
  };
  if (!send_bytes(script_.response, false)) return;
  switch (script_.then) {
    case RawScript::Then::Close:
      // Half-close first, so that the peer reads everything before the end.
      ::shutdown(connection, kShutWrite);
      return;
    case RawScript::Then::Stall: {
      // Silent until the server ends; reading what the peer sends keeps a
      // closed peer from spinning the poll.
      char sink[1024];
      while (wait(connection, POLLIN)) {
        if (::recv(connection, sink, sizeof sink, 0) <= 0) {
          // The peer has gone; hold the socket until the end all the same.
          PollFd wake{wake_[0], POLLIN, 0};
          while (poll_sockets(&wake, 1, -1) < 0 && interrupted()) {
          }
          return;
        }
      }
      return;
    }
    case RawScript::Then::Endless:
      while (send_bytes(script_.endless_piece, true)) {
      }
      return;
  }
}

}  // namespace updater::test
