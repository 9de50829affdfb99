// An HTTP or HTTPS server on 127.0.0.1 for tests, on a free port, answering
// from a thread of its own until it is destroyed. Routes match the path of
// the request target exactly as sent (still percent-encoded, without the
// query); a path without a route is answered with 404. The Windows build
// has no TLS server of its own: its TLS tests reach the servers of a
// fixture that the build machine runs (tests/support/tls_fixture.py).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "tests/support/mini_http_server.hpp"
#else
#include <httplib.h>
#endif

namespace updater::test {

#ifdef _WIN32
using HttpRequest = MiniRequest;
using HttpResponse = MiniResponse;
using HttpDataSink = MiniDataSink;
using HttpServerImpl = MiniHttpServer;
#else
using HttpRequest = httplib::Request;
using HttpResponse = httplib::Response;
using HttpDataSink = httplib::DataSink;
using HttpServerImpl = httplib::Server;
#endif

// One request as the server received it.
struct ReceivedRequest {
  std::string method;
  std::string target;   // as sent: "/a%20b.txt?x=1"
  std::string version;  // "HTTP/1.1"
  // Every header line. The server's parser keeps no arrival order, so these
  // come sorted by name; RawServer::received() has the bytes as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header called `name` (any case), or "" without one.
  std::string header(const std::string& name) const;
  // How many headers are called `name` (any case).
  std::size_t count(const std::string& name) const;
};

enum class Transport { Plain, Tls };

class TestServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

  // A TLS server presents a certificate for `names` (subjectAltName entries
  // such as "DNS:localhost" or "IP:127.0.0.1"), issued by the test
  // certificate authority of ca_file(). Not in the Windows build.
  explicit TestServer(Transport transport = Transport::Plain,
                      std::vector<std::string> names = {"DNS:localhost", "IP:127.0.0.1"});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT/", or for TLS "https://localhost:PORT/".
  std::string url() const;

  // Answers GET `path` with `body` and `status`.
  void serve(const std::string& path, std::string body, int status = 200);
  // Answers GET `path` with `status` and the Location header `location`.
  void redirect(const std::string& path, std::string location, int status = 302);
  // Answers GET `path` with whatever `handler` makes of the response.
  void handle(const std::string& path, Handler handler);

  // Every request received so far, in order of arrival.
  std::vector<ReceivedRequest> requests() const;

  // The PEM file of the test certificate authority, made once per test
  // program, for HttpClientOptions::extra_ca_file.
  static std::string ca_file();

 private:
  void answer(const HttpRequest& request, HttpResponse& response);

  std::unique_ptr<HttpServerImpl> server_;
  Transport transport_;
  int port_ = 0;
  std::thread thread_;  // runs the cpp-httplib server
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Handler>> routes_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace updater::test
