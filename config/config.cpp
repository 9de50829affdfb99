#include "config/config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "config/deployment.hpp"
#include "config/json_document.hpp"
#include "platform/file_read.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace updater {

namespace {
std::int64_t mib_to_bytes(std::int64_t n);
}  // namespace

Config builtin_config() {
  Config c;
  c.GAME_NAME = deployment::game_name;
  c.UPDATER_NAME = deployment::updater_name;
  c.WINDOW_WIDTH = deployment::window_width;
  c.WINDOW_HEIGHT = deployment::window_height;
  c.BANNER_WIDTH = deployment::banner_width;
  c.BANNER_HEIGHT = deployment::banner_height;
  c.SERVER_ADDRESS = deployment::server_address;
  c.SERVER_PORT = deployment::server_port;
  c.USE_HTTPS = deployment::use_https;
  for (const deployment::Client& client : deployment::clients) {
    c.CLIENT_KEYS.push_back({client.name, client.access_key});
  }
  c.DEFAULT_CLIENT = deployment::default_client;
  c.SIGNING_PUBLIC_KEY = deployment::signing_public_key;
  c.SIGNING_NEXT_PUBLIC_KEY = deployment::signing_next_public_key;
  c.REQUIRE_SIGNATURE = true;
  c.MAX_DECOMPRESSED_SIZE = mib_to_bytes(deployment::max_decompressed_size_mb);
  c.GAME_EXE_RELATIVE_PATH = platform::normalize_path(deployment::game_exe_relative_path);
  c.BANNER_RELATIVE_PATH = "banner.png";
  c.ICON_RELATIVE_PATH = "icon.ico";
  c.MANIFEST_FILENAME = std::string(deployment::manifest_filename);
  c.SIGNATURE_FILENAME = *c.MANIFEST_FILENAME + ".sig";
  c.COMPRESSED_SUFFIX = deployment::compressed_suffix;
  c.SETTINGS_FILENAME = deployment::settings_filename;
  c.UPDATER_VERSION = deployment::updater_version;
  c.UPDATER_MANIFEST_FILENAME = std::string(deployment::updater_manifest_filename);
  c.UPDATER_MANIFEST_SIGNATURE_FILENAME = *c.UPDATER_MANIFEST_FILENAME + ".sig";
  c.ENABLE_SELF_UPDATE = deployment::self_update_enabled;
  c.RUN_MODE = built_run_mode();
  return c;
}

std::optional<std::string> find_access_key(const ClientTable& table, std::string_view name) {
  for (const ClientEntry& entry : table) {
    if (entry.name == name) return entry.access_key;
  }
  return std::nullopt;
}

bool json_truth(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null:
    case ordered_json::value_t::discarded:
      return false;
    case ordered_json::value_t::boolean:
      return value.get<bool>();
    case ordered_json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case ordered_json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case ordered_json::value_t::number_float:
      return value.get<double>() != 0.0;
    case ordered_json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case ordered_json::value_t::array:
    case ordered_json::value_t::object:
    case ordered_json::value_t::binary:
      return !value.empty();
  }
  return false;
}

namespace {

// The pass ends at the first condition that stops it; this unwinds to the
// pass's edge, where the overrides applied so far are kept.
struct StopPass {};

// A text constant takes a string as it stands. Any other JSON value is held
// by its compact JSON text; nothing downstream relies on such a value.
std::string as_text(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// An integer constant takes a JSON integer. A value of another type is held
// the nearest way an integer can hold it (true/false as 1/0, a fraction cut
// toward zero); anything else leaves the constant as it was.
void take_integer(std::int64_t& target, const ordered_json& value) {
  if (value.is_number_integer() || value.is_boolean()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
      target = std::numeric_limits<std::int64_t>::max();
    } else {
      target = value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<std::int64_t>();
    }
  } else if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) target = static_cast<std::int64_t>(d);
  }
}

// A section that is present must be an object; an absent one counts as empty.
const ordered_json* section(const ordered_json& top, const char* name) {
  auto it = top.find(name);
  if (it == top.end()) return nullptr;
  if (!it->is_object()) throw StopPass{};
  return &*it;
}

const ordered_json* member(const ordered_json* object, const char* name) {
  if (object == nullptr) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// `max_decompressed_size_mb` as a whole number of MiB. Numbers beyond what
// 64 bits hold are held at the largest (or smallest) value: the limit is not
// tested against any range, and such a limit is as good as none.
std::int64_t whole_number(const ordered_json& value) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (std::isnan(d)) throw StopPass{};
    if (d >= 9.2e18) return max;
    if (d <= -9.2e18) return min;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    // Digits only from here: from_chars would take a second sign.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) throw StopPass{};
    std::uint64_t n = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error == std::errc::result_out_of_range || n > static_cast<std::uint64_t>(max)) {
      return negative ? min : max;
    }
    if (error != std::errc{} || end != text.data() + text.size()) throw StopPass{};
    return negative ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n);
  }
  throw StopPass{};
}

