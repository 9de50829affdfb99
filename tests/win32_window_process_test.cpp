// The Windows window as a process of its own, under Wine: a copy of this
// program, started from a folder of its own, driven through its window
// against a real server on 127.0.0.1.
//
// - The self-update of the packaged window: against a server that announces
//   a newer signed build it must download the build, write the new-build
//   file and the helper script byte for byte, start cmd.exe on the script
//   as a process of its own, and close 300 ms after "Launcher update found -
//   restarting...". The copy runs as a child so that the new-build file and
//   the script land beside it, never beside the test program itself. The
//   helper then moves the new build into place and starts it, and neither
//   the script nor the new-build file is left; a new build that is this
//   program again shows its window and installs the game at its press.
// - Closing the window during a run ends the process at once, while the
//   run still waits for the server.
#include <gtest/gtest.h>
// The test servers' sockets first, then the rest of the Windows API.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "engine/digest.hpp"
#include "platform/helper_script.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "tests/support/files.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wine.hpp"
#include "tests/window_test_support.hpp"
#include "ui/win32/banner.hpp"
#include "ui/win32/window.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

constexpr char restarting[] = "Launcher update found - restarting...";
constexpr char up_to_date[] = "Client 'Zelth.Main' is up to date! Ready to play.";

// Ends the newer build of the self-update tests: a copy of this program
// with these bytes after its end, which the loader does not read.
constexpr char newer_build_mark[] = "\nnewer build of the self-update test\n";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string text_of(HWND window) {
  const int length = ::GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(window, text.data(), length + 1)));
  return platform::utf8_from_utf16(text);
}

// The child: the packaged updater of the test's server, driven through its
// window. It writes what it saw into the folder named by
// UPDATER_SELF_UPDATE_OUT: every status in order, the time from the
// restart status to the window's end, and the new-build file and the
// script as they stood when the restart status showed.
//
// Started by the helper as the newer build (this program with the mark at
// its end), it is version 2: it writes the same files with "v2_" before
// their names, and closes once its run has ended.
int self_update_child() {
  const std::string executable = platform::current_executable_path();
  const bool newer = test::read_file(platform::path_from_utf8(executable)).ends_with(newer_build_mark);
  const std::string prefix = newer ? "v2_" : "";
  const fs::path out = platform::utf16_from_utf8_replacing(environment("UPDATER_SELF_UPDATE_OUT"));
  Config c = test::child_window_config(environment("UPDATER_WINDOW_TEST_PORT"));
  c.SIGNING_PUBLIC_KEY = environment("UPDATER_SELF_UPDATE_KEY");
  c.ENABLE_SELF_UPDATE = true;
  c.UPDATER_VERSION = newer ? 2 : 1;
  StartContext start;
  start.mode = RunMode::Packaged;
  start.program_dir = platform::parent_path(executable);
  start.working_dir = start.program_dir;
  start.resource_dir = std::string(win32::resource_folder);
  derive_paths(c, start);
  install_configuration(c);

  win32::UpdaterApp app;
  ::ShowWindow(app.root, SW_SHOWNORMAL);
  // The press, as the button's own click delivers it, once the loop runs.
  ::PostMessageW(app.btn_update, BM_CLICK, 0, 0);
  std::vector<std::string> statuses;
  std::chrono::steady_clock::time_point restart_shown{};
  std::string new_build, script;
  MSG message{};
  while (app.window().alive() && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
    if (!app.window().alive()) break;
    const std::string now = text_of(app.window().status_line);
    if (newer && now == up_to_date && !app.run_in_progress() && ::IsWindowVisible(app.root))
      ::DestroyWindow(app.root);
    if (statuses.empty() || statuses.back() != now) {
      statuses.push_back(now);
      if (now == restarting) {
        restart_shown = std::chrono::steady_clock::now();
        // Either may not be there yet: what the window found is compared below.
        new_build = test::read_file_if_any(platform::path_from_utf8(executable + ".new")).value_or("");
        script = test::read_file_if_any(platform::path_from_utf8(platform::helper_script_path(executable)))
                     .value_or("");
      }
    }
  }
  const auto closed_after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restart_shown);
  {
    std::ofstream(out / (prefix + "closed_after_ms.txt")) << closed_after.count();
    std::ofstream(out / (prefix + "new_build.bin"), std::ios::binary) << new_build;
    std::ofstream(out / (prefix + "script.bat"), std::ios::binary) << script;
    // Last, through a rename: the parent waits for this file.
    std::ofstream(out / (prefix + "statuses.part"), std::ios::binary) << [&] {
      std::string all;
      for (const std::string& status : statuses) all += status + "\n";
      return all;
    }();
  }
  fs::rename(out / (prefix + "statuses.part"), out / (prefix + "statuses.txt"));
  return app.presenter().end_program(0);
}

