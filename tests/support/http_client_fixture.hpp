// What the HTTP client's tests share: the time-outs they allow, the test
// authority each build trusts, and on Windows the TLS servers of the CTest
// fixture. Included by one file of each test program; its functions are
// inline so that a program that leaves one unused still builds.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <openssl/ssl.h>
#endif

#include "engine/http.hpp"
#include "engine/http_proxy.hpp"
#include "engine/http_transport.hpp"
#include "platform/utf8.hpp"
#include "tests/support/files.hpp"
#include "tests/support/proxy_environment.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/throws.hpp"
#include "tests/support/wine.hpp"

namespace updater {
namespace {

using test::HttpDataSink;
using test::HttpRequest;
using test::HttpResponse;
using test::RawScript;
using test::RawServer;
using test::TestServer;
using test::Transport;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using namespace std::chrono_literals;

// Long enough never to fire on a working server, also under sanitizers.
constexpr auto patient_timeout = 10'000ms;
// Short enough that a stalled server costs a fraction of a second.
constexpr auto short_timeout = 200ms;

#ifdef _WIN32
// The Windows build trusts the certificate store alone; the test authority
// of the TLS fixture is put there before the tests run.
inline HttpClientOptions trusting_test_ca() { return {}; }
constexpr const char* user_agent_start = "WinHTTP";
#else
inline HttpClientOptions trusting_test_ca() {
  HttpClientOptions options;
  options.extra_ca_file = TestServer::ca_file();
  return options;
}
constexpr const char* user_agent_start = "libcurl/";
#endif

const auto* const no_proxy_variables = ::testing::AddGlobalTestEnvironment(new test::NoProxyVariables);

#ifdef _WIN32
// The TLS servers that the build machine runs for this build, as a CTest
// fixture (tests/support/tls_fixture.py), and whose authority the fixture
// has put into the certificate store.
struct TlsFixture {
  int trusted = 0;     // a certificate for localhost from the trusted authority
  int other_name = 0;  // one for elsewhere.invalid from the same
  int unknown_ca = 0;  // one for localhost from an authority nobody trusts
  int counted = 0;     // the same, for the test that counts its handshakes
};

// A file of the fixture; one that it has not written yet reads as empty.
inline std::string read_fixture_file(const char* name) {
  return test::read_file_if_any(platform::path_from_utf8(std::string(UPDATER_TLS_FIXTURE_DIR) + "/" + name))
      .value_or("");
}

inline const TlsFixture& tls_fixture() {
  static const TlsFixture fixture = [] {
    TlsFixture ports;
    std::istringstream lines(read_fixture_file("ports.txt"));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      const int port = std::atoi(line.c_str() + equals + 1);
      const std::string name = line.substr(0, equals);
      if (name == "trusted") ports.trusted = port;
      if (name == "other_name") ports.other_name = port;
      if (name == "unknown_ca") ports.unknown_ca = port;
      if (name == "counted") ports.counted = port;
    }
    return ports;
  }();
  EXPECT_NE(fixture.trusted, 0) << "the TLS fixture is not running";
  return fixture;
}

inline std::string tls_url(int port, const std::string& target) {
  return "https://localhost:" + std::to_string(port) + "/" + target;
}

// The request targets that the fixture's servers received, one a line.
inline std::string tls_fixture_log() { return read_fixture_file("requests.log"); }

// A query that no other request of any test program carries.
inline std::string unique_marker() {
  static int count = 0;
  return "marker=" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()) + "-" +
         std::to_string(++count);
}
#endif

}  // namespace
}  // namespace updater
