// A new deployment file for the updater's build: the server, the client
// table with a fresh random access key for each client, and the public key
// of the deployment's signing key.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace updater::publish
