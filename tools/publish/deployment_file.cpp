#include "tools/publish/deployment_file.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/deployment_rules.hpp"
#include "config/failure.hpp"
#include "platform/hex.hpp"
#include "platform/utf8.hpp"
#include "tools/publish/path_rules.hpp"

namespace updater::publish {
namespace {

bool is_host_name(const std::string& name) {
  if (name.empty()) return false;
  if (name.front() == '[' && name.back() == ']' && name.size() > 2) {
    return name.find_first_not_of("0123456789abcdefABCDEF:.", 1) == name.size() - 1;
  }
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// The names that the build takes: not empty, UTF-8, no control character
// and no semicolon (the build's own lists are separated by it).
void check_client_name(const std::string& name) {
  if (name.empty()) throw Failure("a client needs a name");
  if (!platform::is_well_formed_utf8(name)) throw Failure("client name is not valid UTF-8");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ';') {
      throw Failure("client name \"" + name + "\" holds a control character or a semicolon");
    }
  }
}

// A name that the window's title and the exe's version resource show.
void check_shown_name(const std::string& what, const std::string& name) {
  if (name.empty()) throw Failure(what + " must not be empty");
  if (!platform::is_well_formed_utf8(name)) throw Failure(what + " is not valid UTF-8");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) throw Failure(what + " \"" + name + "\" holds a control character");
  }
}

}  // namespace

std::string deployment_file_text(const DeploymentRequest& request,
                                 const std::function<std::string()>& new_access_key) {
  if (!is_host_name(request.server_address)) {
    throw Failure("server \"" + request.server_address +
                  "\" is not a host name (letters, digits, dots and hyphens) or an IPv6 address in brackets");
  }
  using namespace deployment_rules;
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
    if (!platform::is_well_formed_utf8(request.game_name)) throw Failure("game name is not valid UTF-8");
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

}  // namespace updater::publish
