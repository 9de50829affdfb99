// updater-cli as a deployer runs it: the built program, started as a child
// process against a signed client folder on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "engine/digest.hpp"
#include "tests/support/files.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

extern char** environ;

namespace updater {
namespace {

const std::string zelth_key = "5a656c74682e4d61696e0000000000000000000000000000000000000000abcd";
const std::string borva_key = std::string(64, 'b');

struct Finished {
  int status = -1;
  std::string out;
  std::string err;

  std::vector<std::string> out_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Runs updater-cli with `args`, its standard output and error going to files
// in `scratch`, and waits for it.
Finished run_cli(const std::vector<std::string>& args, const std::filesystem::path& scratch) {
  const std::string out_file = (scratch / "stdout").string();
  const std::string err_file = (scratch / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::string> argv_text = {UPDATER_CLI_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, UPDATER_CLI_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Finished finished;
  if (spawned != 0) return finished;
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
  }
  if (WIFEXITED(wait_status)) finished.status = WEXITSTATUS(wait_status);
  finished.out = test::read_file(out_file);
  finished.err = test::read_file(err_file);
  return finished;
}

class Cli : public ::testing::Test {
 protected:
  Cli() {
    std::filesystem::create_directory(scratch_.path() / "game");
    ordered_json settings = {
        {"connection",
         {{"server_address", "127.0.0.1"}, {"server_port", server_.port()}, {"use_https", false}}},
        {"access_keys", {{"Zelth.Main", zelth_key}, {"Borva.Main", borva_key}}},
        {"default_client", "Zelth.Main"},
        {"signing_keys", {{"public", keys_.public_hex()}}},
        {"require_signature", true},
    };
    scratch_.write("config.json", settings.dump());
  }

  std::string game_dir() const { return (scratch_.path() / "game").string(); }
  std::string config_file() const { return scratch_.file("config.json").string(); }

  void publish(const std::string& key, const ordered_json& manifest) {
    const std::string text = manifest.dump();
    server_.serve("/" + key + "/manifest.json", text);
    server_.serve("/" + key + "/manifest.json.sig", keys_.sign_hex(text) + "\n");
  }
  void serve(const std::string& key, const std::string& path, const std::string& content) {
    server_.serve("/" + key + "/" + path, content);
  }

  Finished run(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--install-dir", game_dir(), "--config", config_file()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_cli(args, scratch_.path());
  }

  test::TempDir scratch_;
  test::TestServer server_;
  test::TestKeyPair keys_;
};

TEST_F(Cli, a_successful_run_prints_every_status_in_order_and_exits_zero) {
  publish(zelth_key, {{"same.txt", {{"hash", get_md5_bytes("same")}}},
                      {"maps/new.map", {{"hash", get_md5_bytes("map")}}}});
  serve(zelth_key, "maps/new.map", "map");
  scratch_.write("game/same.txt", "same");

  const Finished finished = run();
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out_lines(),
            (std::vector<std::string>{"Connecting to server (Zelth.Main)...", "Checking: same.txt",
                                      "Checking: maps/new.map", "Downloading (1/1): maps/new.map",
                                      "Client 'Zelth.Main' is up to date! Ready to play."}));
  EXPECT_EQ(finished.err,
            "progress 0/2\nprogress 0/2\nprogress 1/2\nprogress 0/1\nprogress 0/1\nprogress 1/1\n");
  EXPECT_EQ(scratch_.read("game/maps/new.map"), "map");
}

TEST_F(Cli, an_install_folder_and_file_names_with_spaces_and_accents_are_used_as_written) {
  const std::string folder = (scratch_.path() / "Spiel Ordner \u00e9").string();
  std::filesystem::create_directory(folder);
  publish(zelth_key, {{"maps/big castle \u00e9.map", {{"hash", get_md5_bytes("castle")}}}});
  serve(zelth_key, "maps/big%20castle%20%C3%A9.map", "castle");

  const Finished finished = run_cli({"--install-dir", folder, "--config", config_file()}, scratch_.path());
  EXPECT_EQ(finished.status, 0) << finished.out << finished.err;
  EXPECT_EQ(finished.out_lines().at(2), "Downloading (1/1): maps/big castle \u00e9.map");
  EXPECT_EQ(scratch_.read("Spiel Ordner \u00e9/maps/big castle \u00e9.map"), "castle");
}

TEST_F(Cli, without_client_it_takes_the_settings_file_and_creates_it_on_a_first_start) {
  publish(zelth_key, ordered_json::object());
  publish(borva_key, ordered_json::object());

  const Finished first = run();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out_lines().front(), "Connecting to server (Zelth.Main)...");
  EXPECT_TRUE(std::filesystem::is_regular_file(scratch_.path() / "game" / "updater.ini"));

