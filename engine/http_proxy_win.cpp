#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/http_proxy.hpp"
#include "platform/utf8.hpp"

namespace updater {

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

// Asks the automatic configuration (detection or a script) for `url`.
std::optional<ProxyChoice> automatic_proxy(const std::string& url, bool detect, const wchar_t* script_url) {
  HINTERNET session = WinHttpOpen(L"updater", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (script_url != nullptr && *script_url != L'\0') {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script_url;
  } else if (detect) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  // The script is fetched without credentials, as every request is.
  options.fAutoLogonIfChallenged = FALSE;
  WINHTTP_PROXY_INFO info{};
  const std::wstring wide_url = platform::utf16_from_utf8_replacing(url);
  const bool found = WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &info) != FALSE;
  WinHttpCloseHandle(session);
  if (!found) return std::nullopt;
  GlobalText proxy{info.lpszProxy};
  GlobalText bypass{info.lpszProxyBypass};
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return ProxyChoice{};
  return ProxyChoice{proxy_for_scheme(platform::utf8_from_utf16(proxy.view()), scheme_of(url)),
                     no_proxy_from_bypass(platform::utf8_from_utf16(bypass.view())), internet_settings_port};
}

}  // namespace

std::optional<ProxyChoice> system_proxy_for(const std::string& url) {
  if (auto choice = proxy_from_environment(scheme_of(url), environment_variable)) return choice;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&settings) == FALSE) return ProxyChoice{};
  GlobalText script{settings.lpszAutoConfigUrl};
  GlobalText proxy{settings.lpszProxy};
  GlobalText bypass{settings.lpszProxyBypass};
  if (settings.fAutoDetect != FALSE || script.text != nullptr) {
    if (auto choice = automatic_proxy(url, settings.fAutoDetect != FALSE, script.text)) return choice;
  }
  if (proxy.text == nullptr) return ProxyChoice{};
  return ProxyChoice{proxy_for_scheme(platform::utf8_from_utf16(proxy.view()), scheme_of(url)),
                     no_proxy_from_bypass(platform::utf8_from_utf16(bypass.view())), internet_settings_port};
}

}  // namespace updater
