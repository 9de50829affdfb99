// Releases on a live site: `updater-publish release` stages the next release
// beside the live one, links what did not change, carries the self-update
// documents over, checks the staged release and switches SITE/ACCESS_KEY by
// one rename; `rollback` switches back; `releases` lists them. Each is run
// as the deployer runs it, against a real folder served by nginx and read by
// updater-cli, and once through a Varnish edge cache in front of nginx.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree.hpp"
#include "tests/support/varnish_server.hpp"
#include "tests/support/windows_build.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

const std::string access_key = "5e1ea5e0c1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c";
const std::string client_name = "Demo.Main";
const std::string up_to_date = "Client 'Demo.Main' is up to date! Ready to play.";

std::string quoted(const fs::path& path) { return "'" + path.native() + "'"; }

struct Ran {
  int status = -1;
  std::vector<std::string> lines;  // standard output and standard error, one line each
  bool has(const std::string& line) const {
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
  std::string text() const {
    std::string t;
    for (const auto& l : lines) t += l + "\n";
    return t;
  }
};

// The console updater's progress goes to its standard error, which only
// the publisher's runs keep.
Ran run(const std::string& command, bool with_errors = true) {
  Ran ran;
  FILE* pipe = ::popen((command + (with_errors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (pipe == nullptr) return ran;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) ran.lines.push_back(line);
  return ran;
}

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(random());
  return s;
}

std::string text(std::size_t n, const std::string& line) {
  std::string s;
  while (s.size() < n) s += line;
  s.resize(n);
  return s;
}

ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Release : public ::testing::Test {
 protected:
  Release() {
    game_.write("system/orvanel.exe", noise(40000, 1));
    game_.write("data/maps/first map.txt", text(60000, "Orvanel keeps its maps as plain lines. "));
    game_.write("data/maps/second.txt", text(30000, "A second map of plain lines. "));
    game_.write("readme.txt", "Welcome.\n");
    const Ran key = run(publish() + " keygen --out " + quoted(work_.file("key.pem")));
    if (key.status != 0 || key.lines.size() != 1) throw std::runtime_error("keygen failed");
    public_hex_ = key.lines[0];
    fs::create_directories(site());
  }

  static std::string publish() { return UPDATER_PUBLISH_EXE; }
  fs::path site() const { return www_.path(); }
  fs::path live() const { return site() / access_key; }
  fs::path release_dir(int n) const { return site() / ".releases" / access_key / std::to_string(n); }
  std::string key() const { return quoted(work_.file("key.pem")); }

  Ran build_first() {
    return run(publish() + " build --key " + key() + " --from " + quoted(game_.path()) + " --to " +
               quoted(live()));
  }
  // `tail` follows a build that carries `version`.
  Ran self_update(int version, const std::string& tail) {
    return run(publish() + " self-update --key " + key() + " --build " +
               quoted(work_.write("dist/updater.exe", test::windows_build(version, tail))) + " --version " +
               std::to_string(version) + " --to " + quoted(live()));
  }
  Ran release(const std::string& more = "") {
    return run(publish() + " release --key " + key() + " --from " + quoted(game_.path()) + " --site " +
               quoted(site()) + " --client " + access_key + more);
  }
  Ran rollback(const std::string& more = "") {
    return run(publish() + " rollback --key " + key() + " --site " + quoted(site()) + " --client " +
               access_key + more);
  }

  void serve() { nginx_ = std::make_unique<test::NginxServer>(www_.path()); }

  fs::path write_config(int port) {
    const std::string json = R"({
  "connection": {"server_address": "127.0.0.1", "server_port": )" +
                             std::to_string(port) + R"(, "use_https": false},
  "access_keys": {")" + client_name +
                             R"(": ")" + access_key + R"("},
  "default_client": ")" + client_name +
                             R"(",
  "signing_keys": {"public": ")" +
                             public_hex_ + R"("},
  "require_signature": true
}
)";
    return work_.write("config.json", json);
  }

  Ran update(const fs::path& install, int port = 0) {
    return run(std::string(UPDATER_CLI_EXE) + " --install-dir " + quoted(install) + " --config " +
                   quoted(write_config(port != 0 ? port : nginx_->port())) + " --client " + client_name,
               false);
  }