  scratch_.write("game/updater.ini", "[updater]\nclient = Borva.Main\n");
  const Finished second = run();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out_lines(),
            (std::vector<std::string>{"Connecting to server (Borva.Main)...",
                                      "Client 'Borva.Main' is up to date! Ready to play."}));

  const Finished chosen = run({"--client", "Zelth.Main"});
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(chosen.out_lines().front(), "Connecting to server (Zelth.Main)...");
  EXPECT_EQ(scratch_.read("game/updater.ini"), "[updater]\nclient = Borva.Main\n");
}

TEST_F(Cli, a_failed_run_prints_the_error_last_and_exits_one) {
  publish(zelth_key, {{"missing.txt", {{"hash", get_md5_bytes("x")}}}});

  const Finished finished = run();
  EXPECT_EQ(finished.status, 1) << finished.err;
  const auto lines = finished.out_lines();
  ASSERT_EQ(lines.size(), 4u) << finished.out;
  EXPECT_EQ(lines[2], "Downloading (1/1): missing.txt");
  EXPECT_TRUE(lines[3].starts_with("Error: ")) << lines[3];
}

TEST_F(Cli, a_refused_path_prints_the_security_error_and_its_message_on_stderr_and_exits_two) {
  publish(zelth_key,
          {{"ok.txt", {{"hash", get_md5_bytes("ok")}}}, {"../out.txt", {{"hash", get_md5_bytes("x")}}}});
  serve(zelth_key, "ok.txt", "ok");

  const Finished finished = run();
  EXPECT_EQ(finished.status, 2) << finished.err;
  const std::string message = "Path traversal attempt in manifest: '../out.txt'";
  EXPECT_EQ(finished.out_lines(),
            (std::vector<std::string>{"Connecting to server (Zelth.Main)...", "Checking: ok.txt",
                                      "Checking: ../out.txt", "Security error: " + message}));
  EXPECT_NE(finished.err.find("Update blocked: " + message + "\n"), std::string::npos) << finished.err;
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "game" / "ok.txt"));
}

TEST_F(Cli, a_default_client_missing_from_the_table_is_a_failed_run) {
  scratch_.write("config.json", ordered_json{{"default_client", "Nowhere.Main"}}.dump());

  const Finished finished = run();
  EXPECT_EQ(finished.status, 1) << finished.err;
  EXPECT_EQ(
      finished.out_lines(),
      std::vector<std::string>{"Error: No access key is configured for the client version 'Nowhere.Main'"});
  EXPECT_TRUE(server_.requests().empty());
}

// A deployment over HTTPS whose server's certificate comes from a private
// authority: refused with the system's roots alone, trusted with --ca-file.
TEST_F(Cli, a_private_certificate_authority_is_trusted_with_ca_file) {
  test::TestServer tls(test::Transport::Tls);
  const std::string text = ordered_json{{"a.txt", {{"hash", get_md5_bytes("a")}}}}.dump();
  tls.serve("/" + zelth_key + "/manifest.json", text);
  tls.serve("/" + zelth_key + "/manifest.json.sig", keys_.sign_hex(text) + "\n");
  tls.serve("/" + zelth_key + "/a.txt", "a");
  ordered_json settings = ordered_json::parse(scratch_.read("config.json"));
  settings["connection"] = {
      {"server_address", "localhost"}, {"server_port", tls.port()}, {"use_https", true}};
  scratch_.write("config.json", settings.dump());

  const Finished refused = run();
  EXPECT_EQ(refused.status, 1) << refused.err;
  ASSERT_FALSE(refused.out_lines().empty());
  EXPECT_TRUE(refused.out_lines().back().starts_with(
      "Error: Request to https://localhost:" + std::to_string(tls.port()) + "/" + zelth_key +
      "/manifest.json failed: the server's certificate does not chain to a trusted root"))
      << refused.out;
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "game" / "a.txt"));

  const Finished trusted = run({"--ca-file", test::TestServer::ca_file()});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_EQ(scratch_.read("game/a.txt"), "a");
  EXPECT_TRUE(tls.requests().size() >= 3u);
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // {game} and {config} stand for the test's folders
  std::string complaint;
};

