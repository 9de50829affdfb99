// The plain loop that the download phase under Wine is measured against:
//
//   download_loop.exe PORT PREFIX ROOT LIST [--session-per-file]
//
// For every relative path in LIST (UTF-8, one a line, "/" between the
// components), in order: a GET of http://127.0.0.1:PORT/PREFIX/path on a
// connection of its own (Connection: close, as the updater asks), the body
// read into memory in reads of 64 KiB, its MD5 by BCrypt, the bytes written
// to a new file ROOT\.tmp_loop beside the target and renamed over
// ROOT\path, and one line "Downloading: path" on standard output. The
// folders exist already. The list is read before the first line; a harness
// times from that line to the end. One WinHTTP session and connection handle
// serve every file, as the updater keeps them for its run, unless
// --session-per-file asks for a WinHttpOpen and a WinHttpConnect for each.
#include <windows.h>
// windows.h first: these need its types.
#include <bcrypt.h>
#include <winhttp.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::vector<std::string> read_list(const wchar_t* path) {
  std::vector<std::string> lines;
  HANDLE list = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (list == INVALID_HANDLE_VALUE) return lines;
  std::string text;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(list, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  ::CloseHandle(list);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool md5(BCRYPT_ALG_HANDLE provider, const std::string& data, unsigned char (&digest)[16]) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) return false;
  bool ok = BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                            static_cast<ULONG>(data.size()), 0)) &&
            BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof digest, 0));
  ::BCryptDestroyHash(hash);
  return ok;
}

bool fetch(HINTERNET connection, const std::wstring& target, std::string& body) {
  HINTERNET request = ::WinHttpOpenRequest(connection, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
  if (request == nullptr) return false;
  DWORD keep_alive_off = WINHTTP_DISABLE_KEEP_ALIVE;
  ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &keep_alive_off, sizeof keep_alive_off);
  bool ok =
      ::WinHttpAddRequestHeaders(request, L"Connection: close", static_cast<DWORD>(-1),
                                 WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE) &&
      ::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
      ::WinHttpReceiveResponse(request, nullptr);
  DWORD status = 0;
  DWORD size = sizeof status;
  ok = ok &&
       ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) &&
       status == 200;
  body.clear();
  std::vector<char> buffer(64 * 1024);
  while (ok) {
    DWORD got = 0;
    if (!::WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) ok = false;
    if (got == 0) break;
    body.append(buffer.data(), got);
  }
  ::WinHttpCloseHandle(request);
  return ok;
}

bool install(const std::wstring& path, const std::string& data) {
  const std::wstring temporary = path.substr(0, path.find_last_of(L'\\') + 1) + L".tmp_loop";
  HANDLE file =
      ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = ::WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                  written == data.size();
  if (!::CloseHandle(file) || !ok ||
      !::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ::DeleteFileW(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool session_per_file = argc == 6 && std::wstring(argv[5]) == L"--session-per-file";
  if (argc != 5 && !session_per_file) {
    std::fputs("usage: download_loop.exe PORT PREFIX ROOT LIST [--session-per-file]\n", stderr);
    return 64;
  }
  const auto port = static_cast<INTERNET_PORT>(_wtoi(argv[1]));
  const std::wstring prefix = argv[2];
  const std::wstring root = argv[3];
  const std::vector<std::string> paths = read_list(argv[4]);
  if (paths.empty()) {
    std::fputs("download_loop: the list is empty or cannot be read\n", stderr);
    return 1;
  }
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&provider, BCRYPT_MD5_ALGORITHM, nullptr, 0))) return 1;
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  const auto connect = [&] {
    if (connection != nullptr) ::WinHttpCloseHandle(connection);
    if (session != nullptr) ::WinHttpCloseHandle(session);
    session = ::WinHttpOpen(L"download_loop", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
    connection = session ? ::WinHttpConnect(session, L"127.0.0.1", port, 0) : nullptr;
    return connection != nullptr;
  };
  if (!connect()) return 1;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  std::string body;
  std::string line;
  unsigned long long bytes = 0;
  std::size_t failed = 0;
  unsigned char digest[16];
  unsigned char fold = 0;
  for (const std::string& rel : paths) {
    line.assign("Downloading: ");
    line += rel;
    line += '\n';
    DWORD written = 0;
    ::WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    std::wstring path = root + L'\\' + widen(rel);
    for (wchar_t& c : path) {
      if (c == L'/') c = L'\\';
    }
    if (session_per_file && !connect()) return 1;
    if (!fetch(connection, L"/" + prefix + L"/" + widen(rel), body) || !md5(provider, body, digest) ||
        !install(path, body)) {
      ++failed;
      continue;
    }
    fold ^= digest[0];
    bytes += body.size();
  }
  ::WinHttpCloseHandle(connection);
  ::WinHttpCloseHandle(session);
  ::BCryptCloseAlgorithmProvider(provider, 0);
  std::fprintf(stderr, "download_loop: %zu files, %llu bytes, %zu failed (%02x)\n", paths.size(), bytes,
               failed, fold);
  return failed == 0 ? 0 : 1;
}
