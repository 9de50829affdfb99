// The deployment file of the updater's build: a new one (the server, the
// client table with a fresh random access key for each client, and the
// public key of the deployment's signing key), and what a client folder
// takes from a given one (the names of its documents and its size limit).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/publish/layout.hpp"

namespace updater::publish {

struct DeploymentRequest {
  std::string server_address;
  long port = 443;
  std::string game_name;  // left out of the file when empty
  // Each left out of the file when not given, so that the build's default stands.
  std::optional<std::string> updater_name;  // the second half of the window's title
  std::optional<std::string> game_exe;      // relative to the installation folder
  std::optional<long long> version;         // the updater version that the build carries
  std::vector<std::string> clients;         // in the selector's order; the first is the default
  std::string public_key_hex;
  // The key that takes over during a change of signing key; left out of
  // the file when empty.
  std::string next_public_key_hex;
};

// The file's text. `new_access_key` gives one access key (64 lowercase
// hexadecimal digits) a call. Throws Failure naming a client name, the server,
// the port, a name, the game's path, the version or a next key that the
// updater's build would refuse.
std::string deployment_file_text(const DeploymentRequest& request,
                                 const std::function<std::string()>& new_access_key);

// 32 random bytes from the system's generator as 64 lowercase hexadecimal
// digits.
std::string random_access_key();

// What a client folder takes from the deployment file of its updater: the
// names of its documents and of the updater's settings file, and the largest
// file that the updater installs.
struct DeploymentLayout {
  DocumentNames names;
  std::uint64_t max_file_size = default_max_file_size;
};

// Reads the deployment file at `path` by the rules of the build that takes
// it: a JSON object of the members that the build knows, each section an
// object, the names and the size limit as the build takes them; a member
// left out keeps its default. Throws Failure naming the file and the member.
DeploymentLayout read_deployment_layout(const std::string& path);

}  // namespace updater::publish
