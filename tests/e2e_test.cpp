// End-to-end runs: a sample game published with updater-publish, served by a
// real nginx on 127.0.0.1, brought into an empty installation by updater-cli
// with a config.json that points at it, and once through the real window.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/files.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree.hpp"
#include "ui/qt/window.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

const std::string access_key = "e2e0c1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e";
const std::string client_name = "Demo.Main";
const std::string up_to_date = "Client 'Demo.Main' is up to date! Ready to play.";

std::string quoted(const fs::path& path) { return "'" + path.native() + "'"; }

struct Ran {
  int status = -1;
  std::vector<std::string> lines;  // standard output, one status a line
};

Ran run(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return ran;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) ran.lines.push_back(line);
  return ran;
}

using test::tree_contents;

std::string noise(std::size_t n) {
  std::mt19937 random(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(random());
  return s;
}

std::string text(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "Orvanel keeps its maps as plain lines of text. ";
  s.resize(n);
  return s;
}

// The sample game, published with the tool under a fresh key into the
// folder that nginx serves.
class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() : EndToEnd(noise(40000)) {}

  explicit EndToEnd(const std::string& game_executable) {
    game_.write("system/orvanel.exe", game_executable);
    game_.write("data/maps/first map.txt", text(60000));
    game_.write("data/\xc3\xa9quipe #2.cfg", "team=2\n");
    game_.write("readme.txt", "Welcome.\n");
    const Ran key = run(std::string(UPDATER_PUBLISH_EXE) + " keygen --out " + quoted(work_.file("key.pem")));
    if (key.status != 0 || key.lines.size() != 1) throw std::runtime_error("keygen failed");
    public_hex_ = key.lines[0];
    const Ran built = run(std::string(UPDATER_PUBLISH_EXE) + " build --key " + quoted(work_.file("key.pem")) +
                          " --from " + quoted(game_.path()) + " --to " + quoted(www_.file(access_key)));
    if (built.status != 0) throw std::runtime_error("build failed");
    nginx_ = std::make_unique<test::NginxServer>(www_.path());
  }

  fs::path write_config(const std::string& public_hex) {
    const std::string json = R"({
  "connection": {"server_address": "127.0.0.1", "server_port": )" +
                             std::to_string(nginx_->port()) + R"(, "use_https": false},
  "access_keys": {")" + client_name +
                             R"(": ")" + access_key + R"("},
  "default_client": ")" + client_name +
                             R"(",
  "signing_keys": {"public": ")" +
                             public_hex + R"("},
  "require_signature": true
}
)";
    return work_.write("config.json", json);
  }

  Ran verify_over_http() {
    return run(std::string(UPDATER_PUBLISH_EXE) + " verify --public-key " + public_hex_ + " " +
               nginx_->url() + access_key + "/");
  }

  Ran update(const fs::path& install, const std::string& public_hex) {
    return run(std::string(UPDATER_CLI_EXE) + " --install-dir " + quoted(install) + " --config " +
               quoted(write_config(public_hex)) + " --client " + client_name);
  }

  // The installation without the settings file that the run leaves there.
  static std::map<std::string, std::string> game_files(const fs::path& install) {
    auto files = tree_contents(install);
    // The updater's own files beside the game's.
    files.erase("updater.ini");
    files.erase("updater.lock");
    files.erase("updater-record.json");
    return files;
  }

  test::TempDir work_;
  test::TempDir game_;
  test::TempDir www_;
  std::unique_ptr<test::NginxServer> nginx_;
  std::string public_hex_;
};

