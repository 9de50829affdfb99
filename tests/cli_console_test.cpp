// updater-cli.exe as a player's console shows it, under Wine: started in a
// console of this test's own (AllocConsole, read back through the
// console's screen buffer) and with its output redirected to files, against
// a signed client folder on 127.0.0.1 whose file names are not ASCII.
#include <gtest/gtest.h>
// The test servers' sockets first, then the rest of the Windows API.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "engine/digest.hpp"
#include "platform/utf8.hpp"
#include "tests/support/files.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

const std::string zelth_key = "5a656c74682e4d61696e0000000000000000000000000000000000000000abcd";
// "café/grüße.txt"
const std::string name =
    "caf\xC3\xA9/gr\xC3\xBC\xC3\x9F"
    "e.txt";

std::wstring wide(const std::string& text) { return platform::utf16_from_utf8_replacing(text); }

class CliConsole : public ::testing::Test {
 protected:
  CliConsole() {
    fs::create_directory(dir_.path() / "game");
    const ordered_json settings = {
        {"connection",
         {{"server_address", "127.0.0.1"}, {"server_port", server_.port()}, {"use_https", false}}},
        {"access_keys", {{"Zelth.Main", zelth_key}}},
        {"default_client", "Zelth.Main"},
        {"signing_keys", {{"public", keys_.public_hex()}}},
    };
    dir_.write("config.json", settings.dump());
    const std::string manifest = ordered_json{{name, {{"hash", get_md5_bytes("content")}}}}.dump();
    server_.serve("/" + zelth_key + "/manifest.json", manifest);
    server_.serve("/" + zelth_key + "/manifest.json.sig", keys_.sign_hex(manifest) + "\n");
    server_.serve("/" + zelth_key + "/caf%C3%A9/gr%C3%BC%C3%9Fe.txt", "content");
  }

  std::wstring command_line() const {
    return L"\"" + wide(UPDATER_CLI_PATH) + L"\" --install-dir \"" + (dir_.path() / "game").wstring() +
           L"\" --config \"" + (dir_.path() / "config.json").wstring() + L"\"";
  }

  // Starts the command line with `startup` and waits for it; its exit status.
  static DWORD run(std::wstring command_line, STARTUPINFOW& startup, bool inherit) {
    PROCESS_INFORMATION child{};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, inherit ? TRUE : FALSE, 0, nullptr,
                          nullptr, &startup, &child))
      return 1000;
    ::WaitForSingleObject(child.hProcess, 120'000);
    DWORD status = 1001;
    ::GetExitCodeProcess(child.hProcess, &status);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    return status;
  }

  test::TempDir dir_;
  test::TestServer server_;
  test::TestKeyPair keys_;
};

TEST_F(CliConsole, a_console_shows_every_character_of_the_names) {
  // A console of this process's own, whose standard handles the child takes;
  // this process's own handles come back afterwards.
  const HANDLE saved[] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                          ::GetStdHandle(STD_ERROR_HANDLE)};
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << "no console: the test needs a display";
  HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ::GetConsoleScreenBufferInfo(screen, &info);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  const DWORD status = run(command_line(), startup, false);

  // The screen's rows, each without the blanks that fill it.
  std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
  std::vector<std::string> rows;
  for (SHORT y = 0; y < info.dwSize.Y && y < 50; ++y) {
    DWORD read = 0;
    ::ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &read);
    std::wstring shown = row.substr(0, read);
    shown.erase(shown.find_last_not_of(L' ') + 1);
    rows.push_back(platform::utf8_from_utf16(shown));
  }
  ::CloseHandle(screen);
  ::FreeConsole();
  ::SetStdHandle(STD_INPUT_HANDLE, saved[0]);
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
  ::SetStdHandle(STD_ERROR_HANDLE, saved[2]);

  EXPECT_EQ(status, 0u);
  // Standard output and error share the console: the statuses in order, the
  // progress between them.
  std::vector<std::string> statuses;
  for (const std::string& shown : rows)
    if (!shown.empty() && !shown.starts_with("progress ")) statuses.push_back(shown);
  EXPECT_EQ(statuses, (std::vector<std::string>{"Connecting to server (Zelth.Main)...", "Checking: " + name,
                                                "Downloading (1/1): " + name,
                                                "Client 'Zelth.Main' is up to date! Ready to play."}));
  EXPECT_EQ(test::read_file(dir_.path() / "game" / fs::path(wide(name))), "content");
}

TEST_F(CliConsole, redirected_output_is_utf8_bytes) {
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  const auto create = [&](const char* file) {
    return ::CreateFileW((dir_.path() / file).wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                         CREATE_ALWAYS, 0, nullptr);
  };
  HANDLE out = create("stdout.txt");
  HANDLE err = create("stderr.txt");
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out;
  startup.hStdError = err;
  const DWORD status = run(command_line(), startup, true);
  ::CloseHandle(out);
  ::CloseHandle(err);
  EXPECT_EQ(status, 0u);
  std::string bytes = test::read_file(dir_.path() / "stdout.txt");
  std::erase(bytes, '\r');
  EXPECT_EQ(bytes, "Connecting to server (Zelth.Main)...\nChecking: " + name + "\nDownloading (1/1): " +
                       name + "\nClient 'Zelth.Main' is up to date! Ready to play.\n");
}

// The Windows build trusts the certificate store alone: a file of further
// authorities is set aside with a word, and the run goes on with the store.
TEST_F(CliConsole, a_ca_file_is_set_aside_with_a_word) {
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  HANDLE err = ::CreateFileW((dir_.path() / "stderr.txt").wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                             &inheritable, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = err;
  const std::wstring ca_file = (dir_.path() / "ca.pem").wstring();
  const DWORD status = run(command_line() + L" --ca-file \"" + ca_file + L"\"", startup, true);
  ::CloseHandle(err);
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(fs::exists(dir_.path() / "game" / fs::path(platform::path_from_utf8(name))));
  std::string bytes = test::read_file(dir_.path() / "stderr.txt");
  std::erase(bytes, '\r');
  EXPECT_TRUE(
      bytes.starts_with("updater-cli: --ca-file is not used on Windows: the updater trusts the Windows "
                        "certificate store alone; add the authority there\n"))
      << bytes;
}

}  // namespace
}  // namespace updater