// Sizes beyond what a 64-bit byte count holds are held at its largest value.
std::int64_t mib_to_bytes(std::int64_t n) {
  constexpr std::int64_t mib = 1048576;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  if (n > max / mib) return max;
  if (n < -(max / mib)) return -max;
  return n * mib;
}

// The members that apply_sections reads, and nothing else: every other
// member of config.json is skipped as it is read, so that a file of millions
// of unknown members costs no more memory than its own text.
struct SectionMembers {
  std::string_view section;
  std::span<const std::string_view> members;
};
constexpr std::string_view updater_ui_members[] = {"game_name",     "updater_name", "window_width",
                                                   "window_height", "banner_width", "banner_height"};
constexpr std::string_view connection_members[] = {"server_address", "server_port", "use_https"};
constexpr std::string_view signing_keys_members[] = {"public"};
constexpr std::string_view paths_members[] = {"game_exe_relative_path", "banner_relative_path",
                                              "icon_relative_path", "settings_filename"};
constexpr std::string_view manifest_members[] = {"manifest_filename", "compressed_suffix",
                                                 "max_decompressed_size_mb"};
constexpr std::string_view self_update_members[] = {"enabled", "updater_version",
                                                    "updater_manifest_filename"};
constexpr SectionMembers sections_read[] = {
    {"updater_ui", updater_ui_members},     {"connection", connection_members},
    {"signing_keys", signing_keys_members}, {"paths", paths_members},
    {"manifest", manifest_members},         {"self_update", self_update_members},
};
constexpr std::string_view top_level_values_read[] = {"access_keys", "default_client", "require_signature"};

bool holds(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

JsonKeep read_by_the_pass(std::span<const std::string_view> path) {
  if (path.size() == 1 && holds(top_level_values_read, path[0])) return JsonKeep::Whole;
  for (const SectionMembers& s : sections_read) {
    if (path[0] != s.section) continue;
    if (path.size() == 1) return JsonKeep::Members;
    return holds(s.members, path[1]) ? JsonKeep::Whole : JsonKeep::Nothing;
  }
  return JsonKeep::Nothing;
}

void apply_sections(Config& c, const ordered_json& top) {
  if (const ordered_json* ui = section(top, "updater_ui")) {
    if (auto v = member(ui, "game_name")) c.GAME_NAME = as_text(*v);
    if (auto v = member(ui, "updater_name")) c.UPDATER_NAME = as_text(*v);
    if (auto v = member(ui, "window_width")) take_integer(c.WINDOW_WIDTH, *v);
    if (auto v = member(ui, "window_height")) take_integer(c.WINDOW_HEIGHT, *v);
    if (auto v = member(ui, "banner_width")) take_integer(c.BANNER_WIDTH, *v);
    if (auto v = member(ui, "banner_height")) take_integer(c.BANNER_HEIGHT, *v);
  }
  if (const ordered_json* connection = section(top, "connection")) {
    if (auto v = member(connection, "server_address")) c.SERVER_ADDRESS = as_text(*v);
    if (auto v = member(connection, "server_port")) c.SERVER_PORT = as_text(*v);
    if (auto v = member(connection, "use_https")) c.USE_HTTPS = json_truth(*v);
  }
  if (auto keys = member(&top, "access_keys"); keys && json_truth(*keys)) {
    if (!keys->is_object()) throw StopPass{};
    ClientTable table;
    for (const auto& [name, key] : keys->items()) {
      if (json_truth(key)) table.push_back({name, as_text(key)});
    }
    c.CLIENT_KEYS = std::move(table);
  }
  if (auto v = member(&top, "default_client")) c.DEFAULT_CLIENT = as_text(*v);
  if (const ordered_json* signing = section(top, "signing_keys")) {
    if (auto v = member(signing, "public"); v && json_truth(*v)) c.SIGNING_PUBLIC_KEY = as_text(*v);
  }
  if (auto v = member(&top, "require_signature")) c.REQUIRE_SIGNATURE = json_truth(*v);
  if (const ordered_json* paths = section(top, "paths")) {
    if (auto v = member(paths, "game_exe_relative_path")) {
      if (!v->is_string()) throw StopPass{};
      c.GAME_EXE_RELATIVE_PATH = platform::normalize_path(v->get<std::string>());
    }
    if (auto v = member(paths, "banner_relative_path")) c.BANNER_RELATIVE_PATH = as_text(*v);
    if (auto v = member(paths, "icon_relative_path")) c.ICON_RELATIVE_PATH = as_text(*v);
    if (auto v = member(paths, "settings_filename")) c.SETTINGS_FILENAME = as_text(*v);
  }
  if (const ordered_json* manifest = section(top, "manifest")) {
    if (auto v = member(manifest, "manifest_filename")) {
      if (!v->is_string()) {
        c.MANIFEST_FILENAME.reset();
        throw StopPass{};
      }
      c.MANIFEST_FILENAME = v->get<std::string>();
    }
    if (c.MANIFEST_FILENAME) c.SIGNATURE_FILENAME = *c.MANIFEST_FILENAME + ".sig";
    if (auto v = member(manifest, "compressed_suffix")) c.COMPRESSED_SUFFIX = as_text(*v);
    if (auto v = member(manifest, "max_decompressed_size_mb")) {
      c.MAX_DECOMPRESSED_SIZE = mib_to_bytes(whole_number(*v));
    }
  }
  if (const ordered_json* self_update = section(top, "self_update")) {
    if (auto v = member(self_update, "enabled")) c.ENABLE_SELF_UPDATE = json_truth(*v);
    if (auto v = member(self_update, "updater_version")) take_integer(c.UPDATER_VERSION, *v);
    if (auto v = member(self_update, "updater_manifest_filename")) {
      if (!v->is_string()) {
        c.UPDATER_MANIFEST_FILENAME.reset();
        throw StopPass{};
      }
      c.UPDATER_MANIFEST_FILENAME = v->get<std::string>();
    }
    if (c.UPDATER_MANIFEST_FILENAME) {
      c.UPDATER_MANIFEST_SIGNATURE_FILENAME = *c.UPDATER_MANIFEST_FILENAME + ".sig";
    }
  }
}

}  // namespace