  // The files that the live release's game manifest lists, as installed.
  std::map<std::string, std::string> listed(const fs::path& install) const {
    std::map<std::string, std::string> files;
    for (const auto& [rel, bytes] : test::tree_contents(game_.path())) {
      files[rel] = test::read_file(install / rel);
    }
    return files;
  }

  test::TempDir work_;
  test::TempDir game_;
  test::TempDir www_;
  std::unique_ptr<test::NginxServer> nginx_;
  std::string public_hex_;
};

TEST_F(Release, the_first_release_takes_over_a_built_folder_and_players_get_the_next_one) {
  ASSERT_EQ(build_first().status, 0);
  ASSERT_EQ(self_update(4, "MZ build four").status, 0);
  serve();
  test::TempDir install;
  ASSERT_EQ(update(install.path()).lines.back(), up_to_date);

  const std::string old_map = game_.read("data/maps/second.txt");
  game_.write("data/maps/second.txt", text(30000, "The second map, redrawn. "));
  game_.write("data/new #1.txt", "a new file\n");
  // Large enough for its copy to be made on several threads.
  game_.write("data/world.pak", text(5 << 20, "A large new pack of plain lines. ") + noise(1 << 20, 3));
  fs::remove(game_.file("readme.txt"));
  const Ran r = release(" --jobs 4");
  ASSERT_EQ(r.status, 0) << r.text();
  EXPECT_TRUE(r.has("Release 2 of " + access_key +
                    " is live (was 1): 5 files, 6421467 bytes, 3 files and "
                    "copies linked to the previous release"))
      << r.text();
  EXPECT_TRUE(r.has("  added    data/new #1.txt")) << r.text();
  EXPECT_TRUE(r.has("  changed  data/maps/second.txt")) << r.text();
  EXPECT_TRUE(r.has("  removed  readme.txt")) << r.text();
  EXPECT_TRUE(r.has("2 added, 1 changed, 1 removed")) << r.text();

  // The folder made by build is release 1 now; the link leads to release 2.
  EXPECT_TRUE(fs::is_symlink(live()));
  EXPECT_EQ(fs::read_symlink(live()).native(), ".releases/" + access_key + "/2");
  EXPECT_EQ(test::read_file(release_dir(1) / "data/maps/second.txt"), old_map);
  // Unchanged files and their compressed copies are the live release's own
  // files; the self-update documents and build are carried over.
  for (const char* rel : {"system/orvanel.exe", "data/maps/first map.txt", "data/maps/first map.txt.gz",
                          "updater_manifest.json", "updater_manifest.json.sig", "updater.exe"}) {
    EXPECT_EQ(inode(release_dir(2) / rel), inode(release_dir(1) / rel)) << rel;
  }
  EXPECT_NE(inode(release_dir(2) / "data/maps/second.txt"), inode(release_dir(1) / "data/maps/second.txt"));

  // The changed content's URLs, for a purge: documents, changed, added and
  // removed files with their copies.
  const std::string k = "/" + access_key + "/";
  EXPECT_EQ(test::read_file(site() / ".releases" / access_key / "changed-urls.txt"),
            k + "data/maps/second.txt\n" + k + "data/maps/second.txt.gz\n" + k + "data/new%20%231.txt\n" + k +
                "data/world.pak\n" + k + "data/world.pak.gz\n" + k + "manifest.json\n" + k +
                "manifest.json.sig\n" + k + "readme.txt\n");

  const Ran second = update(install.path());
  EXPECT_EQ(second.status, 0) << second.text();
  EXPECT_EQ(second.lines.back(), up_to_date);
  EXPECT_TRUE(listed(install.path()) == test::tree_contents(game_.path()));
  const Ran verified =
      run(publish() + " verify --public-key " + public_hex_ + " " + nginx_->url() + access_key + "/");
  EXPECT_EQ(verified.status, 0) << verified.text();
}

