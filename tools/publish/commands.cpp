#include "tools/publish/commands.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/atomic_write.hpp"
#include "platform/hex.hpp"
#include "platform/links.hpp"
#include "tools/publish/client_folder.hpp"
#include "tools/publish/deployment_file.hpp"
#include "tools/publish/release.hpp"
#include "tools/publish/release_metadata.hpp"
#include "tools/publish/signing.hpp"
#include "tools/publish/updater_release.hpp"
#include "tools/publish/verify.hpp"

namespace updater::publish {

std::string CommandArgs::required(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end()) throw UsageError(command + " needs --" + name);
  return it->second;
}

std::string CommandArgs::optional(const std::string& name, std::string fallback) const {
  auto it = options.find(name);
  return it == options.end() ? fallback : it->second;
}

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 64;

using Args = CommandArgs;

const Command* find_command(const std::string& name);

Args parse(int argc, char** argv) {
  Args args;
  if (argc < 2) throw UsageError("no command given");
  args.command = argv[1];
  const Command* known = find_command(args.command);
  if (known == nullptr) throw UsageError("unknown command '" + args.command + "'");
  const auto among = [](const std::vector<std::string_view>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--")) {
      std::string name = arg.substr(2);
      std::string value;
      const bool flag = among(known->flags, name);
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      } else if (!flag) {
        if (i + 1 >= argc) throw UsageError("--" + name + " needs a value");
        value = argv[++i];
      }
      if (!among(known->options, name) && !among(known->flags, name)) {
        throw UsageError(args.command + " takes no option --" + name);
      }
      if (!args.options.emplace(name, value).second) throw UsageError("--" + name + " given twice");
    } else {
      args.positional.push_back(arg);
    }
  }
  return args;
}

template <typename T>
T number(const Args& args, const std::string& name, T fallback) {
  auto it = args.options.find(name);
  if (it == args.options.end()) return fallback;
  T value{};
  const auto& text = it->second;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw UsageError("--" + name + " takes a whole number, not '" + text + "'");
  }
  return value;
}

void no_positional(const Args& args) {
  if (!args.positional.empty()) throw UsageError("unexpected argument '" + args.positional.front() + "'");
}

// What a command prints is its answer: output that cannot be written (a
// full disk, a closed pipe) fails the command.
void flush_output() {
  std::cout.flush();
  if (!std::cout) throw Failure("cannot write to the standard output");
}

int keygen(const Args& args) {
  no_positional(args);
  const std::string out = args.required("out");
  std::cout << generate_key_file(out) << "\n";
  try {
    flush_output();
  } catch (const Failure&) {
    // Nobody saw its public half, and a key file is never overwritten: it
    // would only stand in the way of the next try.
    std::remove(out.c_str());
    throw Failure("cannot write the public key to the standard output; " + out + " removed");
  }
  return exit_ok;
}

int public_key(const Args& args) {
  no_positional(args);
  std::cout << SigningKey::load(args.required("key")).public_key_hex() << "\n";
  return exit_ok;
}

int deployment(const Args& args) {
  if (args.positional.empty()) throw UsageError("deployment needs the name of one client or more");
  DeploymentRequest request;
  request.server_address = args.required("server");
  request.port = number<long>(args, "port", 443);
  request.game_name = args.optional("game-name");
  if (args.options.contains("updater-name")) request.updater_name = args.optional("updater-name");
  if (args.options.contains("game-exe")) request.game_exe = args.optional("game-exe");
  if (args.options.contains("version")) request.version = number<long long>(args, "version", 0);
  request.clients = args.positional;
  const std::string out = args.required("out");
  request.public_key_hex = SigningKey::load(args.required("key")).public_key_hex();
  if (args.options.contains("next-key")) {
    request.next_public_key_hex = SigningKey::load(args.required("next-key")).public_key_hex();
  }
  const std::string text = deployment_file_text(request, random_access_key);
  try {
    write_new_file(out, text);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::file_exists) {
      throw Failure(out + ": already exists; refusing to overwrite a deployment file");
    }
    throw Failure(out + ": cannot write: " + e.code().message());
  }
  const auto written = nlohmann::ordered_json::parse(text);
  for (const auto& [name, key] : written["access_keys"].items()) {
    std::cout << key.get<std::string>() << "  " << name << "\n";
  }
  return exit_ok;
}

