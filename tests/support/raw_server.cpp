#include "tests/support/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace updater::test {

RawServer::RawServer(RawScript script) : script_(std::move(script)) {
  if (::pipe(wake_) != 0) throw std::runtime_error("raw server: pipe");
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("raw server: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  const char stop = 1;
  [[maybe_unused]] const auto written = ::write(wake_[1], &stop, 1);
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> RawServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool RawServer::wait(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN)) return false;
    if (fds[0].revents != 0) return true;
  }
}

void RawServer::accept_loop() {
  while (wait(listener_, POLLIN)) {
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, connection] {
      serve(connection);
      ::close(connection);
    });
  }
}

void RawServer::serve(int connection) {
  if (script_.read_request) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!wait(connection, POLLIN)) return;
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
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
      const ssize_t done = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (done < 0 && errno == EINTR) continue;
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
      ::shutdown(connection, SHUT_WR);
      return;
    case RawScript::Then::Stall: {
      // Silent until the server ends; reading what the peer sends keeps a
      // closed peer from spinning the poll.
      char sink[1024];
      while (wait(connection, POLLIN)) {
        if (::recv(connection, sink, sizeof sink, 0) <= 0) {
          // The peer has gone; hold the socket until the end all the same.
          pollfd wake{wake_[0], POLLIN, 0};
          while (::poll(&wake, 1, -1) < 0 && errno == EINTR) {
          }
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