// A file that looks changed by its time stamp is read beside its live copy:
// written again with the same bytes it is still linked, and changed in
// place, its size kept, it is published anew with its compressed copy,
// which players install.
TEST_F(Release, a_large_file_written_again_is_linked_when_its_bytes_are_the_same_and_published_when_not) {
  const std::string pack = text(5 << 20, "A large pack of plain lines. ") + noise(1 << 20, 4);
  game_.write("data/world.pak", pack);
  ASSERT_EQ(release(" --new-client --jobs 4").status, 0);
  serve();
  test::TempDir install;
  ASSERT_EQ(update(install.path()).lines.back(), up_to_date);

  // The same bytes, written after the release was made.
  game_.write("data/world.pak", pack);
  const Ran same = release(" --jobs 4");
  ASSERT_EQ(same.status, 0) << same.text();
  EXPECT_TRUE(same.has("0 added, 0 changed, 0 removed")) << same.text();
  EXPECT_EQ(inode(release_dir(2) / "data/world.pak"), inode(release_dir(1) / "data/world.pak"));
  EXPECT_EQ(inode(release_dir(2) / "data/world.pak.gz"), inode(release_dir(1) / "data/world.pak.gz"));

  // One byte changed near the end, one at the start of another block.
  std::string changed = pack;
  changed[changed.size() - 3] ^= 1;
  changed[(2 << 20) + 1] = '#';
  game_.write("data/world.pak", changed);
  const Ran other = release(" --jobs 4");
  ASSERT_EQ(other.status, 0) << other.text();
  EXPECT_TRUE(other.has("  changed  data/world.pak")) << other.text();
  EXPECT_NE(inode(release_dir(3) / "data/world.pak"), inode(release_dir(2) / "data/world.pak"));
  EXPECT_NE(inode(release_dir(3) / "data/world.pak.gz"), inode(release_dir(2) / "data/world.pak.gz"));

  const Ran updated = update(install.path());
  EXPECT_EQ(updated.lines.back(), up_to_date) << updated.text();
  EXPECT_EQ(test::read_file(install.path() / "data/world.pak"), changed);
}

TEST_F(Release, the_patch_report_counts_what_a_player_downloads_with_the_compressed_copies_used) {
  ASSERT_EQ(release(" --new-client").status, 0);
  game_.write("data/maps/first map.txt", text(60000, "Every line of the first map changed. "));
  game_.write("system/orvanel.exe", noise(40000, 2));
  const Ran r =
      release(" --base-url https://updates.example.com:443/ --purge-list " + quoted(work_.file("purge.txt")));
  ASSERT_EQ(r.status, 0) << r.text();
  const auto gz = fs::file_size(release_dir(2) / "data/maps/first map.txt.gz");
  ASSERT_LT(gz, 60000u);
  const auto documents =
      fs::file_size(release_dir(2) / "manifest.json") + fs::file_size(release_dir(2) / "manifest.json.sig");
  EXPECT_TRUE(r.has("A player of release 1 downloads " + std::to_string(gz + 40000) +
                    " bytes in 2 files, with " + std::to_string(documents) + " bytes of signed documents"))
      << r.text();
  const std::string k = "https://updates.example.com:443/" + access_key + "/";
  EXPECT_EQ(test::read_file(work_.file("purge.txt")),
            k + "data/maps/first%20map.txt\n" + k + "data/maps/first%20map.txt.gz\n" + k + "manifest.json\n" +
                k + "manifest.json.sig\n" + k + "system/orvanel.exe\n");
}

