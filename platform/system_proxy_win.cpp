#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_proxy.hpp"
#include "platform/utf8.hpp"

namespace updater::platform {

namespace {

// A proxy of the Internet settings without a port is reached on 80.
constexpr const char* internet_settings_port = "80";

// WinHTTP strings belong to the caller, who frees them with GlobalFree.
struct GlobalText {
  LPWSTR text = nullptr;
  ~GlobalText() {
    if (text != nullptr) GlobalFree(text);
  }
  std::wstring_view view() const noexcept { return text == nullptr ? std::wstring_view() : text; }
};

// The process's environment as Windows holds it (names in any case).
std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name = platform::utf16_from_utf8_replacing(name);
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  if (length >= size) return std::nullopt;
  value.resize(length);
  return platform::utf8_from_utf16(value);
}

std::string scheme_of(const std::string& url) {
  const std::size_t colon = url.find("://");
  std::string scheme = colon == std::string::npos ? "http" : url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme;
}

// A proxy list and bypass list as WinHTTP hands them over, for `url`.
ProxyChoice choice_from_list(const std::wstring_view list, const std::wstring_view bypass,
                             const std::string& url) {
  return ProxyChoice{proxy_for_scheme(platform::utf8_from_utf16(list), scheme_of(url)),
                     no_proxy_from_bypass(platform::utf8_from_utf16(bypass)), internet_settings_port};
}

}  // namespace

// A WinHTTP session kept for the client's life, so that WinHTTP's own cache
// of a downloaded script serves the whole run, and what the detection found.
struct SystemProxy::Automatic {
  // Requests of one client may come from more than one thread.
  std::mutex mutex;
  HINTERNET session = nullptr;
  bool detection_asked = false;
  std::wstring detected_script;  // "" when the detection found none

  ~Automatic() {
    if (session != nullptr) WinHttpCloseHandle(session);
  }

  // What the script at `script_url` answers for `url`; nothing when it
  // cannot be fetched or run.
  std::optional<ProxyChoice> ask_script(const std::string& url, const std::wstring& script_url) {
    if (session == nullptr) {
      session = WinHttpOpen(L"updater", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
      if (session == nullptr) return std::nullopt;
    }
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script_url.c_str();
    // The script is fetched without credentials, as every request is.
    options.fAutoLogonIfChallenged = FALSE;
    WINHTTP_PROXY_INFO info{};
    const std::wstring wide_url = platform::utf16_from_utf8_replacing(url);
    if (WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &info) == FALSE) return std::nullopt;
    GlobalText proxy{info.lpszProxy};
    GlobalText bypass{info.lpszProxyBypass};
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return ProxyChoice{};
    return choice_from_list(proxy.view(), bypass.view(), url);
  }

  // The script found by detection (DHCP, then DNS), looked for once: each
  // look costs many system calls and, where nothing answers, its waits.
  const std::wstring& detect_script() {
    if (!detection_asked) {
      detection_asked = true;
      GlobalText found;
      if (WinHttpDetectAutoProxyConfigUrl(WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A,
                                          &found.text) != FALSE) {
        detected_script = std::wstring(found.view());
      }
    }
    return detected_script;
  }

  // Asks the automatic configuration for `url`: the settings' script, or
  // else the detected one. Nothing when neither gives an answer.
  std::optional<ProxyChoice> proxy_for(const std::string& url, bool detect,
                                       std::wstring_view settings_script) {
    const std::lock_guard lock(mutex);
    if (!settings_script.empty()) return ask_script(url, std::wstring(settings_script));
    if (!detect) return std::nullopt;
    const std::wstring& script = detect_script();
    if (script.empty()) return std::nullopt;
    return ask_script(url, script);
  }
};

SystemProxy::SystemProxy() : automatic_(std::make_unique<Automatic>()) {}
SystemProxy::~SystemProxy() = default;

std::optional<ProxyChoice> SystemProxy::choice_for(const std::string& url) {
  if (auto choice = proxy_from_environment(scheme_of(url), environment_variable)) return choice;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&settings) == FALSE) return ProxyChoice{};
  GlobalText script{settings.lpszAutoConfigUrl};
  GlobalText proxy{settings.lpszProxy};
  GlobalText bypass{settings.lpszProxyBypass};
  if (settings.fAutoDetect != FALSE || script.text != nullptr) {
    if (auto choice = automatic_->proxy_for(url, settings.fAutoDetect != FALSE, script.view())) return choice;
  }
  if (proxy.text == nullptr) return ProxyChoice{};
  return choice_from_list(proxy.view(), bypass.view(), url);
}

}  // namespace updater::platform