// The names of the client folder's documents and the largest file that it
// holds: the deployment file's (--deployment), so that the folder holds what
// the updater built with that file fetches, or the defaults. Also sets them
// for every part of the run.
std::uint64_t use_deployment(const Args& args) {
  DeploymentLayout layout;
  if (args.options.contains("deployment")) {
    if (args.options.contains("max-size")) {
      throw UsageError("--max-size and --deployment both give the largest file; give one of them");
    }
    layout = read_deployment_layout(args.required("deployment"));
  }
  use_document_names(layout.names);
  return number<std::uint64_t>(args, "max-size", layout.max_file_size);
}

// Every release holds the manifest, so a client folder without one under
// this run's name was published under other names: a release or an updater
// build published into it now would go out under names that its players'
// updater never fetches.
void check_published_names(const std::string& client_dir) {
  std::error_code ec;
  if (!std::filesystem::exists(client_dir, ec)) return;
  if (std::filesystem::is_regular_file(client_dir + "/" + manifest_name, ec)) return;
  throw Failure(client_dir + " holds no " + manifest_name +
                ", which every client folder holds: it was published under other document names. Give "
                "--deployment with the deployment file that its updater was built with (without it, the "
                "default names stand).");
}

// Every file of the game folder goes to the server, a private key kept
// there too.
void key_outside_game(const std::string& key_file, const std::string& game_dir) {
  std::error_code key_ec, game_ec;
  const auto key_path = std::filesystem::weakly_canonical(key_file, key_ec);
  const auto game_path = std::filesystem::weakly_canonical(game_dir, game_ec);
  if (!key_ec && !game_ec) {
    if (platform::lies_within(game_path.native(), key_path.native())) {
      throw Failure(key_file + ": the signing key lies inside the game folder; it would be published");
    }
  }
}

std::string updater_name(const Args& args) {
  const std::string name = args.optional("updater-name", "updater.exe");
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    throw UsageError("--updater-name takes a file name");
  }
  return name;
}

// Names that the site's server may refuse: the deployer decides.
void print_warnings(const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) std::cerr << "updater-publish: warning: " << w << "\n";
}

// A refused tree: each problem on a line of its own, and what became of it.
int refused(const RefusedTree& e) {
  for (const auto& p : e.problems()) std::cerr << "updater-publish: " << p << "\n";
  std::cerr << "updater-publish: nothing written; " << e.problems().size() << " file(s) refused\n";
  return exit_failed;
}

// The access key that a build's metadata names: --client, or the name of
// the client folder, which on the server is its access key.
std::string build_access_key(const Args& args, const std::string& client_dir) {
  std::string key = args.optional("client");
  if (key.empty()) {
    std::string name = client_dir;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    key = std::filesystem::path(name).filename().string();
    if (!is_access_key(key)) {
      throw UsageError("build needs --client ACCESS_KEY when CLIENTDIR is not named by its access key");
    }
  }
  if (!is_access_key(key)) throw UsageError("--client takes an access key: 64 lowercase hexadecimal digits");
  return key;
}

std::optional<std::int64_t> expiry(const Args& args) {
  if (!args.options.contains("expires")) return std::nullopt;
  try {
    return expiry_from_option(args.required("expires"), std::chrono::system_clock::now());
  } catch (const Failure& e) {
    throw UsageError(e.what());
  }
}

int build(const Args& args) {
  no_positional(args);
  BuildOptions options;
  options.game_dir = args.required("from");
  options.client_dir = args.required("to");
  options.threads = number<unsigned>(args, "jobs", 0);
  options.scan.max_file_size = use_deployment(args);
  options.scan.updater_name = updater_name(args);
  options.chunk_from = number<std::uint64_t>(args, "chunk-from", options.chunk_from);
  const std::string key_file = args.required("key");
  key_outside_game(key_file, options.game_dir);
  const std::string access_key = build_access_key(args, options.client_dir);
  const std::optional<std::int64_t> expires = expiry(args);
  const SigningKey key = SigningKey::load(key_file);
  try {
    const BuildSummary s = build_client_folder(options, key);
    write_release_metadata(options.client_dir, access_key, 1, expires, key);
    print_warnings(s.warnings);
    std::cout << "Published " << s.files << " files (" << s.bytes << " bytes, " << s.compressed
              << " compressed copies, " << s.chunked << " cut into chunks) to " << options.client_dir << "\n";
  } catch (const RefusedTree& e) {
    return refused(e);
  }
  return exit_ok;
}