TEST_F(Release, rollback_switches_back_at_once_and_releases_lists_which_is_live) {
  ASSERT_EQ(build_first().status, 0);
  ASSERT_EQ(self_update(2, "MZ build two").status, 0);
  serve();
  const auto first = test::tree_contents(game_.path());
  game_.write("readme.txt", "Welcome to release two.\n");
  ASSERT_EQ(release().status, 0);
  game_.write("readme.txt", "Welcome to release three.\n");
  const Ran third = release(
      " --build " + quoted(work_.write("dist/updater.exe", test::windows_build(3, "MZ build three"))) +
      " --version 3");
  ASSERT_EQ(third.status, 0) << third.text();

  test::TempDir install;
  ASSERT_EQ(update(install.path()).status, 0);
  EXPECT_EQ(test::read_file(install.path() / "readme.txt"), "Welcome to release three.\n");

  const Ran back = rollback();
  ASSERT_EQ(back.status, 0) << back.text();
  EXPECT_TRUE(back.has("  changed  readme.txt")) << back.text();
  EXPECT_EQ(fs::read_symlink(live()).native(), ".releases/" + access_key + "/2");
  ASSERT_EQ(update(install.path()).status, 0);
  EXPECT_EQ(test::read_file(install.path() / "readme.txt"), "Welcome to release two.\n");

  const Ran list = run(publish() + " releases --site " + quoted(site()) + " --client " + access_key);
  ASSERT_EQ(list.status, 0) << list.text();
  ASSERT_EQ(list.lines.size(), 4u) << list.text();
  // Number, date, files, bytes, the announced updater version, live.
  const auto columns = [](const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  };
  EXPECT_EQ(columns(list.lines[1]).size(), 6u) << list.lines[1];
  EXPECT_EQ(columns(list.lines[1])[0], "1");
  EXPECT_EQ(columns(list.lines[1])[5], "2");
  EXPECT_EQ(columns(list.lines[2]),
            (std::vector<std::string>{"2", columns(list.lines[2])[1], columns(list.lines[2])[2], "4",
                                      "130024", "2", "live"}));
  EXPECT_EQ(columns(list.lines[3])[5], "3");
  EXPECT_EQ(columns(list.lines[3]).size(), 6u);

  EXPECT_EQ(rollback(" --to 1").status, 0);
  ASSERT_EQ(update(install.path()).status, 0);
  EXPECT_EQ(test::read_file(install.path() / "readme.txt"), first.at("readme.txt"));
  const Ran none = rollback();
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.has("updater-publish: no release before 1 is kept")) << none.text();
  const Ran missing = rollback(" --to 9");
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.has("updater-publish: release 9 is not kept on this site")) << missing.text();
  EXPECT_EQ(fs::read_symlink(live()).native(), ".releases/" + access_key + "/1");

  // A release after a rollback takes the next free number.
  game_.write("readme.txt", "Welcome to release four.\n");
  const Ran fourth = release(" --keep 2");
  ASSERT_EQ(fourth.status, 0) << fourth.text();
  EXPECT_TRUE(fourth.has("Release 4 of " + access_key +
                         " is live (was 1): 4 files, 130025 bytes, 5 files and "
                         "copies linked to the previous release"))
      << fourth.text();
  EXPECT_TRUE(fourth.has("Removed release 1")) << fourth.text();
  EXPECT_TRUE(fourth.has("Removed release 2")) << fourth.text();
  EXPECT_FALSE(fs::exists(release_dir(1)));
  EXPECT_FALSE(fs::exists(release_dir(2)));
  EXPECT_TRUE(fs::exists(release_dir(3)));
  // Carried over from release 1, which announced build two.
  EXPECT_EQ(test::read_file(release_dir(4) / "updater.exe"), test::windows_build(2, "MZ build two"));
  ASSERT_EQ(update(install.path()).status, 0);
  EXPECT_EQ(test::read_file(install.path() / "readme.txt"), "Welcome to release four.\n");
}

TEST_F(Release, a_staged_release_that_does_not_verify_is_never_switched_to_and_leaves_nothing) {
  ASSERT_EQ(release(" --new-client --build " +
                    quoted(work_.write("dist/updater.exe", test::windows_build(2))) + " --version 2")
                .status,
            0);
  const auto before = test::tree_contents(site());
  game_.write("readme.txt", "changed\n");

  // Another key: the live release's signatures do not verify under it, so
  // its players would refuse the release; nothing is staged or switched.
  ASSERT_EQ(run(publish() + " keygen --out " + quoted(work_.file("other.pem"))).status, 0);
  const Ran other = run(publish() + " release --key " + quoted(work_.file("other.pem")) + " --from " +
                        quoted(game_.path()) + " --site " + quoted(site()) + " --client " + access_key);
  EXPECT_EQ(other.status, 1);
  EXPECT_TRUE(other.has(
      "updater-publish: " + live().native() + "/manifest.json does not verify under the public key " +
      run(publish() + " public-key --key " + quoted(work_.file("other.pem"))).lines.at(0) +
      " of this signing key; the players' updaters hold the key that signed the live release and "
      "would refuse every document of this one. Give --new-key to change the key on purpose."))
      << other.text();

  // A live file damaged in place, its size kept: only a check that reads
  // every file finds it.
  std::string map = test::read_file(release_dir(1) / "data/maps/second.txt");
  map[0] = 'X';
  {
    std::ofstream out(release_dir(1) / "data/maps/second.txt", std::ios::binary | std::ios::trunc);
    out << map;
  }
  const Ran all = release(" --verify-all");
  EXPECT_EQ(all.status, 1);
  EXPECT_TRUE(all.has("  data/maps/second.txt: content does not match its hash")) << all.text();

  auto after = test::tree_contents(site());
  after[".releases/" + access_key + "/1/data/maps/second.txt"] =
      before.at(".releases/" + access_key + "/1/data/maps/second.txt");
  EXPECT_EQ(after, before);
  EXPECT_EQ(fs::read_symlink(live()).native(), ".releases/" + access_key + "/1");
}

