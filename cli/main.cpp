// updater-cli: the update run of the window, driven from a console, for
// deployers checking a deployment and for automation.
//
//   updater-cli --install-dir DIR [--config FILE] [--client NAME] [--ca-file FILE]
//
// Exit status: 0 success, 1 failure, 2 security, 64 usage error. It runs no
// self-update, so the restart outcome never comes.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/arguments.hpp"
#include "cli/console_port.hpp"
#include "cli/console_text.hpp"
#include "config/config.hpp"
#include "config/settings.hpp"
#include "engine/http.hpp"
#include "engine/update_run.hpp"
#include "platform/file_read.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace {

using namespace updater;

constexpr int exit_usage = 64;

constexpr std::string_view usage_text =
    "Usage: updater-cli --install-dir DIR [--config FILE] [--client NAME] [--ca-file FILE]\n"
    "       updater-cli --version\n"
    "\n"
    "Brings the installation in DIR up to date with a client version, as the\n"
    "updater's window does, and prints every status on its own line.\n"
    "\n"
    "  --install-dir DIR  the installation root (its updater.ini holds the client version)\n"
    "  --config FILE      a config.json whose overrides apply, as in development mode\n"
    "  --client NAME      the client version; without it, the one in updater.ini\n"
    "  --ca-file FILE     a PEM file of certificate authorities trusted besides the system's\n"
    "                     (Linux; the Windows build trusts the Windows certificate store alone)\n"
    "  --version          the game, the updater's name and the build number it carries\n"
    "  --help             this text\n"
    "\n"
    "Without --config it runs on the deployment built into it and, as the packaged\n"
    "window does, refuses a release older than the one it installed last, made for\n"
    "another client, expired, or paired with documents of another release; it keeps\n"
    "that record in updater_releases.txt beside updater.ini.\n"
    "\n"
    "It never updates itself: a newer updater build on the server is left to the window.\n"
    "\n"
    "Exit status: 0 up to date, 1 failure, 2 security error, 64 usage error.\n";

struct Options {
  std::string install_dir;
  std::optional<std::string> config_file;
  std::optional<std::string> client;
  std::optional<std::string> ca_file;
  bool help = false;
  bool version = false;
};

struct UsageError {
  std::string message;
};

// Accepts "--name VALUE" and "--name=VALUE"; each option at most once.
std::optional<Options> parse_options(const std::vector<std::string>& args, UsageError& error) {
  Options options;
  bool have_install_dir = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--version") {
      options.version = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string> value;
    if (const auto equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = std::string(arg.substr(equals + 1));
    }
    if (name != "--install-dir" && name != "--config" && name != "--client" && name != "--ca-file") {
      error.message = "unknown option '" + std::string(arg) + "'";
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        error.message = "option " + std::string(name) + " needs a value";
        return std::nullopt;
      }
      value = args[++i];
    }
    const bool repeated = (name == "--install-dir" && have_install_dir) ||
                          (name == "--config" && options.config_file) ||
                          (name == "--client" && options.client) || (name == "--ca-file" && options.ca_file);
    if (repeated) {
      error.message = "option " + std::string(name) + " is given more than once";
      return std::nullopt;
    }
    if (name == "--install-dir") {
      options.install_dir = *value;
      have_install_dir = true;
    } else if (name == "--config") {
      options.config_file = *value;
    } else if (name == "--ca-file") {
      options.ca_file = *value;
    } else {
      options.client = *value;
    }
  }
  if (!options.help && !options.version && !have_install_dir) {
    error.message = "--install-dir is required";
    return std::nullopt;
  }
  return options;
}

int usage_error(const std::string& message) {
  cli::write_text(std::cerr, "updater-cli: " + message + "\n" + std::string(usage_text));
  return exit_usage;
}

int exit_status(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Success:
      return 0;
    case RunOutcome::Failed:
      return 1;
    case RunOutcome::Security:
      return 2;
    case RunOutcome::Restart:
      return 3;
  }
  return 1;
}

int run(const std::vector<std::string>& args) {
  UsageError error;
  const std::optional<Options> options = parse_options(args, error);
  if (!options) return usage_error(error.message);
  if (options->help) {
    cli::write_text(std::cout, usage_text);
    return 0;
  }
  if (options->version) {
    // The build's own values, whatever a --config says.
    const Config built = builtin_config();
    std::cout << built.GAME_NAME << " " << built.UPDATER_NAME << " " << built.UPDATER_VERSION << "\n";
    return 0;
  }

  std::error_code ec;
  const std::filesystem::path install_dir =
      std::filesystem::absolute(platform::path_from_utf8(options->install_dir), ec);
  if (ec || !std::filesystem::is_directory(install_dir, ec)) {
    return usage_error("--install-dir " + options->install_dir + " is not a folder");
  }

  HttpClientOptions http_options;
  if (options->ca_file) {
#ifdef _WIN32
    // WinHTTP trusts the certificate store alone: a request told to trust
    // more would fail, so the run goes on with the store and says so.
    cli::write_text(std::cerr,
                    "updater-cli: --ca-file is not used on Windows: the updater trusts the Windows "
                    "certificate store alone; add the authority there\n");
#else
    // Read here, so that a wrong name is a usage error rather than a failure
    // of the first request over HTTPS.
    if (!platform::read_regular_file(*options->ca_file)) {
      return usage_error("cannot read the certificate authority file " + *options->ca_file);
    }
    http_options.extra_ca_file = *options->ca_file;
#endif
  }

  // A development-style configuration whose program folder is the
  // installation root: BASE_PATH, GAME_EXE and SETTINGS_FILE lie there, and
  // no self-update runs.
  Config settled = builtin_config();
  if (options->config_file) {
    const std::optional<std::string> text = platform::read_regular_file(*options->config_file);
    if (!text) return usage_error("cannot read the configuration file " + *options->config_file);
    apply_config_overrides(settled, *text);
  }
  StartContext start;
  start.mode = RunMode::Development;
  start.program_dir = platform::normalize_path(platform::utf8_from_path(install_dir));
  start.working_dir = start.program_dir;
  derive_paths(settled, start);
  // On the build's own deployment the console updater judges releases as
  // the packaged window does; a --config run requests what it always did.
  settled.CHECK_RELEASE_METADATA = !options->config_file;
  install_configuration(std::move(settled));

  std::string client;
  if (options->client) {
    if (!find_access_key(config().CLIENT_KEYS, *options->client)) {
      return usage_error("unknown client version '" + *options->client + "'");
    }
    client = *options->client;
  } else {
    client = load_settings().client;
  }

  HttpClient http(http_options);
  cli::ConsolePort port(client, std::cout, std::cerr);
  return exit_status(update_process(http, port));
}

}  // namespace

int main(int argc, char** argv) {
  cli::prepare_standard_streams();
  try {
    return run(cli::utf8_arguments(argc, argv));
  } catch (const std::exception& failure) {
    cli::write_text(std::cerr, "updater-cli: " + std::string(failure.what()) + "\n");
    return 1;
  }
}