int self_update(const Args& args) {
  no_positional(args);
  SelfUpdateOptions options;
  options.build_file = args.required("build");
  options.client_dir = args.required("to");
  options.filename = args.optional("filename");
  const std::string version = args.required("version");
  options.version = number<std::int64_t>(args, "version", 0);
  if (version.starts_with("-") || version.starts_with("+")) {
    throw UsageError("--version takes a whole number of at least 0");
  }
  options.max_file_size = use_deployment(args);
  check_published_names(options.client_dir);
  const SigningKey key = SigningKey::load(args.required("key"));
  const bool new_key = args.options.contains("new-key");
  self_update_client_folder(options, key, new_key);
  if (new_key) std::cout << new_key_notice(key);
  std::cout << "Published updater build " << options.version << " to " << options.client_dir << "\n";
  return exit_ok;
}

PurgeOptions purge_options(const Args& args) {
  return PurgeOptions{.base_url = args.optional("base-url"), .file = args.optional("purge-list")};
}

void print_report(const SwitchResult& r) {
  const PatchReport& p = r.report;
  for (const auto& path : p.added) std::cout << "  added    " << path << "\n";
  for (const auto& path : p.changed) std::cout << "  changed  " << path << "\n";
  for (const auto& path : p.removed) std::cout << "  removed  " << path << "\n";
  std::cout << p.added.size() << " added, " << p.changed.size() << " changed, " << p.removed.size()
            << " removed\n";
  const std::size_t files = p.added.size() + p.changed.size();
  const char* noun = files == 1 ? " file" : " files";
  if (r.previous) {
    std::cout << "A player of release " << *r.previous << " downloads " << p.download_bytes << " bytes in "
              << files << noun;
  } else {
    std::cout << "A new player downloads " << p.download_bytes << " bytes in " << files << noun;
  }
  std::cout << ", with " << p.document_bytes << " bytes of signed documents";
  if (p.updater_build_bytes != 0)
    std::cout << " and an updater build of " << p.updater_build_bytes << " bytes";
  if (p.packs_fetched != 0) {
    std::cout << "\nTaking packs, " << (r.previous ? "it" : "a new player") << " fetches "
              << p.with_packs_bytes << " bytes in " << p.with_packs_requests
              << (p.with_packs_requests == 1 ? " request" : " requests") << ", " << p.packs_fetched
              << (p.packs_fetched == 1 ? " pack" : " packs") << " of " << p.pack_bytes << " bytes among them";
  }
  if (r.dry_run) {
    std::cout << "\n" << p.changed_urls.size() << " URLs would change\n";
  } else {
    std::cout << "\n" << p.changed_urls.size() << " changed URLs written to " << r.purge_list << "\n";
  }
}