// The child of the close test: a run that waits for the server, and the
// window closed by its close message while it waits.
int close_during_run_child() {
  const std::string executable = platform::current_executable_path();
  Config c = test::child_window_config(environment("UPDATER_WINDOW_TEST_PORT"));
  StartContext start;
  start.mode = RunMode::Development;
  start.program_dir = platform::parent_path(executable);
  start.working_dir = start.program_dir;
  derive_paths(c, start);
  install_configuration(c);

  static win32::UpdaterApp* app = nullptr;
  // Set by the server once the manifest has been asked for.
  static HANDLE asked =
      ::OpenEventW(SYNCHRONIZE, FALSE,
                   platform::utf16_from_utf8_replacing(environment("UPDATER_WINDOW_TEST_ASKED")).c_str());
  if (!asked) return 2;
  win32::UpdaterApp window;
  app = &window;
  ::PostMessageW(window.btn_update, BM_CLICK, 0, 0);
  // Once the run waits for the manifest, which the server holds back.
  ::SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR timer, DWORD) {
    if (app->window().alive() && app->run_in_progress() && ::WaitForSingleObject(asked, 0) == WAIT_OBJECT_0) {
      ::KillTimer(nullptr, timer);
      ::PostMessageW(app->root, WM_CLOSE, 0, 0);
    }
  });
  return run_until_closed(window);
}

// Starts `exe` in `folder` with `variables` set, or gives a null handle.
PROCESS_INFORMATION start_child(const fs::path& exe, const fs::path& folder,
                                const std::vector<std::pair<std::wstring, std::wstring>>& variables) {
  for (const auto& [name, value] : variables) ::SetEnvironmentVariableW(name.c_str(), value.c_str());
  std::wstring command_line = L"\"" + exe.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(exe.wstring().c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.wstring().c_str(), &startup, &child))
    child = {};
  for (const auto& [name, value] : variables) ::SetEnvironmentVariableW(name.c_str(), nullptr);
  return child;
}