TEST_F(Release, release_refuses_the_updaters_own_name_a_bad_access_key_and_a_release_under_way) {
  ASSERT_EQ(release(" --new-client").status, 0);
  const auto before = test::tree_contents(site());
  game_.write("Updater.exe", "MZ");
  const Ran refused = release();
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(
      refused.has("updater-publish: 'Updater.exe' has the name of the updater itself, whose file is "
                  "held while it runs; the updater could never install it"))
      << refused.text();
  EXPECT_TRUE(refused.has("updater-publish: nothing written; 1 file(s) refused")) << refused.text();
  EXPECT_TRUE(test::tree_contents(site()) == before);
  // Another name for the updater frees this one.
  EXPECT_EQ(release(" --updater-name launcher.exe").status, 0);
  fs::remove(game_.file("Updater.exe"));

  const Ran bad_key = run(publish() + " release --key " + key() + " --from " + quoted(game_.path()) +
                          " --site " + quoted(site()) + " --client ../elsewhere");
  EXPECT_EQ(bad_key.status, 1);
  EXPECT_TRUE(
      bad_key.has("updater-publish: '../elsewhere': an access key is 64 lowercase hexadecimal digits"))
      << bad_key.text();

  const auto lock_path = site() / ".releases" / access_key / ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const Ran busy = release();
  const Ran busy_back = rollback();
  ::close(fd);
  EXPECT_EQ(busy.status, 1);
  EXPECT_TRUE(busy.has("updater-publish: The client folder " + access_key +
                       " is being changed by another updater-publish; try again when it has ended"))
      << busy.text();
  EXPECT_EQ(busy_back.status, 1);
  EXPECT_EQ(fs::read_symlink(live()).native(), ".releases/" + access_key + "/2");
}

// What the command prints of its guards: the refusal of a new client
// without --new-client, a dry run's report, and the warnings of names that
// servers refuse, each as the deployer reads them.
TEST_F(Release, the_command_prints_a_dry_runs_report_the_new_client_refusal_and_the_name_warnings) {
  const Ran unknown = release();
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.has("updater-publish: " + access_key +
                          ": the site has neither a client folder nor releases of this access key; give "
                          "--new-client to start a new client"))
      << unknown.text();
  EXPECT_TRUE(fs::is_empty(site()));

  const Ran dry = release(" --new-client --dry-run");
  EXPECT_EQ(dry.status, 0) << dry.text();
  EXPECT_TRUE(dry.has("Dry run: release 1 of " + access_key + " would go live; nothing was changed"))
      << dry.text();
  EXPECT_TRUE(dry.has("4 added, 0 changed, 0 removed")) << dry.text();
  EXPECT_TRUE(dry.has("8 URLs would change")) << dry.text();
  EXPECT_TRUE(fs::is_empty(site()));

  ASSERT_EQ(release(" --new-client").status, 0);
  game_.write("tools/setup.php", "<?php ?>");
  const Ran warned = release();
  EXPECT_EQ(warned.status, 0) << warned.text();
  EXPECT_TRUE(
      warned.has("updater-publish: warning: 'tools/setup.php': lighttpd refuses a name ending in .php "
                 "by default (static-file.exclude-extensions in lighttpd.conf); its players would "
                 "stop there with 403 Forbidden"))
      << warned.text();
  const auto before = test::tree_contents(site());
  const Ran back = rollback(" --dry-run");
  EXPECT_EQ(back.status, 0) << back.text();
  EXPECT_TRUE(back.has("Dry run: release 1 of " + access_key + " would go live (now 2); nothing was changed"))
      << back.text();
  EXPECT_TRUE(back.has("  removed  tools/setup.php")) << back.text();
  EXPECT_TRUE(test::tree_contents(site()) == before);
  EXPECT_EQ(fs::read_symlink(live()).native(), ".releases/" + access_key + "/2");
}

