#include "tools/publish/deployment_file.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "config/deployment_rules.hpp"
#include "config/failure.hpp"
#include "config/json.hpp"
#include "platform/file_read.hpp"
#include "platform/hex.hpp"
#include "platform/utf8.hpp"
#include "tools/publish/path_rules.hpp"

namespace updater::publish {
namespace {

using namespace deployment_rules;

template <std::size_t N>
bool all_among(std::string_view text, const Characters (&set)[N]) {
  return std::all_of(text.begin(), text.end(), [&](unsigned char c) { return among(set, c); });
}

template <std::size_t N>
bool any_among(std::string_view text, const Characters (&set)[N]) {
  return std::any_of(text.begin(), text.end(), [&](unsigned char c) { return among(set, c); });
}

bool is_host_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '[' && name.back() == ']' && name.size() > 2) {
    return all_among(name.substr(1, name.size() - 2), host_bracketed_characters);
  }
  return all_among(name, host_characters);
}

// A document's name as the build takes it; the updater asks for it
// unencoded in a URL and may keep it beside its executable.
bool is_deployment_name(std::string_view name) {
  if (name.empty() || !all_among(name, name_characters)) return false;
  return std::find(std::begin(name_reserved), std::end(name_reserved), name) == std::end(name_reserved);
}

// The names that the build takes: not empty, UTF-8, none of the refused
// characters (the build's own lists are separated by a semicolon).
void check_client_name(const std::string& name) {
  if (name.empty()) throw Failure("a client needs a name");
  if (!platform::is_well_formed_utf8(name)) throw Failure("client name is not valid UTF-8");
  if (any_among(name, client_name_refused)) {
    throw Failure("client name \"" + name + "\": " + client_name_described);
  }
}

// A name that the window's title and the exe's version resource show.
void check_shown_name(const std::string& what, const std::string& name) {
  if (name.empty()) throw Failure(what + " must not be empty");
  if (!platform::is_well_formed_utf8(name)) throw Failure(what + " is not valid UTF-8");
  if (any_among(name, text_refused)) throw Failure(what + " \"" + name + "\" holds a control character");
}

// A deployment file is a few hundred bytes; a much longer one is not one.
constexpr std::size_t max_deployment_file_size = 1 << 20;

bool is_member(std::string_view section, std::string_view name) {
  return std::any_of(std::begin(members), std::end(members),
                     [&](const Member& m) { return m.section == section && m.name == name; });
}

bool is_section(std::string_view name) {
  return std::any_of(std::begin(members), std::end(members),
                     [&](const Member& m) { return m.section == name; });
}

}  // namespace

std::string deployment_file_text(const DeploymentRequest& request,
                                 const std::function<std::string()>& new_access_key) {
  if (!is_host_name(request.server_address)) {
    throw Failure("server \"" + request.server_address + "\" is not " + host_described);
  }
  if (request.port < server_port_minimum || request.port > server_port_maximum) {
    throw Failure("port " + std::to_string(request.port) + " is not from " +
                  std::to_string(server_port_minimum) + " to " + std::to_string(server_port_maximum));
  }
  if (request.clients.empty()) throw Failure("name one client or more");
  nlohmann::ordered_json keys = nlohmann::ordered_json::object();
  std::vector<std::string> given;
  for (const std::string& name : request.clients) {
    check_client_name(name);
    if (keys.contains(name)) throw Failure("client \"" + name + "\" is named twice");
    std::string key = new_access_key();
    // Two equal keys are as likely as guessing one, but the build refuses
    // them: draw again.
    while (std::find(given.begin(), given.end(), key) != given.end()) key = new_access_key();
    given.push_back(key);
    keys[name] = key;
  }
  nlohmann::ordered_json ui = nlohmann::ordered_json::object();
  if (!request.game_name.empty()) {
    check_shown_name("game name", request.game_name);
    ui["game_name"] = request.game_name;
  }
  if (request.updater_name) {
    check_shown_name("updater name", *request.updater_name);
    ui["updater_name"] = *request.updater_name;
  }
  // The updater confines this path as it confines every manifest path.
  if (request.game_exe) {
    if (const auto problem = manifest_path_problem(*request.game_exe)) {
      throw Failure("game executable \"" + *request.game_exe + "\" " + *problem);
    }
  }
  // The build takes the versions of its table of members (its version
  // resource splits them into four 16-bit parts).
  if (request.version &&
      (*request.version < updater_version_minimum || *request.version > updater_version_maximum)) {
    throw Failure("version " + std::to_string(*request.version) + " is not from " +
                  std::to_string(updater_version_minimum) + " to " + std::to_string(updater_version_maximum));
  }
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  if (!ui.empty()) file["updater_ui"] = std::move(ui);
  file["connection"] = {
      {"server_address", request.server_address}, {"server_port", request.port}, {"use_https", true}};
  file["access_keys"] = std::move(keys);
  file["default_client"] = request.clients.front();
  file["signing_keys"] = {{"public", request.public_key_hex}};
  if (!request.next_public_key_hex.empty()) {
    // A next key equal to the present one changes nothing and hides a
    // mistaken file name.
    if (request.next_public_key_hex == request.public_key_hex) {
      throw Failure("the next key is the signing key itself; name the new key");
    }
    file["signing_keys"]["next"] = request.next_public_key_hex;
  }
  if (request.game_exe) file["paths"] = {{"game_exe_relative_path", *request.game_exe}};
  if (request.version) file["self_update"] = {{"updater_version", *request.version}};
  return file.dump(2) + "\n";
}