class CliUsage : public Cli, public ::testing::WithParamInterface<UsageCase> {
 protected:
  std::string with_folders(std::string text) const {
    for (const auto& [mark, value] :
         {std::pair{std::string("{game}"), game_dir()}, {"{config}", config_file()}}) {
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
        text.replace(at, mark.size(), value);
      }
    }
    return text;
  }
};

TEST_P(CliUsage, exits_64_naming_the_problem_without_contacting_the_server) {
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(with_folders(arg));
  const Finished finished = run_cli(args, scratch_.path());
  EXPECT_EQ(finished.status, 64);
  EXPECT_EQ(finished.out, "");
  EXPECT_TRUE(finished.err.starts_with("updater-cli: " + with_folders(GetParam().complaint) +
                                       "\nUsage: updater-cli --install-dir DIR"))
      << finished.err;
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "game" / "updater.ini"));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CliUsage,
    ::testing::Values(
        UsageCase{"nothing", {}, "--install-dir is required"},
        UsageCase{"no_install_dir", {"--config", "{config}"}, "--install-dir is required"},
        UsageCase{"unknown_option", {"--install-dir", "{game}", "--verbose"}, "unknown option '--verbose'"},
        UsageCase{"missing_value", {"--install-dir"}, "option --install-dir needs a value"},
        UsageCase{"repeated",
                  {"--install-dir", "{game}", "--client=Zelth.Main", "--client", "Borva.Main"},
                  "option --client is given more than once"},
        UsageCase{"install_dir_not_a_folder",
                  {"--install-dir", "{config}"},
                  "--install-dir {config} is not a folder"},
        UsageCase{"unknown_client",
                  {"--install-dir", "{game}", "--config", "{config}", "--client", "Zelth.Test"},
                  "unknown client version 'Zelth.Test'"},
        UsageCase{"missing_config",
                  {"--install-dir", "{game}", "--config", "{game}/none.json"},
                  "cannot read the configuration file {game}/none.json"},
        UsageCase{"config_a_folder",
                  {"--install-dir", "{game}", "--config", "{game}"},
                  "cannot read the configuration file {game}"},
        UsageCase{"missing_ca_file",
                  {"--install-dir", "{game}", "--config", "{config}", "--ca-file", "{game}/none.pem"},
                  "cannot read the certificate authority file {game}/none.pem"},
        UsageCase{"repeated_ca_file",
                  {"--install-dir", "{game}", "--ca-file", "{config}", "--ca-file={config}"},
                  "option --ca-file is given more than once"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Cli, a_named_pipe_as_config_is_an_unreadable_configuration_and_never_holds_the_start) {
  const std::string pipe = (scratch_.path() / "config.pipe").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Should the program open the pipe and wait for a writer, one comes after
  // a while and closes at once: the run then fails this test instead of
  // holding it.
  std::promise<void> finished_run;
  std::thread writer([&, done = finished_run.get_future()] {
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return;
    for (;;) {
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      if (done.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) return;
    }
  });
  const Finished finished = run_cli({"--install-dir", game_dir(), "--config", pipe}, scratch_.path());
  finished_run.set_value();
  writer.join();
  EXPECT_EQ(finished.status, 64);
  EXPECT_TRUE(finished.err.starts_with("updater-cli: cannot read the configuration file " + pipe +
                                       "\nUsage: updater-cli --install-dir DIR"))
      << finished.err;
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Cli, help_prints_the_usage_and_exits_zero) {
  const Finished finished = run_cli({"--help"}, scratch_.path());
  EXPECT_EQ(finished.status, 0);
  EXPECT_TRUE(finished.out.starts_with(
      "Usage: updater-cli --install-dir DIR [--config FILE] [--client NAME] [--ca-file FILE]\n"));
  // What the README says of a newer updater build, and no exit status for it.
  EXPECT_TRUE(finished.out.ends_with(
      "It never updates itself: a newer updater build on the server is left to the window.\n"
      "\n"
      "Exit status: 0 up to date, 1 failure, 2 security error, 64 usage error.\n"))
      << finished.out;
  EXPECT_EQ(finished.err, "");
}

TEST_F(Cli, a_newer_updater_build_on_the_server_is_left_alone) {
  const std::string build = "newer build";
  const std::string announced =
      ordered_json{{"version", 1000}, {"filename", "updater.exe"}, {"hash", get_md5_bytes(build)}}.dump();
  serve(zelth_key, "updater_manifest.json", announced);
  serve(zelth_key, "updater_manifest.json.sig", keys_.sign_hex(announced) + "\n");
  serve(zelth_key, "updater.exe", build);
  publish(zelth_key, ordered_json::object());

  const Finished finished = run();
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out_lines(),
            (std::vector<std::string>{"Connecting to server (Zelth.Main)...",
                                      "Client 'Zelth.Main' is up to date! Ready to play."}));
  for (const auto& request : server_.requests())
    EXPECT_EQ(request.target.find("updater"), std::string::npos) << request.target;
}

