#include "platform/process.hpp"

namespace updater::platform {

std::string quote_command_line_argument(std::string_view argument) {
  if (argument.find_first_of(" \t") == std::string_view::npos) return std::string(argument);
  std::string quoted;
  quoted.reserve(argument.size() + 2);
  quoted += '"';
  quoted += argument;
  quoted += '"';
  return quoted;
}

std::string build_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += quote_command_line_argument(args[i]);
  }
  return line;
}

}  // namespace updater::platform
