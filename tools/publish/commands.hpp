// The commands of updater-publish, in one table: each command's name, its
// text in the usage, the options it takes and the function that runs it.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace updater::publish {

// A command line that the table refuses.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A command line as the table read it.
struct CommandArgs {
  std::string command;
  std::map<std::string, std::string> options;  // by name, without "--"; a flag's value is empty
  std::vector<std::string> positional;

  // Throw UsageError when it is missing.
  std::string required(const std::string& name) const;
  std::string optional(const std::string& name, std::string fallback = {}) const;
};

struct Command {
  std::string_view name;
  // Its synopsis and description as --help shows them.
  std::string_view usage;
  std::vector<std::string_view> options;  // each taking a value
  std::vector<std::string_view> flags;    // each standing alone
  int (*run)(const CommandArgs& args);    // gives the exit status
};

// Every command, in the order of the usage.
const std::vector<Command>& command_table();

// The text that --help prints, made from the table.
std::string usage_text();

// Runs the command line: exit status 0 done, 1 refused or failed (verify:
// something is wrong), 64 a usage error.
int run_command(int argc, char** argv);

}  // namespace updater::publish
