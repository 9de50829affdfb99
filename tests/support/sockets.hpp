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

namespace updater::test {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kNoSignal = 0;
constexpr int kShutWrite = SD_SEND;
using PollFd = WSAPOLLFD;
inline int poll_sockets(PollFd* fds, unsigned count, int timeout_ms) { return WSAPoll(fds, count, timeout_ms); }
inline void close_socket(Socket s) { ::closesocket(s); }
inline bool interrupted() { return false; }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutWrite = SHUT_WR;
using PollFd = pollfd;
inline int poll_sockets(PollFd* fds, unsigned count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }
inline void close_socket(Socket s) { ::close(s); }
inline bool interrupted() { return errno == EINTR; }
#endif

// Starts Winsock once per process; nothing elsewhere.
void start_sockets();

// A TCP socket listening on 127.0.0.1 at a free port; kNoSocket on failure.
Socket listen_on_loopback(int backlog, int& port);

// Two connected stream sockets: what is sent on one arrives on the other.
bool socket_pair(Socket pair[2]);

// Sends all of `size` bytes; false when the peer has gone.
bool send_all(Socket s, const char* data, std::size_t size);

}  // namespace updater::test