TEST_F(Cli, version_prints_the_game_the_updater_and_the_build_number_of_the_deployment) {
  const Finished finished = run_cli({"--version"}, scratch_.path());
  EXPECT_EQ(finished.status, 0);
  const Config built = builtin_config();
  EXPECT_EQ(finished.out,
            built.GAME_NAME + " " + built.UPDATER_NAME + " " + std::to_string(built.UPDATER_VERSION) + "\n");
  EXPECT_EQ(finished.err, "");
  // A configuration file changes nothing of it.
  const Finished with_config = run_cli({"--version", "--config", "/nowhere/config.json"}, scratch_.path());
  EXPECT_EQ(with_config.out, finished.out);
}

}  // namespace
}  // namespace updater

namespace updater {
namespace {

TEST_F(Cli, a_file_that_a_release_removed_is_removed_and_printed) {
  publish(zelth_key, {{"kept.txt", {{"hash", get_md5_bytes("kept")}}},
                      {"old/gone.txt", {{"hash", get_md5_bytes("gone")}}}});
  serve(zelth_key, "kept.txt", "kept");
  serve(zelth_key, "old/gone.txt", "gone");
  ASSERT_EQ(run().status, 0);
  publish(zelth_key, {{"kept.txt", {{"hash", get_md5_bytes("kept")}}}});

  const Finished finished = run();
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out_lines(),
            (std::vector<std::string>{"Connecting to server (Zelth.Main)...", "Checking: kept.txt",
                                      "Removed: old/gone.txt",
                                      "Client 'Zelth.Main' is up to date! Ready to play."}));
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "game" / "old"));
}

// Two console updaters in one folder: the second, started while the first
// waits for its manifest, ends at once and touches nothing.
TEST_F(Cli, a_second_console_updater_in_the_same_folder_is_refused_while_the_first_runs) {
  const std::string text = ordered_json{{"a.txt", {{"hash", get_md5_bytes("a")}}}}.dump();
  serve(zelth_key, "manifest.json.sig", keys_.sign_hex(text) + "\n");
  serve(zelth_key, "a.txt", "a");
  std::promise<void> asked, answer;
  std::shared_future<void> answered = answer.get_future().share();
  server_.handle("/" + zelth_key + "/manifest.json", [&asked, answered, text](const auto&, auto& response) {
    asked.set_value();
    answered.wait_for(std::chrono::seconds(60));
    response.set_content(text, "application/json");
  });
  std::filesystem::create_directory(scratch_.path() / "first");
  std::future<Finished> first = std::async(std::launch::async, [this] {
    return run_cli({"--install-dir", game_dir(), "--config", config_file()}, scratch_.path() / "first");
  });
  asked.get_future().wait();

  const Finished second = run();
  // Counted while the first run still waits for its answer: once answered,
  // it goes on to its next requests.
  const std::size_t requests_while_held = server_.requests().size();
  const bool installed_while_held = std::filesystem::exists(scratch_.path() / "game" / "a.txt");
  answer.set_value();
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out_lines(), std::vector<std::string>{"Error: Another update is running in this folder"});
  EXPECT_EQ(second.err, "");
  EXPECT_FALSE(installed_while_held);
  EXPECT_EQ(requests_while_held, 1u);

  const Finished done = first.get();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(scratch_.read("game/a.txt"), "a");
}

}  // namespace
}  // namespace updater
