// Figures of the window during a large update run, printed, never asserted:
//
//   window_bench [ENTRIES [TO_DOWNLOAD]]
//
// Publishes a signed manifest of ENTRIES files (100,000 by default) on a
// server on 127.0.0.1, with all but TO_DOWNLOAD (1,000) of them already in the
// installation folder, then runs the update once through the window
// (offscreen) while a timer on the UI thread measures the longest gap between
// two of its turns, and once through updater-cli on the same tree.
#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/window/bench_tree.hpp"
#include "config/config.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "ui/qt/window.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using updater::ordered_json;

using updater::bench::install_bench_configuration;
using updater::bench::lay_out;
using updater::bench::make_tree;
using updater::bench::publish;
using updater::bench::Tree;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct WindowFigures {
  double run_seconds = 0;
  double longest_stall_ms = 0;
  std::string status;
};

WindowFigures run_through_window() {
  WindowFigures figures;
  updater::QtUpdaterApp app(new QWidget);
  const QPointer<QWidget> window = app.root;
  app.root->show();

  auto last_turn = Clock::now();
  Clock::time_point started;
  bool running = false;
  QTimer turn;
  turn.setInterval(1);
  QObject::connect(&turn, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    if (running) {
      figures.longest_stall_ms = std::max(figures.longest_stall_ms,
                                          std::chrono::duration<double, std::milli>(now - last_turn).count());
      if (!app.run_in_progress() && app.btn_update->isEnabled()) {
        figures.run_seconds = seconds_since(started);
        figures.status = app.status_var.get().toStdString();
        running = false;
        QCoreApplication::quit();
      }
    }
    last_turn = now;
  });
  QTimer::singleShot(100, [&] {
    started = Clock::now();
    last_turn = started;
    running = true;
    app.btn_update->click();
  });
  turn.start();
  QCoreApplication::exec();
  // Ending the loop may close the window, which destroys it.
  delete window.data();
  return figures;
}

double run_through_cli(const fs::path& install, const fs::path& config_file, const fs::path& output) {
  const std::string command = std::string("'") + UPDATER_CLI + "' --install-dir '" + install.string() +
                              "' --config '" + config_file.string() + "' --client Zelth.Main >'" +
                              output.string() + "' 2>/dev/null";
  const auto started = Clock::now();
  const int status = std::system(command.c_str());
  const double elapsed = seconds_since(started);
  if (status != 0) std::fprintf(stderr, "updater-cli ended with status %d\n", status);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t entries = argc > 1 ? std::stoul(argv[1]) : 100'000;
  const std::size_t to_download = argc > 2 ? std::stoul(argv[2]) : 1'000;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::optional<QApplication> application;
  {
    const updater::EventDispatcherChoice dispatcher;
    application.emplace(argc, argv);
  }

  updater::test::TempDir install;
  updater::test::TestServer server;
  updater::test::TestKeyPair keys;
  const Tree tree = make_tree(entries, to_download);

  publish(tree, server, keys);
  install_bench_configuration(server, keys, install.path());

  const fs::path config_file = install.file("bench-config.json");
  {
    ordered_json config = {
        {"connection",
         {{"server_address", "127.0.0.1"}, {"server_port", server.port()}, {"use_https", false}}},
        {"access_keys", {{"Zelth.Main", updater::bench::access_key}}},
        {"default_client", "Zelth.Main"},
        {"signing_keys", {{"public", keys.public_hex()}}}};
    std::ofstream(config_file) << config.dump();
  }

  std::printf("%zu manifest entries, %zu of them downloaded in each run\n", entries, tree.to_download);
  // A first run through the console warms the file cache for both. Then the
  // two take turns, twice each, since other work on the machine shows in
  // any single run.
  lay_out(tree, install.path());
  run_through_cli(install.path(), config_file, install.file("cli-warm-up.txt"));

  double best_window = 0;
  double best_cli = 0;
  double longest_stall = 0;
  for (int round = 1; round <= 2; ++round) {
    lay_out(tree, install.path());
    const WindowFigures window = run_through_window();
    lay_out(tree, install.path());
    const double cli_seconds = run_through_cli(install.path(), config_file, install.file("cli-output.txt"));
    std::printf(
        "round %d: window %.2f s (longest event-loop stall %.1f ms, last status: %s), updater-cli %.2f s\n",
        round, window.run_seconds, window.longest_stall_ms, window.status.c_str(), cli_seconds);
    best_window = round == 1 ? window.run_seconds : std::min(best_window, window.run_seconds);
    best_cli = round == 1 ? cli_seconds : std::min(best_cli, cli_seconds);
    longest_stall = std::max(longest_stall, window.longest_stall_ms);
  }
  std::printf("longest event-loop stall: %.1f ms (target under 50 ms)\n", longest_stall);
  std::printf("best run: window %.2f s, updater-cli %.2f s, window / updater-cli %.2f (target within 1.20)\n",
              best_window, best_cli, best_window / best_cli);
  return 0;
}