TEST(Win32WindowProcess, closing_the_window_during_a_run_ends_the_program_at_once) {
  test::TempDir dir;
  test::TestServer server;
  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(release, nullptr);
  const std::wstring asked_name =
      L"Local\\updater-window-test-asked-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE asked = ::CreateEventW(nullptr, TRUE, FALSE, asked_name.c_str());
  ASSERT_NE(asked, nullptr);
  // The manifest is answered only when the test ends, 60 s at the latest.
  server.handle(test::in_client_folder("manifest.json"), [release, asked](const auto&, auto& response) {
    ::SetEvent(asked);
    ::WaitForSingleObject(release, 60'000);
    response.status = 404;
  });
  const fs::path updater = dir.path() / "updater.exe";
  fs::copy_file(fs::path(platform::utf16_from_utf8_replacing(platform::current_executable_path())), updater);
  PROCESS_INFORMATION child = start_child(
      updater, dir.path(),
      {{L"UPDATER_WINDOW_TEST_CHILD", L"close_during_run"},
       {L"UPDATER_WINDOW_TEST_PORT", platform::utf16_from_utf8_replacing(std::to_string(server.port()))},
       {L"UPDATER_WINDOW_TEST_ASKED", asked_name}});
  ASSERT_NE(child.hProcess, nullptr);
  const DWORD waited = ::WaitForSingleObject(child.hProcess, 30'000);
  DWORD status = 1;
  ::GetExitCodeProcess(child.hProcess, &status);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(child.hProcess, 1);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  ::SetEvent(release);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "the program ended without waiting for the run";
  EXPECT_EQ(status, 0u);
  bool requested = false;
  for (const auto& request : server.requests())
    requested = requested || request.target == test::in_client_folder("manifest.json");
  EXPECT_TRUE(requested) << "the run was waiting for the server when the window closed";
  ::CloseHandle(release);
  ::CloseHandle(asked);
}

// Polls `done` for up to 60 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Waits until the helper has put `new_build` at `updater` and left neither
// its script nor the new-build file.
// With a wait of 0, looks once.
bool helper_finished(const fs::path& updater, const std::string& new_build,
                     std::chrono::milliseconds wait = std::chrono::milliseconds(60'000)) {
  const std::string executable = platform::utf8_from_utf16(updater.wstring());
  const fs::path script = platform::path_from_utf8(platform::helper_script_path(executable));
  const fs::path pending = platform::path_from_utf8(executable + ".new");
  const auto done = [&] {
    return !fs::exists(script) && !fs::exists(pending) && test::read_file_if_any(updater) == new_build;
  };
  return wait.count() == 0 ? done() : eventually(done);
}

// The processes whose parent is `parent`, by executable name.
std::set<std::wstring> children_of(DWORD parent) {
  std::set<std::wstring> names;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return names;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
    if (entry.th32ParentProcessID == parent) names.insert(entry.szExeFile);
  ::CloseHandle(snapshot);
  return names;
}

// Adds to `known` every running process whose parent is in it: the
// processes that the processes in it started, and theirs.
void add_descendants(std::set<DWORD>& known) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  std::vector<std::pair<DWORD, DWORD>> parent_of;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
    parent_of.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
  ::CloseHandle(snapshot);
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [process, parent] : parent_of)
      if (known.count(parent) && known.insert(process).second) grew = true;
  }
}

