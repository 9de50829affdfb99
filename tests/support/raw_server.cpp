#include "tests/support/raw_server.hpp"

namespace updater::test {

RawServer::RawServer(RawScript script) : script_(std::move(script)) {
  listener_.start([this](Socket connection) { serve(connection); });
}

RawServer::~RawServer() { listener_.stop(); }

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

std::vector<std::string> RawServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void RawServer::serve(Socket connection) {
  if (script_.read_request) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!listener_.wait(connection, POLLIN)) return;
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
      if (!listener_.wait(connection, POLLOUT)) return false;
      const auto done =
          ::send(connection, bytes.data() + sent, static_cast<int>(bytes.size() - sent), no_signal);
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
      ::shutdown(connection, shut_write);
      return;
    case RawScript::Then::Stall: {
      // Silent until the server ends; reading what the peer sends keeps a
      // closed peer from spinning the poll.
      char sink[1024];
      while (listener_.wait(connection, POLLIN)) {
        if (::recv(connection, sink, sizeof sink, 0) <= 0) {
          // The peer has gone; hold the socket until the end all the same.
          listener_.wait_for_stop();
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
