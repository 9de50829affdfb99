// A real nginx on 127.0.0.1, started as an ordinary process for one test:
// its own prefix, configuration, pid file, logs and temporary folders in a
// folder of its own, a free port, stopped and waited for when destroyed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace updater::test {

class NginxServer {
 public:
  // Serves the files below `root` as they lie, with no content coding.
  // Throws std::runtime_error when nginx cannot be started.
  explicit NginxServer(const std::filesystem::path& root);
  // The same with `locations`, the server block's location directives, in
  // place of the plain "location / { autoindex off; }".
  NginxServer(const std::filesystem::path& root, std::string locations);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT/"
  std::string url() const;
  // What nginx logged about the requests so far, one line per request:
  // "GET /path HTTP/1.1 200".
  std::string access_log() const;

  // The nginx.conf text for `root` on `port` with everything under `prefix`.
  static std::string configuration(const std::filesystem::path& root, const std::filesystem::path& prefix,
                                   int port, const std::string& locations = "location / { autoindex off; }");

 private:
  bool start(const std::filesystem::path& root);
  void stop() noexcept;

  TempDir prefix_;
  std::string locations_ = "location / { autoindex off; }";
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace updater::test
