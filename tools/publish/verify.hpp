// Checking a client folder, on disk or on a server, as the updater would
// read it: both signatures, every listed file with its digest and size,
// every compressed copy decoding to its file, the announced updater build.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/manifest_entry.hpp"
#include "tools/publish/layout.hpp"

namespace updater::publish {

// Where the client folder's resources are read from.
class ClientSource {
 public:
  virtual ~ClientSource() = default;
  enum class Kind {
    Document,  // a signed document or signature file: its name goes into a URL as it stands
    File,      // a game file, a compressed copy, the updater build: percent-encoded
  };
  // The bytes of the resource at `rel_path`, read up to `limit` + 1 bytes;
  // nothing when it does not exist. Throws Failure when it cannot be read.
  virtual std::optional<std::string> fetch(const std::string& rel_path, std::size_t limit, Kind kind) = 0;
  // Whether fetch may be called from several threads at once; the files are
  // then checked on one thread per core.
  virtual bool reads_in_parallel() const { return false; }
};

// `target` is a folder, or a URL beginning with http:// or https://.
// `ca_file` names a PEM file of certificate authorities that a server's
// certificate may also chain to (a deployment's private CA); empty: the
// system's roots alone.
std::unique_ptr<ClientSource> open_client_source(const std::string& target, const std::string& ca_file = {});

struct VerifyReport {
  std::vector<std::string> problems;  // one line each, naming the resource
  std::size_t files = 0;
  std::size_t compressed = 0;
  bool updater_build = false;
};

struct VerifyOptions {
  std::string public_key_hex;
  std::uint64_t max_file_size = default_max_file_size;
};

// Game files and compressed copies whose bytes the caller vouches for
// under the entry that the manifest gives them: a release's hard links to
// the files of the release it was made from, and the files that it checked
// as it staged them. `rel_path` is the file's manifest path, or that path
// followed by ".gz" for its compressed copy.
using AlreadyChecked = std::function<bool(const std::string& rel_path, const ManifestEntry& entry)>;

// `already_checked`, when given, names the files whose entries are read,
// typed and confined as all others but whose bytes are not read again.
VerifyReport verify_client_folder(ClientSource& source, const VerifyOptions& options,
                                  const AlreadyChecked& already_checked = {});

// The problems that verify_client_folder finds in the game file at
// `rel_path` and its compressed copy under `entry`, the file's manifest
// entry, in the order in which it reports them.
std::vector<std::string> verify_game_file(ClientSource& source, const VerifyOptions& options,
                                          const std::string& rel_path, const nlohmann::ordered_json& entry);

}  // namespace updater::publish
