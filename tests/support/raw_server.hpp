// A bare TCP server on 127.0.0.1 for the misbehaviour that a proper HTTP
// server cannot show: a body cut short, a stall before or during a response,
// an endless body. Every connection gets the same script. The destructor
// ends every connection at once, also a stalled one.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/sockets.hpp"

namespace updater::test {

// What the server does with each connection it accepts.
struct RawScript {
  enum class Then {
    Close,    // close the connection after `response`
    Stall,    // keep the connection open and silent until the server ends
    Endless,  // send `endless_piece` over and over until the peer goes away
  };
  // Read the request head (up to the empty line) before answering. Off, the
  // server answers, or stalls, without waiting for it.
  bool read_request = true;
  std::string response{};  // the bytes sent first, exactly as given
  Then then = Then::Close;
  std::string endless_piece = std::string(16 * 1024, 'x');
};

class RawServer {
 public:
  explicit RawServer(RawScript script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const noexcept { return listener_.port(); }
  // "http://127.0.0.1:PORT/"
  std::string url() const;
  // The request heads received so far, byte for byte, one per connection.
  std::vector<std::string> received() const;
  // The number of body bytes sent by Then::Endless on all connections so far.
  std::size_t endless_bytes_sent() const noexcept { return endless_sent_; }

 private:
  void serve(Socket connection);

  RawScript script_;
  std::atomic<std::size_t> endless_sent_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  LoopbackListener listener_{16};  // last: its threads end before the rest goes
};

}  // namespace updater::test
