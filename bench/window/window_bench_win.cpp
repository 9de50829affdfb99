// Figures of the Win32 window during a large update run under Wine,
// printed, never asserted:
//
//   win32_window_bench.exe [ENTRIES [TO_DOWNLOAD]]
//
// Publishes a signed manifest of ENTRIES files (100,000 by default) on a
// server on 127.0.0.1, with all but TO_DOWNLOAD (1,000) of them already in
// the installation folder, and runs the update twice through the window
// while its message loop measures the longest gap between two of its turns
// (one message handled, or a wait of at most a millisecond).
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/window/bench_tree.hpp"
#include "config/config.hpp"
#include "platform/utf8.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "ui/win32/window.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using updater::bench::install_bench_configuration;
using updater::bench::lay_out;
using updater::bench::make_tree;
using updater::bench::publish;
using updater::bench::Tree;

struct Figures {
  double run_seconds = 0;
  double longest_stall_ms = 0;
  std::string status;
};

Figures run_through_window() {
  Figures figures;
  updater::win32::UpdaterApp app;
  ::ShowWindow(app.root, SW_SHOWNORMAL);
  ::UpdateWindow(app.root);
  const auto started = Clock::now();
  ::SendMessageW(app.btn_update, BM_CLICK, 0, 0);
  auto last_turn = Clock::now();
  for (;;) {
    MSG message;
    if (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    } else {
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
    }
    const auto now = Clock::now();
    figures.longest_stall_ms = std::max(figures.longest_stall_ms,
                                        std::chrono::duration<double, std::milli>(now - last_turn).count());
    last_turn = now;
    if (!app.run_in_progress() && ::IsWindowEnabled(app.btn_update)) break;
  }
  figures.run_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const int length = ::GetWindowTextLengthW(app.window().status_line);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(app.window().status_line, text.data(), length + 1)));
  figures.status = updater::platform::utf8_from_utf16(text);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t entries = argc > 1 ? std::stoul(argv[1]) : 100'000;
  const std::size_t to_download = argc > 2 ? std::stoul(argv[2]) : 1'000;

  updater::test::TempDir install;
  updater::test::TestServer server;
  updater::test::TestKeyPair keys;
  const Tree tree = make_tree(entries, to_download);

  publish(tree, server, keys);
  install_bench_configuration(server, keys, install.path());

  std::printf("%zu manifest entries, %zu of them downloaded in each run\n", entries, tree.to_download);
  for (int round = 1; round <= 2; ++round) {
    lay_out(tree, install.path());
    const Figures figures = run_through_window();
    std::printf("round %d: window %.2f s, longest message-loop stall %.1f ms, last status: %s\n", round,
                figures.run_seconds, figures.longest_stall_ms, figures.status.c_str());
    std::fflush(stdout);
  }
  return 0;
}
