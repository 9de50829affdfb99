#include <windows.h>
#include <winhttp.h>

#include <cstdlib>

#include "engine/http_proxy.hpp"

namespace updater {

namespace {

std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  result.resize(static_cast<std::size_t>(size - 1));
  return result;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 1) return {};
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, result.data(), size);
  result.resize(static_cast<std::size_t>(size - 1));
  return result;
}

// WinHTTP strings belong to the caller, who frees them with GlobalFree.
struct GlobalText {
  LPWSTR text = nullptr;
  ~GlobalText() {
    if (text != nullptr) GlobalFree(text);
  }
};

bool proxy_variable_set() {
  // libcurl reads these itself, and they win over the Internet settings.
  // The Windows environment ignores case, so one spelling of each is enough.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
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
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  const std::wstring wide_url = widen(url);
  const bool found = WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &info) != FALSE;
  WinHttpCloseHandle(session);
  if (!found) return std::nullopt;
  GlobalText proxy{info.lpszProxy};
  GlobalText bypass{info.lpszProxyBypass};
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return ProxyChoice{"", ""};
  return ProxyChoice{proxy_for_scheme(narrow(proxy.text), scheme_of(url)),
                     no_proxy_from_bypass(narrow(bypass.text))};
}

}  // namespace

std::optional<ProxyChoice> system_proxy_for(const std::string& url) {
  if (proxy_variable_set()) return std::nullopt;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&settings) == FALSE) return std::nullopt;
  GlobalText script{settings.lpszAutoConfigUrl};
  GlobalText proxy{settings.lpszProxy};
  GlobalText bypass{settings.lpszProxyBypass};
  if (settings.fAutoDetect != FALSE || script.text != nullptr) {
    if (auto choice = automatic_proxy(url, settings.fAutoDetect != FALSE, script.text)) return choice;
  }
  if (proxy.text == nullptr) return ProxyChoice{"", ""};
  return ProxyChoice{proxy_for_scheme(narrow(proxy.text), scheme_of(url)),
                     no_proxy_from_bypass(narrow(bypass.text))};
}

}  // namespace updater