int release(const Args& args) {
  no_positional(args);
  ReleaseOptions options;
  options.game_dir = args.required("from");
  options.site = args.required("site");
  options.access_key = args.required("client");
  options.threads = number<unsigned>(args, "jobs", 0);
  options.keep = number<std::size_t>(args, "keep", options.keep);
  if (options.keep == 0) throw UsageError("--keep takes a whole number of at least 1");
  options.chunk_from = number<std::uint64_t>(args, "chunk-from", options.chunk_from);
  options.scan.max_file_size = use_deployment(args);
  options.scan.updater_name = updater_name(args);
  options.purge = purge_options(args);
  options.verify_all = args.options.contains("verify-all");
  options.new_client = args.options.contains("new-client");
  options.dry_run = args.options.contains("dry-run");
  if (args.options.contains("build") || args.options.contains("version") ||
      args.options.contains("filename")) {
    const std::string version = args.required("version");
    if (version.starts_with("-") || version.starts_with("+")) {
      throw UsageError("--version takes a whole number of at least 0");
    }
    options.updater = NewUpdaterBuild{.build_file = args.required("build"),
                                      .version = number<std::int64_t>(args, "version", 0),
                                      .filename = args.optional("filename")};
  }
  const std::string key_file = args.required("key");
  key_outside_game(key_file, options.game_dir);
  const SigningKey key = SigningKey::load(key_file);
  const bool new_key = args.options.contains("new-key");
  check_published_names(options.site + "/" + options.access_key);
  if (!new_key) check_key_matches_live(options.site + "/" + options.access_key, key);
  const std::optional<std::int64_t> expires = expiry(args);
  std::uint64_t signed_as = 0;
  options.sign_stage = [&](const std::string& stage, unsigned number) {
    const std::string releases = options.site + "/.releases/" + options.access_key;
    signed_as = next_release_number(releases, number);
    // An updater manifest carried over from the live release is vouched
    // for by this key too, which matters when the key changes.
    if (new_key) sign_documents(stage, key);
    write_release_metadata(stage, options.access_key, signed_as, expires, key);
  };
  try {
    const SwitchResult r = release_client_folder(options, key);
    print_warnings(r.warnings);
    if (r.dry_run) {
      std::cout << "Dry run: release " << r.number << " of " << options.access_key
                << " would go live; nothing was changed\n";
      print_report(r);
      return exit_ok;
    }
    note_release_number(options.site + "/.releases/" + options.access_key, signed_as);
    std::cout << "Release " << r.number << " of " << options.access_key << " is live";
    if (r.previous) std::cout << " (was " << *r.previous << ")";
    std::cout << ": " << r.files << " files, " << r.bytes << " bytes, " << r.linked
              << " files and copies linked to the previous release\n";
    print_report(r);
    if (signed_as != r.number) std::cout << "Its metadata names it release " << signed_as << "\n";
    for (const unsigned n : r.removed) std::cout << "Removed release " << n << "\n";
    if (new_key) std::cout << new_key_notice(key);
  } catch (const RefusedTree& e) {
    return refused(e);
  }
  return exit_ok;
}

int rollback(const Args& args) {
  no_positional(args);
  RollbackOptions options;
  options.site = args.required("site");
  options.access_key = args.required("client");
  if (args.options.contains("to")) options.to = number<unsigned>(args, "to", 0);
  options.purge = purge_options(args);
  options.dry_run = args.options.contains("dry-run");
  use_deployment(args);
  check_published_names(options.site + "/" + options.access_key);
  // The earlier content goes out under a new release number, so that
  // players who installed a later release take it; only its documents are
  // signed anew, and the switch stays one rename.
  const SigningKey key = SigningKey::load(args.required("key"));
  const bool new_key = args.options.contains("new-key");
  if (!new_key) check_key_matches_live(options.site + "/" + options.access_key, key);
  const std::optional<std::int64_t> expires = expiry(args);
  const std::string releases = options.site + "/.releases/" + options.access_key;
  std::uint64_t signed_as = 0;
  options.before_switch = [&](const std::string& release_dir) {
    signed_as = sign_release_anew(release_dir, releases, options.access_key, expires, key);
  };
  const SwitchResult r = roll_back(options);
  if (r.dry_run) {
    std::cout << "Dry run: release " << r.number << " of " << options.access_key << " would go live (now "
              << *r.previous << "); nothing was changed\n";
    print_report(r);
    return exit_ok;
  }
  note_release_number(releases, signed_as);
  std::cout << "Release " << r.number << " of " << options.access_key << " is live (was " << *r.previous
            << "): " << r.files << " files, " << r.bytes << " bytes\n";
  print_report(r);
  std::cout << "Its metadata names it release " << signed_as << "\n";
  if (new_key) std::cout << new_key_notice(key);
  return exit_ok;
}

