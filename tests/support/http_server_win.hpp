// The part of cpp-httplib's server interface that the tests use, on Winsock,
// for the Windows build: Debian ships cpp-httplib for Linux as a compiled
// library, with no source that mingw-w64 could build. Plain HTTP/1.1 only:
// every response closes its connection, which is all that the updater's
// client asks for. Tests written against cpp-httplib compile unchanged.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {

struct Request {
  std::string method;
  std::string target;   // as sent, query included
  std::string path;     // the target without its query
  std::string version;  // "HTTP/1.1"
  std::multimap<std::string, std::string> headers;
};

// Hands a chunked body to the connection, piece by piece.
class DataSink {
 public:
  std::function<bool(const char* data, std::size_t size)> write;
  std::function<void()> done;
};

struct Response {
  int status = 200;
  std::multimap<std::string, std::string> headers;
  std::string body;
  // Set by set_chunked_content_provider: called with the offset reached
  // until it calls done() or returns false.
  std::function<bool(std::size_t offset, DataSink& sink)> chunked_provider;

  void set_header(const std::string& name, const std::string& value) { headers.emplace(name, value); }
  void set_content(const std::string& content, const std::string& type) {
    body = content;
    headers.erase("Content-Type");
    headers.emplace("Content-Type", type);
  }
  void set_chunked_content_provider(const std::string& type,
                                    std::function<bool(std::size_t offset, DataSink& sink)> provider) {
    headers.erase("Content-Type");
    headers.emplace("Content-Type", type);
    chunked_provider = std::move(provider);
  }
};

class Server {
 public:
  using Handler = std::function<void(const Request&, Response&)>;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool is_valid() const { return true; }
  // Every method is answered by the handler given last; the pattern is
  // taken as ".*", the only one the tests use.
  Server& Get(const std::string& pattern, Handler handler);
  Server& Post(const std::string& pattern, Handler handler);
  Server& Put(const std::string& pattern, Handler handler);
  Server& Delete(const std::string& pattern, Handler handler);
  Server& Options(const std::string& pattern, Handler handler);
  Server& Patch(const std::string& pattern, Handler handler);

  // A free port on `host` (a numeric IPv4 address), or -1.
  int bind_to_any_port(const std::string& host);
  // Accepts and answers connections until stop().
  bool listen_after_bind();
  bool is_running() const { return running_; }
  // Ends the loop and every open connection.
  void stop();

 private:
  void serve(std::uintptr_t connection);

  Handler handler_;
  std::uintptr_t listener_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<std::uintptr_t> open_;
};

}  // namespace httplib