TEST_F(EndToEnd, the_console_updater_installs_the_published_game_and_finds_it_up_to_date_next_time) {
  test::TempDir install;
  const Ran first = update(install.path(), public_hex_);
  EXPECT_EQ(first.status, 0);
  ASSERT_FALSE(first.lines.empty());
  EXPECT_EQ(first.lines.front(), "Connecting to server (Demo.Main)...");
  EXPECT_EQ(first.lines.back(), up_to_date);
  EXPECT_EQ(game_files(install.path()), tree_contents(game_.path()));
  // The compressible map came as its compressed copy, the rest plain.
  const std::string log = nginx_->access_log();
  EXPECT_NE(log.find("GET /" + access_key + "/data/maps/first%20map.txt.gz HTTP/1.1 200"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("GET /" + access_key + "/data/maps/first%20map.txt HTTP/1.1"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /" + access_key + "/data/%C3%A9quipe%20%232.cfg HTTP/1.1 200"), std::string::npos)
      << log;

  const Ran second = update(install.path(), public_hex_);
  EXPECT_EQ(second.status, 0);
  for (const auto& line : second.lines) EXPECT_FALSE(line.starts_with("Downloading")) << line;
  EXPECT_EQ(second.lines.back(), up_to_date);

  // The tool's own check of the served folder agrees.
  const Ran verified = verify_over_http();
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(verified.lines, std::vector<std::string>{"OK: 4 files, 1 compressed copies"});
}

// A deployment that renames its documents: the game published with its
// deployment file reaches the updater that carries the same names, which
// asks for nothing under the default names.
TEST_F(EndToEnd, a_game_published_under_a_deployments_own_names_is_installed_by_its_updater) {
  const std::string renamed_key = std::string(63, 'd') + "1";
  const std::string names = R"(
  "paths": {"settings_filename": "kest.ini"},
  "manifest": {"manifest_filename": "kest~game.json", "compressed_suffix": ".z"},
  "self_update": {"updater_manifest_filename": "kest-updater.json"})";
  const fs::path deployment = work_.write("kest-deployment.json", R"({
  "connection": {"server_address": "127.0.0.1", "server_port": )" + std::to_string(nginx_->port()) +
                                                                      R"(, "use_https": false},
  "access_keys": {")" + client_name + R"(": ")" + renamed_key + R"("},
  "signing_keys": {"public": ")" + public_hex_ + R"("},)" + names + "\n}\n");
  const Ran built = run(std::string(UPDATER_PUBLISH_EXE) + " build --key " + quoted(work_.file("key.pem")) +
                        " --from " + quoted(game_.path()) + " --to " + quoted(www_.file(renamed_key)) +
                        " --deployment " + quoted(deployment));
  ASSERT_EQ(built.status, 0);
  // The updater built with that file: its config.json holds the same
  // members, and a signature is required as in a packaged build.
  std::string config = test::read_file(deployment);
  config.insert(config.rfind('}'), ",\n  \"require_signature\": true\n");
  const fs::path config_file = work_.write("kest-config.json", config);
  test::TempDir install;
  const Ran ran = run(std::string(UPDATER_CLI_EXE) + " --install-dir " + quoted(install.path()) +
                      " --config " + quoted(config_file) + " --client " + client_name);
  EXPECT_EQ(ran.status, 0);
  ASSERT_FALSE(ran.lines.empty());
  EXPECT_EQ(ran.lines.back(), up_to_date);
  auto files = tree_contents(install.path());
  files.erase("updater.lock");
  files.erase("updater-record.json");
  EXPECT_EQ(files, tree_contents(game_.path()));
  const std::string log = nginx_->access_log();
  EXPECT_NE(log.find("GET /" + renamed_key + "/kest~game.json HTTP/1.1 200"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /" + renamed_key + "/kest~game.json.sig HTTP/1.1 200"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /" + renamed_key + "/data/maps/first%20map.txt.z HTTP/1.1 200"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("/" + renamed_key + "/manifest.json"), std::string::npos) << log;
  EXPECT_EQ(log.find(".gz"), std::string::npos) << log;
}

struct Tampering {
  const char* name;
  std::function<void(const test::TempDir& www)> apply;
  bool wrong_key;
  int status;
  std::string last_line;
  int verify_status;  // updater-publish verify with the deployment's key, over HTTP
};

TEST_F(EndToEnd, what_was_changed_on_the_server_after_publishing_ends_the_run_in_its_outcome) {
  const std::string refused =
      "Security error: manifest.json: signature verification failed - refusing to use it. The server may be "
      "compromised, or the signing keys are out of sync.";
  const std::vector<Tampering> rows = {
      {"a game file replaced",
       [](const test::TempDir& www) { www.write(access_key + "/system/orvanel.exe", "not the game"); }, false,
       1, "Error: system/orvanel.exe: downloaded file hash mismatch", 1},
      {"a compressed copy damaged: the plain file is taken without a word",
       [](const test::TempDir& www) { www.write(access_key + "/data/maps/first map.txt.gz", "garbage"); },
       false, 0, up_to_date, 1},
      {"the manifest edited",
       [](const test::TempDir& www) {
         std::string m = www.read(access_key + "/manifest.json");
         m.insert(m.find('{') + 1, "\n  \"extra.txt\": {\"hash\": \"0123456789abcdef0123456789abcdef\"},");
         www.write(access_key + "/manifest.json", m);
       },
       false, 2, refused, 1},
      {"the signature file removed",
       [](const test::TempDir& www) { fs::remove(www.file(access_key + "/manifest.json.sig")); }, false, 2,
       refused, 1},
      {"signed by another key than the updater's", [](const test::TempDir&) {}, true, 2, refused, 0},
  };
  const std::string manifest = www_.read(access_key + "/manifest.json");
  const std::string signature = www_.read(access_key + "/manifest.json.sig");
  const std::string exe = www_.read(access_key + "/system/orvanel.exe");
  const std::string gz = www_.read(access_key + "/data/maps/first map.txt.gz");
  for (const auto& row : rows) {
    row.apply(www_);
    test::TempDir install;
    const Ran ran = update(install.path(), row.wrong_key ? std::string(64, '1') : public_hex_);
    EXPECT_EQ(ran.status, row.status) << row.name;
    ASSERT_FALSE(ran.lines.empty()) << row.name;
    EXPECT_EQ(ran.lines.back(), row.last_line) << row.name;
    EXPECT_EQ(verify_over_http().status, row.verify_status) << row.name;
    if (row.status == 0) {
      EXPECT_EQ(game_files(install.path()), tree_contents(game_.path())) << row.name;
    }
    if (row.status == 2) {
      EXPECT_EQ(game_files(install.path()), (std::map<std::string, std::string>{})) << row.name;
    }
    www_.write(access_key + "/manifest.json", manifest);
    www_.write(access_key + "/manifest.json.sig", signature);
    www_.write(access_key + "/system/orvanel.exe", exe);
    www_.write(access_key + "/data/maps/first map.txt.gz", gz);
  }
}

// Runs the event loop until `done` holds. The bound only keeps a broken
// build from hanging; nothing here depends on how fast a run is.
bool wait_until(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 120'000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

TEST_F(EndToEnd, the_window_installs_the_published_game_when_check_for_updates_is_pressed) {
  test::TempDir install;
  // The window settles its configuration as the development build does:
  // the same config.json that the console pass uses.
  write_config(public_hex_);
  Config c = builtin_config();
  apply_config_overrides(c, work_.read("config.json"));
  StartContext start;
  start.mode = RunMode::Development;
  start.program_dir = install.path().native();
  start.working_dir = std::string(UPDATER_SOURCE_DIR) + "/resources";
  derive_paths(c, start);
  test::ConfigScope scope(c);

  std::vector<std::string> dialogs;
  UpdaterAppOptions options;
  options.error_dialog = [&](QWidget*, const QString&, const QString& text) {
    dialogs.push_back(text.toStdString());
  };
  QPointer<QWidget> window = new QWidget;
  {
    QtUpdaterApp app(window.data(), options);
    window->show();
    EXPECT_EQ(app.mode_var.get().toStdString(), client_name);
    app.btn_update->click();
    ASSERT_TRUE(wait_until([&] { return !app.run_in_progress(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(app.status_var.get().toStdString(), up_to_date);
    EXPECT_TRUE(app.btn_play->isEnabled());
    EXPECT_TRUE(app.btn_update->isEnabled());
    EXPECT_EQ(app.progress->value(), app.progress->maximum());
    delete window.data();
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(dialogs, std::vector<std::string>{});
  EXPECT_EQ(game_files(install.path()), tree_contents(game_.path()));
}

// A native game: a script that notes the folder it was started in.
class NativeGame : public EndToEnd {
 protected:
  NativeGame() : EndToEnd("#!/bin/sh\npwd > started.txt\n") {}
};

TEST_F(NativeGame, installed_into_an_empty_folder_it_starts_at_play) {
  test::TempDir install;
  write_config(public_hex_);
  Config c = builtin_config();
  apply_config_overrides(c, work_.read("config.json"));
  StartContext start;
  start.mode = RunMode::Development;
  start.program_dir = install.path().native();
  start.working_dir = std::string(UPDATER_SOURCE_DIR) + "/resources";
  derive_paths(c, start);
  test::ConfigScope scope(c);
  // Play makes the game's folder the working directory of the whole
  // process; the tests after this one keep theirs.
  const fs::path working_dir = fs::current_path();

  std::vector<std::string> dialogs;
  UpdaterAppOptions options;
  options.error_dialog = [&](QWidget*, const QString&, const QString& text) {
    dialogs.push_back(text.toStdString());
  };
  QPointer<QWidget> window = new QWidget;
  {
    QtUpdaterApp app(window.data(), options);
    window->show();
    EXPECT_FALSE(app.btn_play->isEnabled()) << "nothing installed yet";
    app.btn_update->click();
    ASSERT_TRUE(wait_until([&] { return !app.run_in_progress(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(app.status_var.get().toStdString(), up_to_date);
    ASSERT_TRUE(app.btn_play->isEnabled());
    app.btn_play->click();
    QCoreApplication::processEvents();
  }
  const fs::path started = install.file("system/started.txt");
  const bool game_ran = wait_until([&] { return fs::exists(started) && fs::file_size(started) > 0; });
  fs::current_path(working_dir);
  EXPECT_TRUE(game_ran) << "the game started";
  EXPECT_TRUE(window.isNull()) << "Play closed the window";
  EXPECT_EQ(dialogs, std::vector<std::string>{});
  if (game_ran) {
    EXPECT_EQ(install.read("system/started.txt"), fs::canonical(install.file("system")).string() + "\n")
        << "in its own folder";
  }
  if (!window.isNull()) delete window.data();
}

}  // namespace
}  // namespace updater

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
