#include <windows.h>
#include <winhttp.h>

#include <string_view>

#include "platform/proxy_settings.hpp"
#include "platform/utf8.hpp"

namespace updater::platform {

namespace {

// WinHTTP strings belong to the caller, who frees them with GlobalFree.
struct GlobalText {
  LPWSTR text = nullptr;
  ~GlobalText() {
    if (text != nullptr) GlobalFree(text);
  }
  std::wstring_view view() const noexcept { return text == nullptr ? std::wstring_view() : text; }
};

ProxyLists lists_of(const GlobalText& proxy, const GlobalText& bypass) {
  return ProxyLists{utf8_from_utf16(proxy.view()), utf8_from_utf16(bypass.view())};
}

}  // namespace

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name = utf16_from_utf8_replacing(name);
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  if (length >= size) return std::nullopt;
  value.resize(length);
  return utf8_from_utf16(value);
}

std::optional<InternetSettings> internet_settings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&settings) == FALSE) return std::nullopt;
  GlobalText script{settings.lpszAutoConfigUrl};
  GlobalText proxy{settings.lpszProxy};
  GlobalText bypass{settings.lpszProxyBypass};
  InternetSettings result;
  result.auto_detect = settings.fAutoDetect != FALSE;
  result.script = utf8_from_utf16(script.view());
  if (proxy.text != nullptr) result.manual = lists_of(proxy, bypass);
  return result;
}

struct ProxyScripts::Session {
  HINTERNET handle = nullptr;
  ~Session() {
    if (handle != nullptr) WinHttpCloseHandle(handle);
  }
};

ProxyScripts::ProxyScripts() : session_(std::make_unique<Session>()) {}
ProxyScripts::~ProxyScripts() = default;

std::optional<ScriptAnswer> ProxyScripts::ask(const std::string& url, const std::string& script_url) {
  if (session_->handle == nullptr) {
    session_->handle = WinHttpOpen(L"updater", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0);
    if (session_->handle == nullptr) return std::nullopt;
  }
  const std::wstring wide_script = utf16_from_utf8_replacing(script_url);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  options.lpszAutoConfigUrl = wide_script.c_str();
  options.fAutoLogonIfChallenged = FALSE;
  WINHTTP_PROXY_INFO info{};
  const std::wstring wide_url = utf16_from_utf8_replacing(url);
  if (WinHttpGetProxyForUrl(session_->handle, wide_url.c_str(), &options, &info) == FALSE)
    return std::nullopt;
  GlobalText proxy{info.lpszProxy};
  GlobalText bypass{info.lpszProxyBypass};
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return ScriptAnswer{true, {}};
  return ScriptAnswer{false, lists_of(proxy, bypass)};
}

std::string ProxyScripts::detect() {
  GlobalText found;
  if (WinHttpDetectAutoProxyConfigUrl(WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A,
                                      &found.text) == FALSE) {
    return {};
  }
  return utf8_from_utf16(found.view());
}

}  // namespace updater::platform
