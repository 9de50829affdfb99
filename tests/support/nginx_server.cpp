#include "tests/support/nginx_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/sockets.hpp"

namespace updater::test {

namespace fs = std::filesystem;

namespace {

int free_port() {
  const int port = free_loopback_port();
  if (port == 0) throw std::runtime_error("cannot find a free port");
  return port;
}

bool accepts_connections(int port) {
  const Socket s = connect_to_loopback(port);
  if (s == no_socket) return false;
  close_socket(s);
  return true;
}

// A log that nginx has not written yet reads as empty.
std::string read_log(const fs::path& path) { return read_file_if_any(path).value_or(""); }

}  // namespace

std::string NginxServer::configuration(const fs::path& root, const fs::path& prefix, int port,
                                       const std::string& locations) {
  const std::string p = prefix.native();
  // Running as root, nginx hands its worker to "nobody"; the files of a
  // temporary folder are readable by everyone, so that changes nothing.
  return "daemon off;\n"
         "worker_processes 1;\n"
         "pid " +
         p +
         "/nginx.pid;\n"
         "error_log " +
         p +
         "/error.log warn;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  log_format request '$request $status';\n"
         "  access_log " +
         p +
         "/access.log request;\n"
         "  client_body_temp_path " +
         p +
         "/tmp/body;\n"
         "  proxy_temp_path " +
         p +
         "/tmp/proxy;\n"
         "  fastcgi_temp_path " +
         p +
         "/tmp/fastcgi;\n"
         "  uwsgi_temp_path " +
         p +
         "/tmp/uwsgi;\n"
         "  scgi_temp_path " +
         p +
         "/tmp/scgi;\n"
         "  types { application/json json; }\n"
         "  default_type application/octet-stream;\n"
         "  gzip off;\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(port) +
         ";\n"
         "    root " +
         root.native() +
         ";\n"
         "    " +
         locations +
         "\n"
         "  }\n"
         "}\n";
}

NginxServer::NginxServer(const fs::path& root, std::string locations) : locations_(std::move(locations)) {
  fs::create_directories(prefix_.path() / "tmp");
  fs::create_directories(prefix_.path() / "logs");
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start(root)) return;
  }
  throw std::runtime_error("nginx did not start: " + read_log(prefix_.path() / "error.log"));
}

NginxServer::NginxServer(const fs::path& root) : NginxServer(root, "location / { autoindex off; }") {}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string NginxServer::access_log() const { return read_log(prefix_.path() / "access.log"); }

bool NginxServer::start(const fs::path& root) {
  port_ = free_port();
  const fs::path conf = prefix_.path() / "nginx.conf";
  {
    std::ofstream out(conf);
    out << configuration(fs::absolute(root), prefix_.path(), port_, locations_);
  }
  const std::string prefix = prefix_.path().native() + "/";
  const std::string error_log = prefix_.path().native() + "/error.log";
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    // -e: the error log before the configuration is read, which would
    // otherwise be the system's own log file.
    ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), "-e", error_log.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = child;
  // Waits until nginx listens or has ended; an nginx that cannot bind its
  // port ends at once.
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (accepts_connections(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop();
  return false;
}

void NginxServer::stop() noexcept {
  if (pid_ <= 0) return;
  // SIGTERM is nginx's fast shutdown: the master stops its worker and ends.
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace updater::test
