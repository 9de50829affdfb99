// The updater's configuration: the constants with their built-in defaults,
// the two run modes, the development overrides from config.json and the
// derived paths. Settled once at start, read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/json.hpp"

namespace updater {

enum class RunMode {
  Development,  // run from the working tree: config.json overrides, no self-update
  Packaged,     // the shipped executable: resources inside, self-update may run
};

// The ordered table of client-version names and their access keys. Its order
// is the order of the selector.
struct ClientEntry {
  std::string name;
  std::string access_key;
  friend bool operator==(const ClientEntry&, const ClientEntry&) = default;
};
using ClientTable = std::vector<ClientEntry>;

// The access key of `name`, or nothing when the table has no such entry.
std::optional<std::string> find_access_key(const ClientTable& table, std::string_view name);

struct Config {
  std::string GAME_NAME;
  std::string UPDATER_NAME;
  std::int64_t WINDOW_WIDTH = 0;
  std::int64_t WINDOW_HEIGHT = 0;
  std::int64_t BANNER_WIDTH = 0;
  std::int64_t BANNER_HEIGHT = 0;
  std::string SERVER_ADDRESS;
  std::string SERVER_PORT;  // text: written into the base URL as it stands
  bool USE_HTTPS = true;
  ClientTable CLIENT_KEYS;
  std::string DEFAULT_CLIENT;
  std::string SIGNING_PUBLIC_KEY;  // empty: no key configured
  // A second key that a deployment names while its signing key changes: a
  // document that verifies under either key is accepted. Empty: none.
  std::string SIGNING_NEXT_PUBLIC_KEY;
  bool REQUIRE_SIGNATURE = true;
  std::int64_t MAX_DECOMPRESSED_SIZE = 0;
  std::string GAME_EXE_RELATIVE_PATH;  // normalised
  std::string BANNER_RELATIVE_PATH;
  std::string ICON_RELATIVE_PATH;
  // A document name that config.json gave as something other than a text
  // stays empty here: every request of that document then fails.
  std::optional<std::string> MANIFEST_FILENAME;
  std::string SIGNATURE_FILENAME;
  std::string COMPRESSED_SUFFIX;
  std::string SETTINGS_FILENAME;
  std::int64_t UPDATER_VERSION = 0;
  std::optional<std::string> UPDATER_MANIFEST_FILENAME;
  std::string UPDATER_MANIFEST_SIGNATURE_FILENAME;
  bool ENABLE_SELF_UPDATE = true;

  RunMode RUN_MODE = RunMode::Development;
  // The run reads the signed release metadata and keeps its record of the
  // release installed: the packaged build, and updater-cli on the build's
  // own deployment. A run on a config.json requests what it always did.
  bool CHECK_RELEASE_METADATA = false;

  // Derived paths, computed once after the override pass.
  std::string BASE_PATH;
  std::string BANNER_FILE;
  std::string ICON_FILE;
  std::string GAME_EXE;
  std::string SETTINGS_FILE;
};

// The built-in defaults, with the deployment values this build was made
// with. The derived paths are empty.
Config builtin_config();

// The JSON truth rule: false, null, zero, "", [] and {} are false; every
// other value is true.
bool json_truth(const ordered_json& value);

// The override pass over the text of a config.json. Stops silently at the
// first condition that ends it; overrides applied before the stop remain.
void apply_config_overrides(Config& config, std::string_view file_bytes);

// The run mode that this build was made for: packaged when it was
// configured with UPDATER_PACKAGED, development otherwise. The one place
// where the program's entry learns it.
RunMode built_run_mode();

// Where the program finds its files at start.
struct StartContext {
  RunMode mode = RunMode::Development;
  std::string program_dir;   // absolute: the directory of the executable
  std::string working_dir;   // absolute: the working directory at start
  std::string resource_dir;  // packaged mode: where the built-in resources live
};

// The start of this process in `mode`: the folder of its executable (the
// working directory when the system cannot tell) and the working directory
// as the system gives them; `resource_dir` names where the packaged build
// keeps its built-in resources.
StartContext this_process_start(RunMode mode, std::string resource_dir);

// BASE_PATH, BANNER_FILE, ICON_FILE, GAME_EXE and SETTINGS_FILE, in that order.
void derive_paths(Config& config, const StartContext& start);

// Defaults, then (development mode) the overrides from config.json in the
// program directory, then the derived paths.
Config settle_configuration(const StartContext& start);

// The configuration that the program settled at start. Installed once, on
// the main thread, before any other thread exists.
const Config& config();
void install_configuration(Config settled);

}  // namespace updater
