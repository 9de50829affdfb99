#include "tests/support/sockets.hpp"

#include <mutex>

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
  if (listener == kNoSocket) return kNoSocket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close_socket(listener);
    return kNoSocket;
  }
  port = ntohs(address.sin_port);
  return listener;
}

bool socket_pair(Socket pair[2]) {
  start_sockets();
#ifdef _WIN32
  int port = 0;
  const Socket listener = listen_on_loopback(1, port);
  if (listener == kNoSocket) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  pair[0] = ::socket(AF_INET, SOCK_STREAM, 0);
  const bool connected =
      pair[0] != kNoSocket && ::connect(pair[0], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  pair[1] = connected ? ::accept(listener, nullptr, nullptr) : kNoSocket;
  close_socket(listener);
  if (pair[1] == kNoSocket) {
    if (pair[0] != kNoSocket) close_socket(pair[0]);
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
    const auto done = ::send(s, data + sent, static_cast<int>(size - sent), kNoSignal);
    if (done < 0 && interrupted()) continue;
    if (done <= 0) return false;
    sent += static_cast<std::size_t>(done);
  }
  return true;
}

}  // namespace updater::test