// The edge caches game files for a day and never the signed documents, as
// docs/deploying.md sets it up: nginx marks the documents "no-cache", the
// VCL passes them through and takes PURGE from the publishing machine.
TEST_F(Release, behind_an_edge_cache_a_purge_of_the_written_urls_brings_players_the_new_release) {
  ASSERT_EQ(release(" --new-client").status, 0);
  nginx_ = std::make_unique<test::NginxServer>(
      www_.path(),
      "location ~ \"^/[0-9a-f]{64}/(updater_)?manifest\\.json(\\.sig)?$\" { add_header Cache-Control "
      "\"no-cache\"; }\n"
      "    location / { add_header Cache-Control \"public, max-age=86400\"; }");
  std::string vcl = test::read_file(fs::path(UPDATER_SOURCE_DIR) / "docs/edge.vcl");
  vcl.replace(vcl.find("\"8080\""), 6, "\"BACKEND_PORT\"");
  const test::VarnishServer edge(nginx_->port(), vcl);

  test::TempDir install;
  ASSERT_EQ(update(install.path(), edge.port()).lines.back(), up_to_date);
  const auto first = listed(install.path());

  // The compressed map is fetched as its copy, the executable as the file.
  // The release's pack holds them, and an added archive that the player
  // has no copy of: fetched whole it would cost more than the two files
  // one by one, so the player takes the files through the edge.
  game_.write("data/maps/second.txt", text(30000, "The second map, redrawn. "));
  game_.write("system/orvanel.exe", noise(40000, 7));
  game_.write("data/added.pak", noise(5 << 20, 8));
  const Ran r = release();
  ASSERT_EQ(r.status, 0) << r.text();

  // The edge still holds the old executable and the old copy of the map.
  // The copy fails its digest and the map comes as the file, which the edge
  // had not cached; the executable fails its digest: the run ends there and
  // installs nothing wrong.
  const Ran stale = update(install.path(), edge.port());
  EXPECT_EQ(stale.status, 1) << stale.text();
  EXPECT_EQ(stale.lines.back(), "Error: system/orvanel.exe: downloaded file hash mismatch") << stale.text();
  auto expected = first;
  expected["data/maps/second.txt"] = game_.read("data/maps/second.txt");
  expected["data/added.pak"] = game_.read("data/added.pak");
  EXPECT_TRUE(listed(install.path()) == expected);

  std::istringstream urls(test::read_file(site() / ".releases" / access_key / "changed-urls.txt"));
  int purged = 0;
  for (std::string url; std::getline(urls, url); ++purged) EXPECT_EQ(edge.purge(url), 200) << url;
  // The five written over and the added archive.
  EXPECT_EQ(purged, 6);
  const Ran fresh = update(install.path(), edge.port());
  EXPECT_EQ(fresh.status, 0) << fresh.text();
  EXPECT_TRUE(listed(install.path()) == test::tree_contents(game_.path()));
}

// A player one release behind takes what changed from the release's pack,
// whose URL no edge has seen: the stale whole files at the edge never
// reach it, and it needs no purge.
TEST_F(Release, behind_an_edge_cache_a_player_one_release_behind_takes_the_pack_without_a_purge) {
  ASSERT_EQ(release(" --new-client").status, 0);
  nginx_ = std::make_unique<test::NginxServer>(
      www_.path(),
      "location ~ \"^/[0-9a-f]{64}/(updater_)?manifest\\.json(\\.sig)?$\" { add_header Cache-Control "
      "\"no-cache\"; }\n"
      "    location / { add_header Cache-Control \"public, max-age=86400\"; }");
  std::string vcl = test::read_file(fs::path(UPDATER_SOURCE_DIR) / "docs/edge.vcl");
  vcl.replace(vcl.find("\"8080\""), 6, "\"BACKEND_PORT\"");
  const test::VarnishServer edge(nginx_->port(), vcl);
  test::TempDir install;
  ASSERT_EQ(update(install.path(), edge.port()).lines.back(), up_to_date);

  game_.write("data/maps/second.txt", text(30000, "The second map, redrawn. "));
  game_.write("system/orvanel.exe", noise(40000, 7));
  const Ran r = release();
  ASSERT_EQ(r.status, 0) << r.text();
  const Ran updated = update(install.path(), edge.port());
  EXPECT_EQ(updated.status, 0) << updated.text();
  EXPECT_TRUE(listed(install.path()) == test::tree_contents(game_.path()));
}