int releases(const Args& args) {
  no_positional(args);
  use_deployment(args);
  const auto list =
      list_releases(ReleasesOptions{.site = args.required("site"), .access_key = args.required("client")});
  char head[160];
  std::snprintf(head, sizeof head, "%7s  %-19s  %9s  %14s  %-8s\n", "release", "date (UTC)", "files", "bytes",
                "updater");
  std::cout << head;
  for (const auto& r : list) {
    char line[160];
    std::snprintf(line, sizeof line, "%7u  %-19s  %9zu  %14llu  %-8s%s\n", r.number, r.date.c_str(), r.files,
                  static_cast<unsigned long long>(r.bytes),
                  r.updater_version.empty() ? "-" : r.updater_version.c_str(), r.live ? "  live" : "");
    std::cout << line;
  }
  if (list.empty()) std::cout << "no releases\n";
  return exit_ok;
}

int verify(const Args& args) {
  if (args.positional.size() != 1) throw UsageError("verify takes one CLIENTDIR or URL");
  VerifyOptions options;
  options.public_key_hex = args.required("public-key");
  const std::optional<std::string> public_key = platform::from_hex(options.public_key_hex);
  if (!public_key || public_key->size() * 2 != deployment_rules::key_digits) {
    throw UsageError("--public-key takes " + std::to_string(deployment_rules::key_digits) +
                     " hexadecimal digits");
  }
  options.max_file_size = use_deployment(args);
  auto source = open_client_source(args.positional.front(), args.optional("ca-file"));
  const VerifyReport report = verify_client_folder(*source, options);
  for (const auto& p : report.problems) std::cout << p << "\n";
  if (!report.problems.empty()) {
    std::cout << report.problems.size() << " problem(s) found\n";
    return exit_failed;
  }
  std::cout << "OK: " << report.files << " files, " << report.compressed << " compressed copies"
            << (report.updater_build ? ", an updater build" : "") << "\n";
  return exit_ok;
}

}  // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      {"keygen",
       R"(  keygen --out KEY.pem
      Makes an Ed25519 key pair. Writes the private key to KEY.pem (created
      new, readable by its owner only; an existing file is never replaced)
      and prints the public key as 64 hexadecimal digits, the value that the
      updater's build and config.json take.
)",
       {"out"},
       {},
       keygen},
      {"public-key",
       R"(  public-key --key KEY.pem
      Prints the public key of KEY.pem again, as keygen printed it.
)",
       {"key"},
       {},
       public_key},
      {"deployment",
       R"(  deployment --key KEY.pem --server HOST [--port N] [--game-name NAME]
             [--updater-name NAME] [--game-exe PATH] [--version N]
             [--next-key NEWKEY.pem] --out DEPLOYMENT.json CLIENT...
      Writes a new deployment file for the updater's build: the server
      (port 443 unless given, HTTPS), the clients named, in that order, each
      with a fresh random access key, the first as the default client, and
      the public key of KEY.pem. --updater-name is the second half of the
      window's title ("Updater" unless given; not the exe's file name),
      --game-exe the game's executable relative to the installation folder
      ("system/orvanel.exe" unless given), --version the updater version
      that the build carries (1 unless given). --next-key adds the public
      key of NEWKEY.pem as signing_keys.next, the key that takes over when
      the signing key changes. DEPLOYMENT.json is created new (an existing
      file is never replaced). Prints each client's access key, the name of
      its folder on the server.
)",
       {"key", "server", "port", "game-name", "updater-name", "game-exe", "version", "out", "next-key"},
       {},
       deployment},
      {"build",
       R"(  build --key KEY.pem --from GAMEDIR --to CLIENTDIR [--jobs N] [--updater-name NAME]
        [--client ACCESS_KEY] [--expires TIME] [--chunk-from BYTES]
        [--deployment DEPLOYMENT.json | --max-size BYTES]
      Writes a client folder from a game folder: every file copied under its
      relative path, manifest.json with each file's hash and size (members in
      byte order of their paths) and manifest.json.sig. A file also gets a
      gzip copy (NAME.gz, with compressed and compressed_hash in its entry)
      when compression pays: when the copy is at most nine tenths of the
      file's size. No copy is made for NAME when the game itself holds
      NAME.gz. CLIENTDIR must be missing or empty.
      A file of at least BYTES bytes (default 1048576) is also cut into
      chunks of about 1 MiB, each stored once under its SHA-256 in
      CLIENTDIR/chunk-store, and its entry names its chunk list (stored
      there under its own SHA-256) in chunk_list; an updater with an older
      copy of the file then fetches only the chunks it lacks. The file and
      its gzip copy are published as always.
      Refused, naming the file, before anything is written: names holding a
      backslash or a colon, an empty, "." or ".." component, names that are
      not valid UTF-8 or cannot exist on Windows (control characters,
      <>"|?*, a trailing space or dot, CON, NUL, COM1 and the like), two
      names that differ only in letter case, the document names and the
      updater's settings file (updater.ini, or the deployment file's) and
      the updater's own file name (--updater-name, default updater.exe) at
      the root, special files, files larger than the size limit (see
      --deployment and --max-size below), links that leave the folder,
      lead to a folder or lead nowhere, and a KEY.pem inside GAMEDIR. A link to a
      file inside the folder is published as a copy of that file. A
      manifest longer than the updater reads (64 MiB) fails the build.
      Digests and compresses on N threads (default: one per core); the
      output is the same for every N.
      Signs the release metadata, release_metadata.signed: the access key
      (--client, by default the name of CLIENTDIR), release number 1, the
      SHA-256 of manifest.json and, with --expires, the time after which
      players refuse the release (2027-01-31T18:00:00Z, or 30d for 30 days).
)",
       {"key", "from", "to", "jobs", "updater-name", "client", "expires", "chunk-from", "deployment",
        "max-size"},
       {},
       build},
      {"self-update",
       R"(  self-update --key KEY.pem --build FILE --version N --to CLIENTDIR [--filename NAME] [--new-key]
              [--deployment DEPLOYMENT.json | --max-size BYTES]
      Copies an updater build into a client folder made by build as NAME
      (default: the build's own name) and writes the signed
      updater_manifest.json with its version, filename and hash. The
      build's Windows version resource must carry version N. A released
      client folder (SITE/ACCESS_KEY of release) is refused: publish the
      build with release --build instead. Refuses a key whose public half
      does not verify the folder's signed documents, unless --new-key is
      given.
)",
       {"key", "build", "version", "to", "filename", "deployment", "max-size"},
       {"new-key"},
       self_update},
      {"release",
       R"(  release --key KEY.pem --from GAMEDIR --site SITE --client ACCESS_KEY
          [--jobs N] [--keep N] [--updater-name NAME]
          [--build FILE --version N [--filename NAME]]
          [--base-url URL] [--purge-list FILE] [--verify-all]
          [--expires TIME] [--new-key] [--new-client] [--dry-run]
          [--chunk-from BYTES] [--deployment DEPLOYMENT.json | --max-size BYTES]
      Publishes GAMEDIR as the next release of the client folder
      SITE/ACCESS_KEY, a symbolic link to SITE/.releases/ACCESS_KEY/N.
      Stages release N+1 beside the live one: every game file is read and
      digested; unchanged files and their gzip copies are hard links to the
      live release's, changed and new files are published as by build. The
      live updater manifest, its signature and build are carried over
      unless --build and --version give a new one. The staged release is
      checked as the updater reads it (files linked to the live release by
      their identity, the rest read; --verify-all reads them all), and only
      then the link is switched to it by one rename. A SITE/ACCESS_KEY that
      is a folder made by build becomes release 1 in the same switch. Keeps
      the last --keep releases (default 5). Files of at least BYTES bytes
      (default 1048576) are cut into chunks as by build, into one store
      that the releases share, SITE/.releases/ACCESS_KEY/chunk-store, which
      each release's folder names by a link of that name: a release adds
      only the chunks that the store lacks, an unchanged file keeps its
      list, and what no kept release uses is removed with the releases.
      Prints the patch report: the
      files added, changed and removed, and what a player of the previous
      release downloads. Writes the URLs whose content changed to
      --purge-list (default SITE/.releases/ACCESS_KEY/changed-urls.txt),
      each path from the site's root, after --base-url when given.
      Signs the release metadata as build does, with a release number
      above every one signed before for the client. Refuses a key whose
      public half does not verify the live release's signed documents,
      unless --new-key is given; it then prints what players need.
      An ACCESS_KEY with neither releases nor a client folder on the site
      needs --new-client. A game file whose size or time of last write
      changes while it is read fails the release. --dry-run stages and
      checks the release and prints its patch report, then removes it:
      nothing on the site changes. Leaves an empty index.html in SITE,
      SITE/.releases and SITE/.releases/ACCESS_KEY where there is none, and
      warns of game file names that lighttpd or apache2 refuse by default
      (build does both too).
)",
       {"key", "from", "site", "client", "jobs", "keep", "updater-name", "build", "version", "filename",
        "base-url", "purge-list", "expires", "chunk-from", "deployment", "max-size"},
       {"verify-all", "new-key", "new-client", "dry-run"},
       release},
      {"rollback",
       R"(  rollback --key KEY.pem --site SITE --client ACCESS_KEY [--to N] [--base-url URL]
           [--purge-list FILE] [--expires TIME] [--new-key] [--dry-run]
           [--deployment DEPLOYMENT.json]
      Switches SITE/ACCESS_KEY back to release N, by default to the kept
      release before the live one, by one rename, and writes the changed
      URLs as release does. Release N's documents are signed anew first,
      its metadata under a new release number, so that players who
      installed a later release take it. --new-key as for release.
      --dry-run prints the patch report alone and changes nothing.
)",
       {"key", "site", "client", "to", "base-url", "purge-list", "expires", "deployment"},
       {"new-key", "dry-run"},
       rollback},
      {"releases",
       R"(  releases --site SITE --client ACCESS_KEY [--deployment DEPLOYMENT.json]
      Lists the kept releases: number, date (UTC), files, bytes, the
      updater version each announces, and which one is live.
)",
       {"site", "client", "deployment"},
       {},
       releases},
      {"verify",
       R"(  verify --public-key HEX [--ca-file FILE] [--deployment DEPLOYMENT.json | --max-size BYTES]
         (CLIENTDIR | URL)
      Checks a client folder on disk, or on a server at URL (the client
      folder's URL, http:// or https://), as the updater reads it: both
      signatures, every listed file with its hash and size, every
      compressed copy decoding to its file, the announced updater build.
      Prints each problem on a line of its own. --ca-file names a PEM file
      of certificate authorities trusted besides the system's (a private
      CA).
)",
       {"public-key", "ca-file", "deployment", "max-size"},
       {},
       verify},
  };
  return table;
}