// The visible top-level windows of the desktop that belong to a process in
// `processes`. Other tests may show windows on the same desktop meanwhile.
std::set<HWND> windows_shown_by(const std::set<DWORD>& processes) {
  struct Search {
    const std::set<DWORD>* processes;
    std::set<HWND> found;
  } search{&processes, {}};
  ::EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* s = reinterpret_cast<Search*>(context);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (::IsWindowVisible(window) && s->processes->count(owner)) s->found.insert(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The installation folder of a self-update test, below the temporary
// folder: one with an ASCII path, whose helper script names it as it is,
// and one whose path holds letters beyond ASCII.
struct InstallFolder {
  const char* name;
  const char* folder;  // UTF-8
};

class SelfUpdateIn : public ::testing::TestWithParam<InstallFolder> {
 protected:
  fs::path folder() const {
    const fs::path path = (dir_.path() / platform::path_from_utf8(GetParam().folder)).make_preferred();
    fs::create_directories(path);
    return path;
  }
  test::TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Folders, SelfUpdateIn,
                         ::testing::Values(InstallFolder{"ascii", "Games/Orvanel Online"},
                                           InstallFolder{"letters_beyond_ascii",
                                                         "Spiele/S\xC3\xA6"
                                                         "b\xC3\xB8 Quest"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SelfUpdateIn, the_packaged_window_fetches_the_newer_build_starts_the_helper_and_closes) {
  const fs::path install = folder();
  test::TempDir out;
  test::TestServer server;
  test::TestKeyPair keys;
  const fs::path updater = install / "updater.exe";
  fs::copy_file(fs::path(platform::utf16_from_utf8_replacing(platform::current_executable_path())), updater);

  // The newer build, announced in a signed updater manifest: a program
  // that waits for a file named "go" in its working folder, should the
  // helper get as far as starting it.
  const std::string new_build = test::read_file(platform::path_from_utf8(UPDATER_LAUNCH_PROBE));
  ASSERT_FALSE(new_build.empty());
  const std::string manifest =
      ordered_json{{"version", 2}, {"filename", "updater.exe"}, {"hash", get_md5_bytes(new_build)}}.dump();
  server.serve(test::in_client_folder("updater_manifest.json"), manifest);
  server.serve(test::in_client_folder("updater_manifest.json.sig"), keys.sign_hex(manifest) + "\n");
  server.serve(test::in_client_folder("updater.exe"), new_build);

  PROCESS_INFORMATION child = start_child(
      updater, install,
      {{L"UPDATER_WINDOW_TEST_CHILD", L"self_update"},
       {L"UPDATER_WINDOW_TEST_PORT", platform::utf16_from_utf8_replacing(std::to_string(server.port()))},
       {L"UPDATER_SELF_UPDATE_KEY", platform::utf16_from_utf8_replacing(keys.public_hex())},
       {L"UPDATER_SELF_UPDATE_OUT", out.path().wstring()}});
  ASSERT_NE(child.hProcess, nullptr);

  // What the child starts, and every window that the processes it starts
  // (and theirs) show, watched while it runs and while the helper runs.
  std::set<std::wstring> started_by_child;
  // Each window as it was seen first: its title, class and process.
  std::map<HWND, std::string> shown;
  std::set<DWORD> started{child.dwProcessId};
  const auto look_at_windows = [&] {
    add_descendants(started);
    std::set<DWORD> helpers = started;
    helpers.erase(child.dwProcessId);
    for (HWND window : windows_shown_by(helpers)) {
      if (shown.count(window)) continue;
      DWORD owner = 0;
      ::GetWindowThreadProcessId(window, &owner);
      wchar_t class_name[128] = L"";
      ::GetClassNameW(window, class_name, 128);
      shown[window] = text_of(window) + " [" + platform::utf8_from_utf16(class_name) + "] of process " +
                      std::to_string(owner);
    }
  };
  DWORD waited = WAIT_TIMEOUT;
  for (int i = 0; i < 6000 && waited == WAIT_TIMEOUT; ++i) {
    for (const std::wstring& name : children_of(child.dwProcessId)) started_by_child.insert(name);
    look_at_windows();
    waited = ::WaitForSingleObject(child.hProcess, 10);
  }
  DWORD status = 1;
  ::GetExitCodeProcess(child.hProcess, &status);
  const DWORD child_id = child.dwProcessId;
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "the window closed by itself";
  EXPECT_EQ(status, 0u);

  EXPECT_EQ(test::read_file(out.path() / "statuses.txt"),
            "Select a version and click Check for Updates...\n"
            "Connecting to server (Zelth.Main)...\n"
            "Checking for launcher updates...\n"
            "Downloading launcher update v2...\n" +
                std::string(restarting) + "\n");
  const int closed_after = std::stoi(test::read_file(out.path() / "closed_after_ms.txt"));
  EXPECT_GE(closed_after, 290);
  EXPECT_LT(closed_after, 3000);
  EXPECT_EQ(test::read_file(out.path() / "new_build.bin"), new_build) << "updater.exe.new, byte for byte";
  const std::string executable = platform::utf8_from_utf16(updater.wstring());
  // Wine's command interpreter runs a helper of its own.
  EXPECT_EQ(test::read_file(out.path() / "script.bat"),
            test::running_under_wine()
                ? platform::wine_helper_script_text(executable, executable + ".new")
                : platform::helper_script_text(executable, executable + ".new", child_id))
      << "the helper script, byte for byte";
  EXPECT_TRUE(started_by_child.count(L"cmd.exe")) << "the helper runs in cmd.exe";
  // No game file was looked at: the run ended with the restart.
  for (const auto& request : server.requests())
    EXPECT_NE(request.target, test::in_client_folder("manifest.json"));

  // The helper finishes: the new build in place of the old one, started
  // from the same folder, and nothing left beside it.
  EXPECT_TRUE(eventually([&] {
    look_at_windows();
    return helper_finished(updater, new_build, std::chrono::milliseconds(0));
  })) << "updater.exe replaced, its script and new build gone";
  std::vector<std::string> shown_titles;
  for (const auto& [window, seen] : shown) shown_titles.push_back(seen);
  EXPECT_EQ(shown_titles, std::vector<std::string>{}) << "the helper showed no window";
  std::ofstream(install / "go") << "";
  EXPECT_TRUE(eventually([&] { return fs::exists(install / "probe.txt"); }))
      << "the new build started in the updater's folder";
}

TEST_P(SelfUpdateIn, the_new_build_takes_over_shows_its_window_and_installs_the_game_at_its_press) {
  const fs::path install = folder();
  test::TempDir out;
  test::TestServer server;
  test::TestKeyPair keys;
  const fs::path updater = install / "updater.exe";
  const std::string old_build =
      test::read_file(fs::path(platform::utf16_from_utf8_replacing(platform::current_executable_path())));
  std::ofstream(updater, std::ios::binary) << old_build;
  // The newer build is this program again, told apart by the mark at its end.
  const std::string new_build = old_build + newer_build_mark;
  const std::string manifest =
      ordered_json{{"version", 2}, {"filename", "updater.exe"}, {"hash", get_md5_bytes(new_build)}}.dump();
  server.serve(test::in_client_folder("updater_manifest.json"), manifest);
  server.serve(test::in_client_folder("updater_manifest.json.sig"), keys.sign_hex(manifest) + "\n");
  server.serve(test::in_client_folder("updater.exe"), new_build);
  test::publish_game(server, keys);

  PROCESS_INFORMATION child = start_child(
      updater, install,
      {{L"UPDATER_WINDOW_TEST_CHILD", L"self_update"},
       {L"UPDATER_WINDOW_TEST_PORT", platform::utf16_from_utf8_replacing(std::to_string(server.port()))},
       {L"UPDATER_SELF_UPDATE_KEY", platform::utf16_from_utf8_replacing(keys.public_hex())},
       {L"UPDATER_SELF_UPDATE_OUT", out.path().wstring()}});
  ASSERT_NE(child.hProcess, nullptr);
  const DWORD waited = ::WaitForSingleObject(child.hProcess, 60'000);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(child.hProcess, 1);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0);
  ASSERT_EQ(test::read_file(out.path() / "statuses.txt").ends_with(std::string(restarting) + "\n"), true);

  // The new build's own window, started by the helper, runs the update.
  ASSERT_TRUE(eventually([&] { return fs::exists(out.path() / "v2_statuses.txt"); }))
      << "the new build started and its run ended";
  const std::string statuses = test::read_file(out.path() / "v2_statuses.txt");
  EXPECT_TRUE(
      statuses.starts_with("Select a version and click Check for Updates...\n"
                           "Connecting to server (Zelth.Main)...\n"
                           "Checking for launcher updates...\n"))
      << statuses;
  EXPECT_TRUE(statuses.ends_with(std::string(up_to_date) + "\n")) << statuses;
  EXPECT_EQ(statuses.find("Downloading launcher update"), std::string::npos) << statuses;
  EXPECT_EQ(test::read_file(install / "a.txt"), "content of a.txt");
  EXPECT_EQ(test::read_file(install / "data" / "b.bin"), "content of data/b.bin");
  EXPECT_TRUE(helper_finished(updater, new_build));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(install))
    left.insert(platform::utf8_from_utf16(entry.path().filename().wstring()));
  // The lock file and the record of installed files are every run's own.
  EXPECT_EQ(left, (std::set<std::string>{"a.txt", "data", "updater-record.json", "updater.exe", "updater.ini",
                                         "updater.lock"}))
      << "nothing left beside the updater";
}

}  // namespace
}  // namespace updater

int main(int argc, char** argv) {
  const std::string child = updater::environment("UPDATER_WINDOW_TEST_CHILD");
  if (child == "self_update") return updater::self_update_child();
  if (child == "close_during_run") return updater::close_during_run_child();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