// Every object of a chunk store, by its path below the store's folder.
std::map<std::string, std::string> store_objects(const fs::path& store) {
  std::map<std::string, std::string> objects;
  if (!fs::exists(store)) return objects;
  for (const auto& entry : fs::recursive_directory_iterator(store))
    if (entry.is_regular_file()) objects[fs::relative(entry.path(), store).native()] = test::read_file(entry);
  return objects;
}

class ChunkedRelease : public Release {
 protected:
  fs::path store() const { return site() / ".releases" / access_key / "chunk-store"; }
};

// The paths below the client folder in what nginx logged after `from`
// bytes of its log, in order.
std::vector<std::string> logged_paths(const std::string& log, std::size_t from) {
  std::vector<std::string> paths;
  std::istringstream lines(log.substr(from));
  const std::string prefix = "GET /" + access_key + "/";
  for (std::string line; std::getline(lines, line);) {
    const std::size_t end = line.find(' ', prefix.size());
    paths.push_back(line.starts_with(prefix) ? line.substr(prefix.size(), end - prefix.size()) : line);
  }
  return paths;
}

// A player one release behind, through the publisher's own release and
// nginx, makes the documents' requests and one for the release's pack:
// no chunk, no list and no file of its own.
TEST_F(ChunkedRelease, a_player_one_release_behind_makes_the_documents_requests_and_one_for_the_pack) {
  std::string pak = noise(4 << 20, 12);
  game_.write("data/world.pak", pak);
  ASSERT_EQ(build_first().status, 0);
  Ran r = release();
  ASSERT_EQ(r.status, 0) << r.text();
  serve();
  const test::TempDir install;
  ASSERT_EQ(update(install.path()).lines.back(), up_to_date);

  // A 4 KiB change inside the archive, a changed map, a changed readme and
  // an added file.
  for (std::size_t i = 0; i < 4096; ++i) pak[(2 << 20) + i] ^= 0x5a;
  game_.write("data/world.pak", pak);
  game_.write("data/maps/second.txt", text(30000, "The second map, drawn again. "));
  game_.write("readme.txt", "Welcome to release three.\n");
  game_.write("data/new.txt", text(9000, "A file that release three adds. "));
  r = release();
  ASSERT_EQ(r.status, 0) << r.text();
  const fs::path packs = store() / "packs";
  ASSERT_TRUE(fs::is_directory(packs));

  const std::size_t before = nginx_->access_log().size();
  const Ran updated = update(install.path());
  EXPECT_EQ(updated.lines.back(), up_to_date) << updated.text();
  EXPECT_EQ(listed(install.path()), test::tree_contents(game_.path()));
  for (const auto& entry : fs::directory_iterator(install.path()))
    EXPECT_FALSE(entry.path().filename().native().starts_with(".tmp_upd")) << entry.path();

  std::size_t pack_requests = 0;
  for (const std::string& path : logged_paths(nginx_->access_log(), before)) {
    if (path.starts_with("chunk-store/packs/") && path.ends_with(".pack")) {
      ++pack_requests;
      EXPECT_TRUE(fs::is_regular_file(packs / path.substr(18))) << path;
      continue;
    }
    // Signed documents only: manifests, signatures, release metadata.
    EXPECT_TRUE(path.ends_with(".json") || path.ends_with(".sig") || path.ends_with(".signed")) << path;
    EXPECT_FALSE(path.starts_with("chunk-store/")) << path;
  }
  EXPECT_EQ(pack_requests, 1u) << nginx_->access_log().substr(before);
}

