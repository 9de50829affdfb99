// The user's Internet settings as the Windows build's proxy source, where
// no proxy variable is set. The settings are the prefix's, shared by every
// program in it: these tests run alone (RUN_SERIAL).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/http.hpp"
#include "tests/support/proxy_environment.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wine.hpp"

namespace updater {
namespace {

using test::RawServer;
using test::TestServer;
using ::testing::StartsWith;

using namespace std::chrono_literals;

constexpr auto patient_timeout = 10'000ms;

const auto* const no_proxy_variables = ::testing::AddGlobalTestEnvironment(new test::NoProxyVariables);

// Sets the user's Internet settings for one test, as the connection
// settings blob that WinHTTP reads, and puts the previous ones back.
class InternetSettings {
 public:
  static constexpr DWORD direct_flag = 1;
  static constexpr DWORD proxy_flag = 2;
  static constexpr DWORD script_flag = 4;
  static constexpr DWORD detect_flag = 8;

  InternetSettings(DWORD flags, const std::string& proxy, const std::string& bypass,
                   const std::string& script = "") {
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key_name, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                              &key_, nullptr),
              ERROR_SUCCESS);
    DWORD size = 0;
    if (RegQueryValueExA(key_, value_name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size, '\0');
      RegQueryValueExA(key_, value_name, nullptr, nullptr, reinterpret_cast<BYTE*>(saved_->data()), &size);
    }
    std::string blob;
    const auto add_number = [&blob](DWORD value) { blob.append(reinterpret_cast<const char*>(&value), 4); };
    const auto add_text = [&](const std::string& text) {
      add_number(static_cast<DWORD>(text.size()));
      blob += text;
    };
    add_number(0x46);  // the layout's version
    add_number(1);     // how often the settings were written
    add_number(flags);
    add_text(proxy);
    add_text(bypass);
    add_text(script);
    blob.append(32, '\0');
    EXPECT_EQ(RegSetValueExA(key_, value_name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                             static_cast<DWORD>(blob.size())),
              ERROR_SUCCESS);
  }
  ~InternetSettings() {
    if (saved_) {
      RegSetValueExA(key_, value_name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(saved_->data()),
                     static_cast<DWORD>(saved_->size()));
    } else {
      RegDeleteValueA(key_, value_name);
    }
    RegCloseKey(key_);
  }
  InternetSettings(const InternetSettings&) = delete;
  InternetSettings& operator=(const InternetSettings&) = delete;

 private:
  static constexpr const char* key_name =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const char* value_name = "DefaultConnectionSettings";
  HKEY key_ = nullptr;
  std::optional<std::string> saved_;
};

TEST(HttpRequest, internet_settings_name_the_proxy_where_no_variable_is_set) {
  RawServer settings_proxy({.response = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsettings"});
  RawServer variable_proxy({.response = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nvariable"});
  TestServer server;
  server.serve("/doc", "direct");
  // The bypass list sends the local names direct.
  InternetSettings settings(InternetSettings::direct_flag | InternetSettings::proxy_flag,
                            "127.0.0.1:" + std::to_string(settings_proxy.port()), "<local>");
  HttpClient http;
  EXPECT_EQ(http.get_body("http://updates.invalid:9/doc", patient_timeout), "settings");
  ASSERT_EQ(settings_proxy.received().size(), 1u);
  EXPECT_THAT(settings_proxy.received()[0],
              StartsWith("GET http://updates.invalid:9/doc HTTP/1.1\r\nHost: updates.invalid:9\r\n"));
  EXPECT_EQ(http.get_body(server.url() + "doc", patient_timeout), "direct");
  {
    test::ProxyEnvironment environment(variable_proxy.url());
    EXPECT_EQ(http.get_body("http://updates.invalid:9/doc", patient_timeout), "variable");
  }
  EXPECT_EQ(settings_proxy.received().size(), 1u);
  EXPECT_EQ(variable_proxy.received().size(), 1u);
  EXPECT_EQ(server.requests().size(), 1u);
}

// Detection finds no script on a machine without a configuration server
// (and in a fresh Wine prefix, which holds no settings but this flag). What
// it found stands for the client's life: every later request still takes
// the settings' own proxy, and so does a client made afterwards.
TEST(HttpRequest, internet_settings_proxy_stands_where_detection_finds_no_script) {
  RawServer settings_proxy({.response = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsettings"});
  TestServer server;
  server.serve("/doc", "direct");
  InternetSettings settings(
      InternetSettings::direct_flag | InternetSettings::proxy_flag | InternetSettings::detect_flag,
      "127.0.0.1:" + std::to_string(settings_proxy.port()), "<local>");
  {
    HttpClient http;
    for (int request = 0; request < 3; ++request) {
      EXPECT_EQ(http.get_body("http://updates.invalid:9/doc", patient_timeout), "settings");
      EXPECT_EQ(http.get_body(server.url() + "doc", patient_timeout), "direct");
    }
  }
  HttpClient next_run;
  EXPECT_EQ(next_run.get_body("http://updates.invalid:9/doc", patient_timeout), "settings");
  EXPECT_EQ(settings_proxy.received().size(), 4u);
  EXPECT_EQ(server.requests().size(), 3u);
}

// A script is asked for every URL, also after it has answered once: its
// answer may differ from one host to the next.
TEST(HttpRequest, internet_settings_script_names_the_proxy_of_each_url) {
  // Wine runs the script through COM, which needs its desktop process: it
  // has one where it has an X display to draw on (the suite runs there).
  if (test::running_under_wine() && !test::environment_variable("DISPLAY")) {
    GTEST_SKIP() << "Wine evaluates a configuration script only with a desktop";
  }
  RawServer proxy({.response = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nscript"});
  TestServer scripts;
  scripts.serve("/doc", "direct");
  scripts.serve("/proxy.pac",
                "function FindProxyForURL(url, host) {\n"
                "  if (host == \"updates.invalid\") return \"PROXY 127.0.0.1:" +
                    std::to_string(proxy.port()) +
                    "\";\n"
                    "  return \"DIRECT\";\n"
                    "}\n");
  InternetSettings settings(InternetSettings::direct_flag | InternetSettings::script_flag, "", "",
                            scripts.url() + "proxy.pac");
  HttpClient http;
  EXPECT_EQ(http.get_body("http://updates.invalid:9/doc", patient_timeout), "script");
  EXPECT_EQ(http.get_body(scripts.url() + "doc", patient_timeout), "direct");
  EXPECT_EQ(http.get_body("http://updates.invalid:9/other", patient_timeout), "script");
  ASSERT_EQ(proxy.received().size(), 2u);
  EXPECT_THAT(proxy.received()[0], StartsWith("GET http://updates.invalid:9/doc HTTP/1.1\r\n"));
  EXPECT_THAT(proxy.received()[1], StartsWith("GET http://updates.invalid:9/other HTTP/1.1\r\n"));
}
}  // namespace
}  // namespace updater