std::string random_access_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Failure("the system's random generator failed");
  return platform::to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

DeploymentLayout read_deployment_layout(const std::string& path) {
  const std::optional<std::string> bytes = platform::read_regular_file(path, max_deployment_file_size);
  if (!bytes) throw Failure(path + ": no deployment file there, or it cannot be read");
  if (bytes->size() > max_deployment_file_size) {
    throw Failure(path + ": longer than " + std::to_string(max_deployment_file_size) +
                  " bytes; not a deployment file");
  }
  const ordered_json file = parse_named_document(*bytes, path);
  const auto refuse = [&](const std::string& member, const std::string& what) {
    throw Failure("deployment file " + path + " is refused: " + member + ": " + what);
  };
  if (!file.is_object()) throw Failure("deployment file " + path + ": its top-level value must be an object");
  for (const auto& [name, value] : file.items()) {
    if (is_section(name)) {
      if (!value.is_object()) refuse(name, "must be an object");
      for (const auto& [member, ignored] : value.items()) {
        if (!is_member(name, member)) refuse(name + "." + member, "is not a member of a deployment file");
      }
    } else if (!is_member("", name)) {
      refuse(name, "is not a member of a deployment file");
    }
  }
  const auto given = [&](const char* section, const char* member) -> const ordered_json* {
    const ordered_json* within = json_member(file, section);
    return within == nullptr ? nullptr : json_member(*within, member);
  };
  DeploymentLayout layout;
  const auto take_name = [&](const char* section, const char* member, std::string& into) {
    const ordered_json* value = given(section, member);
    if (value == nullptr) return;
    const std::string shown = std::string(section) + "." + member;
    if (!value->is_string()) refuse(shown, "must be a string, not " + json_kind(*value));
    const std::string name = value->get<std::string>();
    if (!is_deployment_name(name)) refuse(shown, "\"" + name + "\" must be " + name_described);
    into = name;
  };
  take_name("paths", "settings_filename", layout.names.settings);
  take_name("manifest", "manifest_filename", layout.names.manifest);
  take_name("manifest", "compressed_suffix", layout.names.compressed_suffix);
  take_name("self_update", "updater_manifest_filename", layout.names.updater_manifest);
  // The two documents and their signatures are four files of the client
  // folder: two names alike would be one file, which each command that
  // writes one of them would overwrite.
  const std::string& manifest = layout.names.manifest;
  const std::string& updater_manifest = layout.names.updater_manifest;
  if (updater_manifest == manifest || updater_manifest == manifest + ".sig" ||
      manifest == updater_manifest + ".sig") {
    refuse(
        "self_update.updater_manifest_filename",
        "\"" + updater_manifest + "\" and manifest.manifest_filename \"" + manifest +
            "\" name one file of the client folder (a document or its signature); each document needs a name "
            "of its own");
  }
  if (const ordered_json* size = given("manifest", "max_decompressed_size_mb")) {
    // As the updater reads it: mebibytes, the bytes held to the largest
    // signed 64-bit number.
    constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    const std::uint64_t minimum = max_decompressed_size_mb_minimum;
    if (!size->is_number_unsigned() || size->get<std::uint64_t>() < minimum) {
      refuse("manifest.max_decompressed_size_mb",
             "must be a whole number of at least " + std::to_string(minimum) + ", not " + size->dump());
    }
    const std::uint64_t mb = size->get<std::uint64_t>();
    layout.max_file_size = mb > (largest >> 20) ? largest : mb << 20;
  }
  return layout;
}

}  // namespace updater::publish
