// The publishing tool as a command: its table of commands and options, its
// exit statuses and a standard output that cannot be written.
#include "tests/support/publish_fixture.hpp"

namespace updater {
namespace {

// --- the command ------------------------------------------------------------

// The usage and the parser read one table: every option that a command
// takes is in its usage, and every option its usage names is taken.
TEST(CommandTable, each_commands_usage_names_exactly_the_options_it_takes) {
  std::set<std::string> names;
  for (const publish::Command& command : publish::command_table()) {
    SCOPED_TRACE(std::string(command.name));
    EXPECT_TRUE(names.insert(std::string(command.name)).second) << "listed twice";
    const std::string usage(command.usage);
    EXPECT_TRUE(usage.starts_with("  " + std::string(command.name) + " ")) << usage;
    std::set<std::string> named;
    for (std::size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
      std::size_t end = at + 2;
      while (end < usage.size() &&
             (std::islower(static_cast<unsigned char>(usage[end])) || usage[end] == '-')) {
        ++end;
      }
      named.insert(usage.substr(at + 2, end - at - 2));
    }
    std::set<std::string> taken;
    for (const auto list : {&command.options, &command.flags}) {
      for (const auto option : *list) taken.insert(std::string(option));
    }
    EXPECT_EQ(named, taken);
    EXPECT_NE(publish::usage_text().find(usage), std::string::npos);
  }
  EXPECT_EQ(names.size(), 9u);
}

TEST_F(Publish, the_command_exits_0_when_done_1_when_refused_or_damaged_and_64_on_a_usage_error) {
  make_sample_game();
  const std::string key = "'" + key_file_ + "'";
  const std::string game = "'" + game_.path().native() + "'";
  const std::string client = "'" + (out_.path() / "client").native() + "'";
  const std::string access(64, 'c');
  struct Row {
    const char* name;
    std::string args;
    int status;
  } rows[] = {
      {"no command", "", 64},
      {"help", "--help", 0},
      {"unknown command", "publish", 64},
      {"unknown option", "build --key " + key + " --from " + game + " --to " + client + " --fast 1", 64},
      {"missing option", "build --key " + key + " --from " + game, 64},
      {"bad job count", "build --key " + key + " --from " + game + " --to " + client + " --jobs many", 64},
      {"build without an access key", "build --key " + key + " --from " + game + " --to " + client, 64},
      {"build", "build --key " + key + " --from " + game + " --to " + client + " --jobs 2 --client " + access,
       0},
      {"build into a full folder",
       "build --key " + key + " --from " + game + " --to " + client + " --client " + access, 1},
      {"verify", "verify --public-key " + public_hex_ + " " + client, 0},
      {"verify with a short key", "verify --public-key abc " + client, 64},
      {"verify with a key of 63 digits", "verify --public-key " + public_hex_.substr(1) + " " + client, 64},
      {"verify with a key of 65 digits", "verify --public-key " + public_hex_ + "0 " + client, 64},
      {"verify with a key holding no digit", "verify --public-key " + std::string(63, '0') + "g " + client,
       64},
      {"verify with the key in capitals", "verify --public-key " + upper(public_hex_) + " " + client, 0},
      {"verify with another key", "verify --public-key " + std::string(64, '0') + " " + client, 1},
      {"keygen over a key", "keygen --out " + key, 1},
  };
  for (const auto& r : rows) EXPECT_EQ(run_tool(r.args), r.status) << r.name;
}

// A full standard output: the command fails instead of reporting success
// with its answer lost, and keygen leaves no key whose public half nobody saw.
TEST_F(Publish, the_command_fails_when_its_output_cannot_be_written) {
  make_sample_game();
  const std::string client = "'" + (out_.path() / "client").native() + "'";
  ASSERT_EQ(run_tool("build --key '" + key_file_ + "' --from '" + game_.path().native() + "' --to " + client +
                     " --client " + std::string(64, 'c')),
            0);
  const fs::path new_key = keys_.path() / "new.pem";
  struct Row {
    const char* name;
    std::string args;
  } rows[] = {
      {"keygen", "keygen --out '" + new_key.native() + "'"},
      {"verify", "verify --public-key " + public_hex_ + " " + client},
      {"help", "--help"},
  };
  for (const auto& r : rows) {
    const int status =
        std::system((std::string(UPDATER_PUBLISH_EXE) + " " + r.args + " >/dev/full 2>/dev/null").c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << r.name;
  }
  EXPECT_FALSE(fs::exists(new_key));
}

}  // namespace
}  // namespace updater
