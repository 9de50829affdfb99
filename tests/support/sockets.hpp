// The few socket calls that the test servers make, on Winsock and on BSD
// sockets alike.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace updater::test {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket no_socket = INVALID_SOCKET;
constexpr int no_signal = 0;
constexpr int shut_write = SD_SEND;
using PollFd = WSAPOLLFD;
inline int poll_sockets(PollFd* fds, unsigned count, int timeout_ms) {
  return WSAPoll(fds, count, timeout_ms);
}
inline void close_socket(Socket s) { ::closesocket(s); }
inline bool interrupted() { return false; }
#else
using Socket = int;
constexpr Socket no_socket = -1;
constexpr int no_signal = MSG_NOSIGNAL;
constexpr int shut_write = SHUT_WR;
using PollFd = pollfd;
inline int poll_sockets(PollFd* fds, unsigned count, int timeout_ms) {
  return ::poll(fds, count, timeout_ms);
}
inline void close_socket(Socket s) { ::close(s); }
inline bool interrupted() { return errno == EINTR; }
#endif

// Starts Winsock once per process; nothing elsewhere.
void start_sockets();

// A TCP socket listening on 127.0.0.1 at a free port; no_socket on failure.
Socket listen_on_loopback(int backlog, int& port);

// A port on 127.0.0.1 that nothing listens on right now, for a server
// that another process starts; 0 when none can be had. Another process may
// take it first, so such a server is started again on a fresh one.
int free_loopback_port();

// A TCP socket connected to 127.0.0.1 at `port`; no_socket when nothing
// accepts there.
Socket connect_to_loopback(int port);

// Two connected stream sockets: what is sent on one arrives on the other.
bool socket_pair(Socket pair[2]);

// Sends all of `size` bytes; false when the peer has gone.
bool send_all(Socket s, const char* data, std::size_t size);

// A listener on 127.0.0.1 at a free port that gives each connection a
// thread of its own. wait() blocks a connection's thread until its socket is
// ready or the listener stops; stop(), which the destructor calls, wakes
// every wait and joins every thread.
class LoopbackListener {
 public:
  // Throws std::runtime_error when it cannot listen.
  explicit LoopbackListener(int backlog);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const noexcept { return port_; }
  // Accepts connections from now on; `serve` runs on each one's thread,
  // which closes the connection afterwards.
  void start(std::function<void(Socket)> serve);
  // Waits until `fd` is ready for `events`; false once the listener stops.
  bool wait(Socket fd, short events);
  // Waits until the listener stops.
  void wait_for_stop();
  void stop();

 private:
  void accept_loop();

  Socket listener_ = no_socket;
  Socket wake_[2] = {no_socket, no_socket};  // written to once, by stop()
  int port_ = 0;
  std::function<void(Socket)> serve_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  bool stopped_ = false;
};

}  // namespace updater::test