namespace {

const Command* find_command(const std::string& name) {
  for (const Command& command : command_table()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

std::string usage_text() {
  std::string text = R"(Usage: updater-publish COMMAND [OPTIONS]

Makes and checks the client folders that the updater downloads from.

)";
  text += "Commands:\n";
  for (const Command& command : command_table()) text += std::string(command.usage) + "\n";
  text += "Options:\n";
  text += R"(  --deployment DEPLOYMENT.json
      The deployment file that the players' updater was built with: the
      client folder's documents, the compressed copies and the settings file
      go by the names that it gives (manifest.manifest_filename and its
      .sig, manifest.compressed_suffix, self_update.updater_manifest_filename,
      paths.settings_filename), and its files are held to its
      manifest.max_decompressed_size_mb. Without it, the defaults stand:
      manifest.json, .gz, updater_manifest.json, updater.ini and
      )" + std::to_string(default_max_file_size) +
          R"( bytes.
      A client folder on the site that holds no manifest under the names
      given is refused: it was published under other names.
  --max-size BYTES
      The largest file, the updater's MAX_DECOMPRESSED_SIZE, when no
      deployment file is given.
  -h, --help
      This text.

Exit status: 0 done, 1 refused or failed (verify: a problem found),
64 usage error.
)";
  return text;
}

int run_command(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help" || (i == 1 && arg == "help")) {
      std::cout << usage_text();
      std::cout.flush();
      if (!std::cout) {
        std::cerr << "updater-publish: cannot write to the standard output\n";
        return exit_failed;
      }
      return exit_ok;
    }
  }
  try {
    const Args args = parse(argc, argv);
    const int status = find_command(args.command)->run(args);
    flush_output();
    return status;
  } catch (const UsageError& e) {
    std::cerr << "updater-publish: " << e.what() << "\nTry 'updater-publish --help'.\n";
    return exit_usage;
  } catch (const std::exception& e) {
    std::cerr << "updater-publish: " << e.what() << "\n";
    return exit_failed;
  }
}

}  // namespace updater::publish