TEST_F(ChunkedRelease, releases_share_one_store_add_only_new_chunks_and_prune_what_none_uses) {
  std::string pak = noise(4 << 20, 11);
  game_.write("data/world.pak", pak);
  ASSERT_EQ(build_first().status, 0);
  Ran r = release();
  ASSERT_EQ(r.status, 0) << r.text();
  // Each release's folder names the shared store by a link; the folder
  // taken over from build keeps its own.
  EXPECT_EQ(fs::read_symlink(release_dir(2) / "chunk-store").native(), "../chunk-store");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(release_dir(1) / "chunk-store")));
  const auto first = store_objects(store());
  ASSERT_GE(first.size(), 4u);

  // One small change in the middle: the next release adds the chunks
  // around it and a list, and nothing already stored is written again.
  const test::TempDir player;
  player.write("data/world.pak", pak);
  for (std::size_t i = 0; i < 4096; ++i) pak[(2 << 20) + i] ^= 0x33;
  game_.write("data/world.pak", pak);
  r = release();
  ASSERT_EQ(r.status, 0) << r.text();
  const auto second = store_objects(store());
  std::size_t added = 0;
  std::uint64_t added_bytes = 0;
  std::vector<std::string> packs;  // what the release added, whole
  for (const auto& [rel, bytes] : second) {
    const auto before = first.find(rel);
    if (rel.starts_with("packs/")) {
      if (before == first.end()) packs.push_back(bytes);
    } else if (before == first.end()) {
      ++added;
      added_bytes += bytes.size();
    } else {
      EXPECT_EQ(before->second, bytes) << rel;
    }
  }
  EXPECT_GE(added, 2u);
  EXPECT_LE(added, 4u);
  // A player of the release before fetches just what it added: the new
  // list and the new chunks, not the 4 MiB file.
  EXPECT_NE(
      r.text().find("A player of release 2 downloads " + std::to_string(added_bytes) + " bytes in 1 file,"),
      std::string::npos)
      << r.text();
  // Or the one pack that holds them, in one request.
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0].size(), added_bytes + packs[0].find('\n') + 1);
  EXPECT_TRUE(r.has("Taking packs, it fetches " + std::to_string(packs[0].size()) +
                    " bytes in 1 request, 1 pack of " + std::to_string(packs[0].size()) +
                    " bytes among them"))
      << r.text();
  // A chunk's or a list's URL never changes its content: no purge names one.
  const std::string purge = test::read_file(site() / ".releases" / access_key / "changed-urls.txt");
  EXPECT_NE(purge.find("/data/world.pak\n"), std::string::npos) << purge;
  EXPECT_EQ(purge.find("chunk-store"), std::string::npos) << purge;

  // A player of the release before, through nginx, ends with the new file.
  serve();
  const test::TempDir install;
  fs::create_directories(install.path() / "data");
  fs::copy_file(player.file("data/world.pak"), install.path() / "data/world.pak");
  const Ran updated = update(install.path());
  EXPECT_EQ(updated.lines.back(), up_to_date) << updated.text();
  EXPECT_EQ(test::read_file(install.path() / "data/world.pak"), pak);
  EXPECT_NE(nginx_->access_log().find("/chunk-store/"), std::string::npos) << nginx_->access_log();
  // Rebuilt from the chunks: the whole file was never asked for.
  EXPECT_EQ(nginx_->access_log().find("/data/world.pak"), std::string::npos) << nginx_->access_log();
  // The pack is served through the release's link to the store, and
  // verify reads it over HTTP as it reads every list and chunk.
  const Ran verified = run(publish() + " verify --public-key " + public_hex_ +
                           " http://127.0.0.1:" + std::to_string(nginx_->port()) + "/" + access_key + "/");
  EXPECT_EQ(verified.status, 0) << verified.text();
  EXPECT_NE(nginx_->access_log().find("/chunk-store/packs/"), std::string::npos) << nginx_->access_log();

  // Kept alone, the newest release leaves only its own list and chunks.
  for (std::size_t i = 0; i < 4096; ++i) pak[(3 << 20) + i] ^= 0x44;
  game_.write("data/world.pak", pak);
  r = release(" --keep 1");
  ASSERT_EQ(r.status, 0) << r.text();
  const auto kept = store_objects(store());
  const std::string manifest = test::read_file(release_dir(4) / "manifest.json");
  const auto at = manifest.find("\"chunk_list\": \"");
  ASSERT_NE(at, std::string::npos);
  const std::string list_name = manifest.substr(at + 15, 64);
  std::size_t lists = 0;
  for (const auto& [rel, bytes] : kept) {
    if (rel.starts_with("packs/")) {
      // A pack stays while the kept release names it.
      EXPECT_NE(manifest.find(rel.substr(6, 64)), std::string::npos) << rel;
    } else if (rel.starts_with("lists/")) {
      ++lists;
      EXPECT_EQ(rel, "lists/" + list_name + ".json");
    } else {
      // Every chunk kept is one that the list names.
      const std::string name = fs::path(rel).filename().native().substr(0, 64);
      EXPECT_NE(test::read_file(store() / ("lists/" + list_name + ".json")).find(name), std::string::npos)
          << rel;
    }
  }
  EXPECT_EQ(lists, 1u);
  EXPECT_LT(kept.size(), second.size());
}

}  // namespace
}  // namespace updater
