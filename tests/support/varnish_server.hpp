// A real Varnish cache on 127.0.0.1 in front of one backend, started as an
// ordinary process for one test: its own working folder, a free port, the
// given VCL; stopped and waited for when destroyed.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/temp_dir.hpp"

namespace updater::test {

class VarnishServer {
 public:
  // `vcl` is the whole VCL text; "BACKEND_PORT" in it is replaced by
  // `backend_port`. Throws std::runtime_error when Varnish cannot start.
  VarnishServer(int backend_port, const std::string& vcl);
  ~VarnishServer();
  VarnishServer(const VarnishServer&) = delete;
  VarnishServer& operator=(const VarnishServer&) = delete;

  int port() const noexcept { return port_; }

  // Sends "PURGE `path`" and gives the response's status code.
  int purge(const std::string& path) const;

 private:
  bool start(const std::string& vcl_file);
  void stop() noexcept;

  TempDir work_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace updater::test