void apply_config_overrides(Config& config, std::string_view file_bytes) {
  // The JSON reader skips a byte-order mark by itself; here it makes the
  // text invalid.
  if (file_bytes.starts_with("\xEF\xBB\xBF") || !platform::is_well_formed_utf8(file_bytes)) return;
  ordered_json top;
  try {
    top = parse_json_keeping_order(file_bytes, read_by_the_pass);
  } catch (const std::invalid_argument&) {
    // Invalid JSON, or nesting past the reader's bound: no override.
    return;
  }
  if (!top.is_object()) return;
  try {
    apply_sections(config, top);
  } catch (const StopPass&) {
    // The overrides applied before the stop stay in effect.
  }
}

namespace {

std::string get_base_path(const StartContext& start) { return start.program_dir; }

std::string get_resource_path(const StartContext& start, std::string_view relative_path) {
  if (start.mode == RunMode::Packaged) return platform::join_path(start.resource_dir, relative_path);
  return platform::join_path(start.working_dir, relative_path);
}

Config& settled_configuration() {
  static Config settled = builtin_config();
  return settled;
}

}  // namespace

void derive_paths(Config& config, const StartContext& start) {
  config.RUN_MODE = start.mode;
  config.BASE_PATH = get_base_path(start);
  config.BANNER_FILE = get_resource_path(start, config.BANNER_RELATIVE_PATH);
  config.ICON_FILE = get_resource_path(start, config.ICON_RELATIVE_PATH);
  config.GAME_EXE = platform::join_path(config.BASE_PATH, config.GAME_EXE_RELATIVE_PATH);
  config.SETTINGS_FILE = platform::join_path(config.BASE_PATH, config.SETTINGS_FILENAME);
}

RunMode built_run_mode() { return deployment::packaged ? RunMode::Packaged : RunMode::Development; }

StartContext this_process_start(RunMode mode, std::string resource_dir) {
  StartContext start;
  start.mode = mode;
  std::error_code ec;
  const std::filesystem::path working_dir = std::filesystem::current_path(ec);
  if (!ec) start.working_dir = platform::utf8_from_path(working_dir);
  const std::string executable = platform::current_executable_path();
  start.program_dir = executable.empty() ? start.working_dir : platform::parent_path(executable);
  start.resource_dir = std::move(resource_dir);
  return start;
}

Config settle_configuration(const StartContext& start) {
  Config config = builtin_config();
  if (start.mode == RunMode::Development) {
    if (auto text = platform::read_regular_file(platform::join_path(start.program_dir, "config.json"))) {
      apply_config_overrides(config, *text);
    }
  }
  config.CHECK_RELEASE_METADATA = start.mode == RunMode::Packaged;
  derive_paths(config, start);
  return config;
}

const Config& config() { return settled_configuration(); }

void install_configuration(Config settled) { settled_configuration() = std::move(settled); }

}  // namespace updater
