#include "tests/support/varnish_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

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

}  // namespace

VarnishServer::VarnishServer(int backend_port, const std::string& vcl) {
  std::string text = vcl;
  for (auto at = text.find("BACKEND_PORT"); at != std::string::npos; at = text.find("BACKEND_PORT")) {
    text.replace(at, 12, std::to_string(backend_port));
  }
  const fs::path vcl_file = work_.path() / "site.vcl";
  std::ofstream(vcl_file) << text;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start(vcl_file.native())) return;
  }
  throw std::runtime_error("varnishd did not start: " +
                           read_file_if_any(work_.path() / "varnishd.log").value_or(""));
}

VarnishServer::~VarnishServer() { stop(); }

bool VarnishServer::start(const std::string& vcl_file) {
  port_ = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port_);
  const std::string name = (work_.path() / "instance").native();
  const std::string log = (work_.path() / "varnishd.log").native();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // -F: in the foreground, so that it is this child; -j none: no jail,
    // also when run by root; -T none: no management port.
    ::execl("/usr/sbin/varnishd", "varnishd", "-F", "-j", "none", "-a", listen.c_str(), "-f",
            vcl_file.c_str(), "-n", name.c_str(), "-s", "malloc,32m", "-T", "none",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = child;
  // The VCL is compiled before the child listens: a second or two.
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (const int fd = connect_to_loopback(port_); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop();
  return false;
}

int VarnishServer::purge(const std::string& path) const {
  const int fd = connect_to_loopback(port_);
  if (fd < 0) return -1;
  const std::string request = "PURGE " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string answer;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // "HTTP/1.1 200 Purged"
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return -1;
  return std::stoi(answer.substr(9, 3));
}

void VarnishServer::stop() noexcept {
  if (pid_ <= 0) return;
  // The manager stops its cache child and ends.
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace updater::test
