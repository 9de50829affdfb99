// The proxy variables of the process, set and put back by tests. The
// client reads them as the system holds them: on Windows through the Win32
// environment, where names have no case.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
// Before windows.h, which would bring the older winsock.h instead.
#include <winsock2.h>
// after winsock2.h
#include <windows.h>
#endif

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace updater::test {

// The value of an environment variable, as the client reads it.
inline std::optional<std::string> environment_variable(const char* name) {
#ifdef _WIN32
  char value[4096];
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  if (length == 0 || length >= sizeof value) return std::nullopt;
  return std::string(value, length);
#else
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

inline void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

inline constexpr const char* proxy_variables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// No test goes through a proxy of the machine that runs it: the tests that
// want one set it themselves.
class NoProxyVariables : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : proxy_variables) set_environment_variable(name, std::nullopt);
  }
};

// Sets the proxy variables for one test and puts the previous values back.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& http_proxy) : ProxyEnvironment({{"http_proxy", http_proxy}}) {}
  // Sets each name to its value; the other proxy variables are unset.
  explicit ProxyEnvironment(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const char* name : proxy_variables) saved_.emplace_back(name, environment_variable(name));
    // On Windows both spellings of a name are one variable: all are
    // cleared before any is set, and put back only once all are clear.
    for (const char* name : proxy_variables) set_environment_variable(name, std::nullopt);
    for (const auto& [name, value] : values) set_environment_variable(name, value);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) set_environment_variable(name, std::nullopt);
    for (const auto& [name, value] : saved_) {
      if (value) set_environment_variable(name, value);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace updater::test
