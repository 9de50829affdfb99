// A small HTTP/1.1 server for the test server where cpp-httplib cannot be
// built (the Windows build has only its declarations): one thread per
// connection, one request per connection, then the connection is closed.
// Its request and response types carry the members that the tests use,
// under the names that cpp-httplib gives them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/sockets.hpp"

namespace updater::test {

struct MiniRequest {
  std::string method;
  std::string target;   // as sent
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
};

// Hands the pieces of a chunked body to the connection.
class MiniDataSink {
 public:
  explicit MiniDataSink(Socket connection) : connection_(connection) {}
  bool write(const char* data, std::size_t size);
  void done();
  std::size_t written() const noexcept { return written_; }
  bool finished() const noexcept { return finished_ || failed_; }

 private:
  Socket connection_;
  std::size_t written_ = 0;
  bool finished_ = false;
  bool failed_ = false;
};

struct MiniResponse {
  using Provider = std::function<bool(std::size_t offset, MiniDataSink& sink)>;

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Provider provider;  // a chunked body, made piece by piece

  void set_header(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }
  void set_content(std::string content, const std::string& type);
  void set_chunked_content_provider(const std::string& type, Provider make);
};

class MiniHttpServer {
 public:
  using Handler = std::function<void(const MiniRequest&, MiniResponse&)>;

  explicit MiniHttpServer(Handler handler);
  ~MiniHttpServer();
  MiniHttpServer(const MiniHttpServer&) = delete;
  MiniHttpServer& operator=(const MiniHttpServer&) = delete;

  int port() const noexcept { return listener_.port(); }

 private:
  void serve(Socket connection);

  Handler handler_;
  LoopbackListener listener_{64};  // last: its threads end before the handler goes
};

}  // namespace updater::test
