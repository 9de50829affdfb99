// Releases of one client folder on a site, called as functions against real
// folders: release, rollback and the list of releases; the guards that keep
// a deployer from hurting players (a mistyped access key, a dry run, a file
// written while it is published, a kill while old releases are removed);
// the empty listings and the names that common servers refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/digest.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/throws.hpp"
#include "tests/support/tree.hpp"
#include "tests/support/windows_build.hpp"
#include "tools/publish/change_detection.hpp"
#include "tools/publish/layout.hpp"
#include "tools/publish/patch_report.hpp"
#include "tools/publish/path_rules.hpp"
#include "tools/publish/release.hpp"
#include "tools/publish/signing.hpp"
#include "tools/publish/site_layout.hpp"
#include "tools/publish/staging.hpp"
#include "tools/publish/updater_release.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using publish::LiveState;
using publish::ReleaseInfo;
using publish::ReleaseOptions;
using publish::ReleasesOptions;
using publish::RollbackOptions;
using publish::SigningKey;
using publish::SiteLayout;
using publish::SwitchResult;

const std::string access_key = "5e1ea5e0c1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c";

std::string text(std::size_t n, const std::string& line) {
  std::string s;
  while (s.size() < n) s += line;
  s.resize(n);
  return s;
}

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(random());
  return s;
}

// Everything below `root` as a test compares it before and after: each
// path with its kind, a link's text, a file's bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      seen[rel] = "link " + fs::read_symlink(it->path()).native();
    } else if (fs::is_directory(st)) {
      seen[rel] = "folder";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      seen[rel] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return seen;
}

class SiteRelease : public ::testing::Test {
 protected:
  SiteRelease() : key_(load_key()) {
    game_.write("system/orvanel.exe", noise(40000, 1));
    game_.write("data/maps/first map.txt", text(60000, "Orvanel keeps its maps as plain lines. "));
    game_.write("readme.txt", "Welcome.\n");
  }

  SigningKey load_key() {
    const std::string file = (keys_.path() / "key.pem").native();
    publish::generate_key_file(file);
    return SigningKey::load(file);
  }

  ReleaseOptions options() const {
    ReleaseOptions o;
    o.game_dir = game_.path().native();
    o.site = site_.path().native();
    o.access_key = access_key;
    o.threads = 3;
    return o;
  }
  SwitchResult release(bool new_client = false) {
    ReleaseOptions o = options();
    o.new_client = new_client;
    return publish::release_client_folder(o, key_);
  }
  RollbackOptions rollback_options(std::optional<unsigned> to = std::nullopt) const {
    return RollbackOptions{.site = site_.path().native(), .access_key = access_key, .to = to, .purge = {}};
  }
  std::vector<ReleaseInfo> releases() const {
    return publish::list_releases(ReleasesOptions{.site = site_.path().native(), .access_key = access_key});
  }
  fs::path site() const { return site_.path(); }
  fs::path live() const { return site() / access_key; }
  fs::path kept() const { return site() / ".releases" / access_key; }
  std::string live_text() const { return fs::read_symlink(live()).native(); }
  static std::string link_to(unsigned n) { return ".releases/" + access_key + "/" + std::to_string(n); }

  // The numbers of the kept releases, with the live one marked by a "*".
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (const auto& r : releases()) out.push_back(std::to_string(r.number) + (r.live ? "*" : ""));
    return out;
  }

  test::TempDir keys_;
  test::TempDir game_;
  test::TempDir site_;
  SigningKey key_;
};

// --- release, rollback and the list, as calls ------------------------------

TEST_F(SiteRelease, releases_switch_by_link_keep_unchanged_files_as_links_and_roll_back) {
  const SwitchResult first = release(true);
  EXPECT_EQ(first.number, 1u);
  EXPECT_FALSE(first.previous);
  EXPECT_EQ(first.report.added.size(), 3u);
  EXPECT_EQ(live_text(), link_to(1));

  game_.write("readme.txt", "Welcome to release two.\n");
  game_.write("data/new.txt", "new\n");
  fs::remove(game_.file("system/orvanel.exe"));
  const SwitchResult second = release();
  EXPECT_EQ(second.number, 2u);
  EXPECT_EQ(second.previous, 1u);
  EXPECT_EQ(second.report.added, std::vector<std::string>{"data/new.txt"});
  EXPECT_EQ(second.report.changed, std::vector<std::string>{"readme.txt"});
  EXPECT_EQ(second.report.removed, std::vector<std::string>{"system/orvanel.exe"});
  // The map and its compressed copy are the live release's own files.
  EXPECT_EQ(second.linked, 2u);
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((kept() / "1/data/maps/first map.txt").c_str(), &a), 0);
  ASSERT_EQ(::stat((kept() / "2/data/maps/first map.txt").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(listed(), (std::vector<std::string>{"1", "2*"}));

  const SwitchResult back = publish::roll_back(rollback_options());
  EXPECT_EQ(back.number, 1u);
  EXPECT_EQ(back.previous, 2u);
  EXPECT_EQ(back.report.added, std::vector<std::string>{"system/orvanel.exe"});
  EXPECT_EQ(back.report.removed, std::vector<std::string>{"data/new.txt"});
  EXPECT_EQ(live_text(), link_to(1));
  EXPECT_EQ(listed(), (std::vector<std::string>{"1*", "2"}));
  EXPECT_EQ(test::read_file(live() / "readme.txt"), "Welcome.\n");

  EXPECT_TRUE(
      test::throws<Failure>([&] { publish::roll_back(rollback_options(1)); }, "release 1 is live already"));
  EXPECT_TRUE(test::throws<Failure>([&] { publish::roll_back(rollback_options(7)); },
                                    "release 7 is not kept on this site"));
  EXPECT_EQ(publish::roll_back(rollback_options(2)).number, 2u);
  EXPECT_EQ(live_text(), link_to(2));
}

// The lock of a client folder is taken on the file itself: a link at its
// name is never followed to make or lock a file elsewhere, and what is not
// a file stops the release before it changes anything.
TEST_F(SiteRelease, a_lock_file_that_is_a_link_or_a_folder_stops_the_release_and_the_rollback) {
  EXPECT_EQ(release(true).number, 1u);
  const std::string lock = (kept() / ".lock").native();
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link to a file elsewhere", [&] { fs::create_symlink(site() / "elsewhere", lock); }},
      {"a folder", [&] { fs::create_directory(lock); }},
  };
  for (const Case& c : cases) {
    fs::remove(lock);
    c.make();
    EXPECT_TRUE(test::throws_starting<Failure>([&] { release(); }, lock + ": cannot lock: ")) << c.name;
    EXPECT_TRUE(test::throws_starting<Failure>([&] { publish::roll_back(rollback_options()); },
                                               lock + ": cannot lock: "))
        << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(site() / "elsewhere"))) << c.name;
    EXPECT_EQ(live_text(), link_to(1)) << c.name;
    EXPECT_EQ(listed(), std::vector<std::string>{"1*"}) << c.name;
  }
}

TEST_F(SiteRelease, a_rollback_counts_the_compressed_copies_by_the_size_limit_of_the_release_it_goes_to) {
  // Release 1 was made with a limit above the default: its large file's
  // compressed copy is what its players download. The folder is written by
  // hand, so that the file need not be that large on disk.
  release(true);
  const fs::path one = kept() / "1";
  const std::string big = "big.pak";
  const std::uint64_t size = publish::default_max_file_size + 1;
  const std::string copy(1000, 'z');
  std::ofstream(one / "big.pak.gz", std::ios::binary) << copy;
  std::ofstream(one / "manifest.json", std::ios::binary)
      << R"({"big.pak": {"hash": "0123456789abcdef0123456789abcdef", "size": )" << size
      << R"(, "compressed": true, "compressed_hash": ")" << get_md5_bytes(copy) << R"("}})";
  std::ofstream(kept() / "1.json") << R"({"date": "2026-12-31 18:00:00", "max_size": 1073741824})"
                                   << "\n";
  game_.write("readme.txt", "Welcome to release two.\n");
  release();

  const SwitchResult back = publish::roll_back(rollback_options());
  EXPECT_EQ(back.report.added, std::vector<std::string>{big});
  EXPECT_EQ(back.report.download_bytes, copy.size());
}

// --- a new client only when asked for ---------------------------------------

TEST_F(SiteRelease, an_access_key_with_neither_releases_nor_a_folder_needs_new_client) {
  const auto before = snapshot(site());
  EXPECT_TRUE(test::throws<Failure>(
      [&] { release(); }, access_key + ": the site has neither a client folder nor releases of this access "
                                       "key; give --new-client to start a new client"));
  EXPECT_EQ(snapshot(site()), before);
  EXPECT_EQ(release(true).number, 1u);
  // From then on the client exists.
  game_.write("readme.txt", "two\n");
  EXPECT_EQ(release().number, 2u);
}

// --- dry runs ------------------------------------------------------------------

TEST_F(SiteRelease, a_dry_run_release_reports_what_the_release_would_and_changes_nothing) {
  struct Case {
    const char* name;
    bool first;  // the site has no release yet
  };
  for (const Case c : {Case{"a new client", true}, Case{"a next release", false}}) {
    SCOPED_TRACE(c.name);
    const test::TempDir site;
    ReleaseOptions o = options();
    o.site = site.path().native();
    o.new_client = true;
    if (!c.first) {
      publish::release_client_folder(o, key_);
      game_.write("readme.txt", std::string("changed for ") + c.name + "\n");
      game_.write("data/added.txt", text(30000, "added "));
    }
    const auto before = snapshot(site.path());
    ReleaseOptions dry = o;
    dry.dry_run = true;
    const SwitchResult would = publish::release_client_folder(dry, key_);
    EXPECT_TRUE(would.dry_run);
    EXPECT_EQ(snapshot(site.path()), before);

    const SwitchResult did = publish::release_client_folder(o, key_);
    EXPECT_EQ(would.number, did.number);
    EXPECT_EQ(would.report.added, did.report.added);
    EXPECT_EQ(would.report.changed, did.report.changed);
    EXPECT_EQ(would.report.removed, did.report.removed);
    EXPECT_EQ(would.report.download_bytes, did.report.download_bytes);
    EXPECT_EQ(would.report.changed_urls, did.report.changed_urls);
    EXPECT_NE(snapshot(site.path()), before);
  }
}

TEST_F(SiteRelease, a_dry_run_rollback_reports_and_switches_nothing) {
  release(true);
  game_.write("readme.txt", "two\n");
  release();
  const auto before = snapshot(site());
  RollbackOptions o = rollback_options();
  o.dry_run = true;
  const SwitchResult would = publish::roll_back(o);
  EXPECT_EQ(would.number, 1u);
  EXPECT_EQ(would.report.changed, std::vector<std::string>{"readme.txt"});
  EXPECT_EQ(snapshot(site()), before);
  EXPECT_EQ(live_text(), link_to(2));
}

// --- a file written while it is published --------------------------------------

TEST_F(SiteRelease, a_file_written_while_the_release_reads_it_fails_the_release_and_nothing_goes_live) {
  release(true);
  const auto live_before = snapshot(kept() / "1");
  struct Case {
    const char* name;
    bool append;  // grows, or is written again in place at the same size
  };
  for (const Case c : {Case{"appended to", true}, Case{"written in place", false}}) {
    SCOPED_TRACE(c.name);
    // Large enough that its read and copy span many of the writer's
    // writes; the release sees a change only when one falls between its
    // scan and the end of the file's read, which the wait below makes sure of.
    game_.write("data/growing.log", text(1000000, "a line of the log "));
    const std::string log = game_.file("data/growing.log").native();
    std::atomic<bool> stop{false};
    std::atomic<unsigned> writes{0};
    std::thread writer([&] {
      std::fstream out(log, std::ios::binary | std::ios::in | std::ios::out);
      while (!stop) {
        if (c.append) {
          out.seekp(0, std::ios::end);
        } else {
          out.seekp(100);
        }
        out.write("more of the log\n", 16);
        out.flush();
        ++writes;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    // The writer has written at least once before the scan.
    while (writes == 0) std::this_thread::yield();
    // It writes on through the release; and before any file is read, the
    // release waits until a write after the scan shows in the file's size
    // or time of last write. A write in place within the tick of the
    // clock that stamps file times leaves both as they were, so the wait
    // lasts until the writer writes in a later tick.
    ReleaseOptions o = options();
    o.after_scan = [&] {
      const auto stamp = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(log.c_str(), &st), 0);
        return std::tuple(st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      };
      const auto scanned = stamp();
      while (stamp() == scanned) std::this_thread::yield();
    };
    const test::Thrown thrown = test::thrown_by([&] { publish::release_client_folder(o, key_); });
    stop = true;
    writer.join();
    ASSERT_TRUE(thrown.thrown);
    EXPECT_EQ(thrown.message, "'data/growing.log': changed while it was published; nothing was switched");
    EXPECT_EQ(live_text(), link_to(1));
    EXPECT_EQ(snapshot(kept() / "1"), live_before);
    EXPECT_EQ(listed(), std::vector<std::string>{"1*"});
  }
  fs::remove(game_.file("data/growing.log"));
  EXPECT_EQ(release().number, 2u);
}

// --- pruning after kill -9 ----------------------------------------------------------

// Each step of removing two old releases, with the process killed right
// after it: the kept releases stay whole, the list and rollback work, and
// the next release clears what was left.
TEST_F(SiteRelease, pruning_killed_after_any_step_leaves_every_kept_release_whole) {
  constexpr int steps_per_release = 4;
  for (int kill_after = 1; kill_after <= 2 * steps_per_release; ++kill_after) {
    SCOPED_TRACE("killed after step " + std::to_string(kill_after));
    const test::TempDir site;
    ReleaseOptions o = options();
    o.site = site.path().native();
    o.new_client = true;
    for (int n = 1; n <= 4; ++n) {
      game_.write("readme.txt", "release " + std::to_string(n) + "\n");
      ASSERT_EQ(publish::release_client_folder(o, key_).number, static_cast<unsigned>(n));
    }
    const SiteLayout layout(site.path().native(), access_key);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int step = 0;
      publish::prune_releases(layout, 2, 4, [&] {
        if (++step == kill_after) ::raise(SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // A kill in the middle of removing a folder that has left the kept
    // releases leaves part of it.
    for (const auto& entry : fs::directory_iterator(site.path() / ".releases" / access_key)) {
      if (entry.is_directory() && entry.path().filename().native().starts_with(".")) {
        fs::remove(entry.path() / "manifest.json");
      }
    }

    const ReleasesOptions which{.site = site.path().native(), .access_key = access_key};
    std::vector<unsigned> numbers;
    for (const auto& r : publish::list_releases(which)) {
      numbers.push_back(r.number);
      EXPECT_EQ(r.files, 3u);
    }
    // Release 1 goes first, then release 2; whatever is listed is whole.
    const std::vector<unsigned> expected =
        kill_after < steps_per_release + 1 ? std::vector<unsigned>{2, 3, 4} : std::vector<unsigned>{3, 4};
    EXPECT_EQ(numbers, expected);
    const unsigned lowest = numbers.front();
    RollbackOptions back{.site = site.path().native(), .access_key = access_key, .to = lowest, .purge = {}};
    EXPECT_EQ(publish::roll_back(back).number, lowest);
    EXPECT_EQ(test::read_file(site.path() / access_key / "readme.txt"),
              "release " + std::to_string(lowest) + "\n");
    back.to = 4;
    publish::roll_back(back);

    o.keep = 2;
    game_.write("readme.txt", "release 5\n");
    const SwitchResult next = publish::release_client_folder(o, key_);
    EXPECT_EQ(next.number, 5u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(site.path() / ".releases" / access_key)) {
      left.push_back(entry.path().filename().native());
    }
    std::sort(left.begin(), left.end());
    // The shared store holds the packs of the changed readme.
    EXPECT_EQ(left, (std::vector<std::string>{".lock", "4", "4.json", "4.sha256", "5", "5.json", "5.sha256",
                                              "changed-urls.txt", "chunk-store", "index.html"}));
  }
}

// --- self-update into a released folder --------------------------------------------

TEST_F(SiteRelease, self_update_refuses_a_released_client_folder_and_points_to_release_build) {
  release(true);
  const auto before = snapshot(site());
  const std::string build_file = (keys_.path() / "updater.exe").native();
  std::ofstream(build_file, std::ios::binary) << test::windows_build(2);
  for (const std::string& to : {live().native(), live().native() + "/", (kept() / "1").native()}) {
    SCOPED_TRACE(to);
    EXPECT_TRUE(test::throws<Failure>(
        [&] {
          publish::self_update_client_folder({build_file, 2, to, "", publish::default_max_file_size}, key_);
        },
        to + ": a released client folder; self-update would change the live release in place. Publish the "
             "build in the next release: release --build FILE --version N"));
    EXPECT_EQ(snapshot(site()), before);
  }
  ReleaseOptions o = options();
  o.updater = publish::NewUpdaterBuild{.build_file = build_file, .version = 2, .filename = ""};
  EXPECT_EQ(publish::release_client_folder(o, key_).number, 2u);
  EXPECT_EQ(releases().back().updater_version, "2");
  EXPECT_EQ(releases().front().updater_version, "");
}

// --- what the site's servers are shown ------------------------------------------------

TEST_F(SiteRelease, a_release_leaves_empty_listings_where_the_access_keys_would_show) {
  std::ofstream(site() / "index.html") << "<p>The deployer's own page</p>";
  release(true);
  EXPECT_EQ(test::read_file(site() / "index.html"), "<p>The deployer's own page</p>");
  for (const fs::path& folder : {site() / ".releases", kept()}) {
    SCOPED_TRACE(folder.native());
    EXPECT_TRUE(fs::is_regular_file(folder / "index.html"));
    EXPECT_EQ(fs::file_size(folder / "index.html"), 0u);
  }
  // The release itself is the game's: a game file of that name is its own.
  EXPECT_FALSE(fs::exists(live() / "index.html"));
}

TEST_F(SiteRelease, a_release_warns_of_game_files_that_common_servers_refuse) {
  game_.write("tools/setup.php", "<?php ?>");
  game_.write("saves/.htaccess", "deny");
  const SwitchResult r = release(true);
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{
                "'saves/.htaccess': apache2 refuses a name beginning with .ht by default (<FilesMatch "
                "\"^\\.ht\"> in apache2.conf); its players would stop there with 403 Forbidden",
                "'tools/setup.php': lighttpd refuses a name ending in .php by default "
                "(static-file.exclude-extensions in lighttpd.conf); its players would stop there with 403 "
                "Forbidden"}));
}

TEST(ServedNameWarning, names_that_lighttpd_or_apache2_refuse_by_default) {
  struct Case {
    const char* path;
    const char* server_and_setting;  // empty: served
  };
  const Case cases[] = {
      {"notes~", "lighttpd refuses a name ending in ~ by default (url.access-deny in lighttpd.conf)"},
      {"data/shared.inc",
       "lighttpd refuses a name ending in .inc by default (url.access-deny in lighttpd.conf)"},
      {"a.php",
       "lighttpd refuses a name ending in .php by default (static-file.exclude-extensions in lighttpd.conf)"},
      {"x/run.pl",
       "lighttpd refuses a name ending in .pl by default (static-file.exclude-extensions in lighttpd.conf)"},
      {"w.fcgi",
       "lighttpd refuses a name ending in .fcgi by default (static-file.exclude-extensions in "
       "lighttpd.conf)"},
      {".htpasswd",
       "apache2 refuses a name beginning with .ht by default (<FilesMatch \"^\\.ht\"> in apache2.conf)"},
      {"d/.ht",
       "apache2 refuses a name beginning with .ht by default (<FilesMatch \"^\\.ht\"> in apache2.conf)"},
      {".htdocs/readme.txt", ""},  // only the file's own name counts
      {"php/readme.txt", ""},
      {"a.php.txt", ""},
      {"tilde~/x", ""},
      {"ht.txt", ""},
      {"data/level.pak", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto warning = publish::served_name_warning(c.path);
    if (std::string(c.server_and_setting).empty()) {
      EXPECT_FALSE(warning) << *warning;
    } else {
      EXPECT_EQ(warning, publish::shown_name(c.path) + ": " + c.server_and_setting +
                             "; its players would stop there with 403 Forbidden");
    }
  }
}

// --- the site's layout -----------------------------------------------------------------

TEST(SiteLayout, only_numbered_folders_are_kept_releases_and_the_live_link_must_lead_to_one) {
  const test::TempDir site;
  const fs::path kept = site.path() / ".releases" / access_key;
  for (const char* folder : {"1", "3", "12", ".stage-13", ".removed-2", "07", "x"})
    fs::create_directories(kept / folder);
  std::ofstream(kept / "4") << "a file, not a release";
  std::ofstream(kept / "3.json") << "{}";
  const SiteLayout layout(site.path().native(), access_key);
  EXPECT_EQ(publish::kept_releases(layout), (std::vector<unsigned>{1, 3, 12}));

  struct Case {
    const char* name;
    std::function<void()> make;  // what SITE/ACCESS_KEY is
    LiveState::Kind kind;
    unsigned number;
    std::string refusal;  // after the live link's path; empty: none
  };
  const fs::path live = site.path() / access_key;
  const Case cases[] = {
      {"missing", [] {}, LiveState::Kind::None, 0, ""},
      {"a built folder", [&] { fs::create_directory(live); }, LiveState::Kind::BuiltFolder, 0, ""},
      {"a link to release 12", [&] { fs::create_symlink(".releases/" + access_key + "/12", live); },
       LiveState::Kind::Release, 12, ""},
      {"a link to a release not kept", [&] { fs::create_symlink(".releases/" + access_key + "/5", live); },
       LiveState::Kind::None, 0,
       ": a link to '.releases/" + access_key + "/5', which is not one of its releases"},
      {"a link to a stage", [&] { fs::create_symlink(".releases/" + access_key + "/.stage-13", live); },
       LiveState::Kind::None, 0,
       ": a link to '.releases/" + access_key + "/.stage-13', which is not one of its releases"},
      {"a file", [&] { std::ofstream(live) << "x"; }, LiveState::Kind::None, 0,
       ": neither a release link nor a client folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(live);
    c.make();
    if (!c.refusal.empty()) {
      EXPECT_TRUE(test::throws<Failure>([&] { publish::live_state(layout); }, live.native() + c.refusal));
      continue;
    }
    const LiveState state = publish::live_state(layout);
    EXPECT_EQ(state.kind, c.kind);
    EXPECT_EQ(state.number, c.number);
  }
}

TEST(SiteLayout, leftovers_of_stopped_releases_go_and_kept_releases_stay) {
  const test::TempDir site;
  const fs::path kept = site.path() / ".releases" / access_key;
  for (const char* folder : {"2", "3", ".stage-4", ".removed-1"})
    fs::create_directories(kept / folder / "data");
  for (const char* file :
       {"1.json", "1.sha256", "2.json", "2.sha256", "3.json", "changed-urls.txt", ".lock"}) {
    std::ofstream(kept / file) << "x";
  }
  publish::clear_leftovers(SiteLayout(site.path().native(), access_key));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(kept)) left.push_back(entry.path().filename().native());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".lock", "2", "2.json", "2.sha256", "3", "3.json",
                                            "changed-urls.txt"}));
}

TEST(SiteLayout, an_access_key_is_64_lowercase_hexadecimal_digits) {
  const test::TempDir site;
  for (const std::string& key : {access_key.substr(1), access_key + "0", "5E1E" + access_key.substr(4),
                                 "../" + access_key.substr(3)}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(test::throws<Failure>(
        [&] { SiteLayout(site.path().native(), key); },
        publish::shown_name(key) + ": an access key is 64 lowercase hexadecimal digits"));
  }
}

// --- the patch report and the purge list --------------------------------------------

// A release folder written by hand: its manifest and the compressed copies
// named in `copies` (path, bytes).
void write_release(const fs::path& dir, const std::string& manifest,
                   const std::vector<std::pair<std::string, std::string>>& copies = {}) {
  fs::create_directories(dir);
  std::ofstream(dir / "manifest.json", std::ios::binary) << manifest;
  std::ofstream(dir / "manifest.json.sig", std::ios::binary) << "sig of " << manifest.size() << "\n";
  for (const auto& [path, bytes] : copies) std::ofstream(dir / path, std::ios::binary) << bytes;
}

TEST(PatchReport, names_what_changed_what_a_player_downloads_and_every_url_to_purge) {
  const test::TempDir work;
  const std::string h1(32, '1'), h2(32, '2'), h3(32, '3'), hz(32, 'a');
  write_release(work.path() / "1",
                R"({"same.txt": {"hash": ")" + h1 + R"(", "size": 5},
    "maps/first map.txt": {"hash": ")" +
                    h1 + R"(", "size": 9000, "compressed": true, "compressed_hash": ")" + hz + R"("},
    "gone.bin": {"hash": ")" +
                    h2 + R"(", "size": 7, "compressed": true, "compressed_hash": ")" + hz + R"("}})",
                {{"maps", ""}});
  write_release(work.path() / "2", R"({"same.txt": {"hash": ")" + h1 + R"(", "size": 5},
    "maps/first map.txt": {"hash": ")" +
                                       h3 + R"(", "size": 9000, "compressed": true, "compressed_hash": ")" +
                                       hz + R"("},
    "new #1.txt": {"hash": ")" + h2 + R"(", "size": 40}})");
  fs::create_directories(work.path() / "2/maps");
  std::ofstream(work.path() / "2/maps/first map.txt.gz", std::ios::binary) << std::string(300, 'z');
  const auto from = publish::load_release_documents((work.path() / "1").native());
  const auto to = publish::load_release_documents((work.path() / "2").native());

  const publish::PatchReport report =
      publish::patch_report(from, to, access_key, publish::default_max_file_size);
  EXPECT_EQ(report.added, std::vector<std::string>{"new #1.txt"});
  EXPECT_EQ(report.changed, std::vector<std::string>{"maps/first map.txt"});
  EXPECT_EQ(report.removed, std::vector<std::string>{"gone.bin"});
  // The changed map as its compressed copy, the new file whole.
  EXPECT_EQ(report.download_bytes, 300u + 40u);
  EXPECT_EQ(report.document_bytes, fs::file_size(work.path() / "2/manifest.json") +
                                       fs::file_size(work.path() / "2/manifest.json.sig"));
  const std::string base = "/" + access_key + "/";
  EXPECT_EQ(report.changed_urls,
            (std::vector<std::string>{base + "gone.bin", base + "gone.bin.gz", base + "manifest.json",
                                      base + "manifest.json.sig", base + "maps/first%20map.txt",
                                      base + "maps/first%20map.txt.gz", base + "new%20%231.txt"}));
  // Below a limit the map's size passes, the copy is not used.
  EXPECT_EQ(publish::patch_report(from, to, access_key, 8999).download_bytes, 9000u + 40u);
  // A new player downloads everything.
  const publish::PatchReport fresh = publish::patch_report(std::nullopt, to, access_key, 1u << 20);
  EXPECT_EQ(fresh.added.size(), 3u);
  EXPECT_EQ(fresh.download_bytes, 5u + 300u + 40u);

  const std::string list = (work.path() / "purge.txt").native();
  EXPECT_EQ(
      publish::write_purge_list("unused", {.base_url = "https://cdn.example:443//", .file = list}, report),
      list);
  std::string expected;
  for (const auto& url : report.changed_urls) expected += "https://cdn.example:443" + url + "\n";
  EXPECT_EQ(test::read_file(list), expected);
}

// --- change detection ------------------------------------------------------------------

TEST(ChangeDetection, a_live_copy_is_compared_piece_by_piece_and_the_kept_digests_read_back) {
  const test::TempDir work;
  const std::string bytes = noise(3 << 20, 7);
  const auto file = [&](const std::string& name, const std::string& content) {
    work.write(name, content);
    return publish::GameFile{name, work.file(name).native(), content.size(), 0};
  };
  const publish::GameFile game = file("game.pak", bytes);
  const std::string sha = publish::sha256_of_file(game);
  EXPECT_EQ(sha.size(), 64u);
  work.write("same.pak", bytes);
  EXPECT_EQ(publish::sha256_unless_changed(game, work.file("same.pak").native()), sha);
  std::string late = bytes;
  late[late.size() - 1] ^= 1;  // in the last piece
  work.write("late.pak", late);
  EXPECT_EQ(publish::sha256_unless_changed(game, work.file("late.pak").native()), std::nullopt);
  work.write("short.pak", bytes.substr(0, bytes.size() - 1));
  EXPECT_EQ(publish::sha256_unless_changed(game, work.file("short.pak").native()), std::nullopt);
  EXPECT_EQ(publish::sha256_unless_changed(game, work.file("missing.pak").native()), std::nullopt);
  EXPECT_TRUE(test::throws_starting<Failure>(
      [&] {
        publish::sha256_of_file(publish::GameFile{"gone.pak", work.file("gone.pak").native(), 0, 0});
      },
      "gone.pak: cannot open: "));

  const publish::GameFile other = file("a b/c.txt", "other");
  const std::string lines = publish::digest_lines({game, other}, {sha, std::string(64, 'f')});
  work.write("1.sha256", lines + "short line\n" + std::string(64, '0') + "\n");
  const auto read = publish::read_digests(work.file("1.sha256").native());
  EXPECT_EQ(read, (std::unordered_map<std::string, std::string>{{"game.pak", sha},
                                                                {"a b/c.txt", std::string(64, 'f')}}));
  EXPECT_TRUE(publish::read_digests(work.file("none").native()).empty());
}

TEST(ChangeDetection, what_looks_changed_is_new_resized_or_written_since_the_live_release) {
  const test::TempDir work;
  const std::string h(32, '1');
  write_release(work.path() / "live", R"({"old.txt": {"hash": ")" + h + R"(", "size": 10},
    "resized.txt": {"hash": ")" + h + R"(", "size": 10}, "touched.txt": {"hash": ")" +
                                          h + R"(", "size": 10},
    "big.pak": {"hash": ")" + h + R"(", "size": 1000}})");
  struct stat manifest {};
  ASSERT_EQ(::stat((work.path() / "live/manifest.json").c_str(), &manifest), 0);
  const std::int64_t made = std::int64_t{manifest.st_mtim.tv_sec} * 1000000000 + manifest.st_mtim.tv_nsec;
  const auto live = publish::load_release_documents((work.path() / "live").native());
  const std::vector<publish::GameFile> files = {{"big.pak", "", 1000, made - 1},
                                                {"new.txt", "", 10, made - 1},
                                                {"old.txt", "", 10, made - 1},
                                                {"resized.txt", "", 11, made - 1},
                                                {"touched.txt", "", 10, made}};
  const publish::LooksChanged looks = publish::looks_changed(files, live);
  EXPECT_EQ(looks.files, (std::vector<bool>{false, true, false, true, true}));
  // 31 of 1041 bytes look changed: few enough to read beside the live copies.
  EXPECT_TRUE(looks.compare);
  std::vector<publish::GameFile> copied = files;
  for (auto& f : copied) f.written_ns = made + 1;
  EXPECT_FALSE(publish::looks_changed(copied, live).compare);
  EXPECT_EQ(publish::looks_changed(files, std::nullopt).files, std::vector<bool>(5, true));
}

// --- staging one file -------------------------------------------------------------------

// Each file is staged against the live release that a first release made:
// linked when its content is the same, published and checked when not.
TEST_F(SiteRelease, a_file_is_linked_when_its_content_is_the_live_ones_and_published_and_checked_when_not) {
  game_.write("data/level.pak", noise(2 << 20, 3));
  release(true);
  const std::string live_dir = (kept() / "1").native();
  const auto live = publish::load_release_documents(live_dir);
  const auto digests = publish::read_digests((kept() / "1.sha256").native());
  const test::TempDir stage;
  fs::create_directories(stage.path() / "data/maps");
  const auto source = publish::open_client_source(stage.path().native());
  publish::Staging staging;
  staging.dir = stage.path().native();
  staging.live = &live;
  staging.live_digests = &digests;
  staging.stage = source.get();
  staging.check.public_key_hex = key_.public_key_hex();
  staging.compare_with_live = true;
  const auto game_file = [&](const std::string& rel) {
    struct stat st {};
    ::stat(game_.file(rel).c_str(), &st);
    return publish::GameFile{rel, game_.file(rel).native(), static_cast<std::uint64_t>(st.st_size),
                             std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  };
  const auto inode = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };

  const auto map = publish::stage_file(staging, game_file("data/maps/first map.txt"), true, false, false);
  EXPECT_EQ(map.how, publish::StagedFile::How::LinkedWithCopy);
  EXPECT_EQ(map.links(), 2u);
  EXPECT_EQ(map.sha256, digests.at("data/maps/first map.txt"));
  EXPECT_EQ(inode(stage.path() / "data/maps/first map.txt.gz"),
            inode(kept() / "1/data/maps/first map.txt.gz"));

  // The same size, other bytes: found by the comparison with the live copy.
  std::string level = game_.read("data/level.pak");
  level[level.size() / 2] ^= 1;
  game_.write("data/level.pak", level);
  const auto pak = publish::stage_file(staging, game_file("data/level.pak"), true, true, false);
  EXPECT_EQ(pak.how, publish::StagedFile::How::Published);
  EXPECT_TRUE(pak.checked);
  EXPECT_EQ(pak.problems, std::vector<std::string>{});
  EXPECT_EQ(pak.published.hash, get_md5_bytes(level));
  EXPECT_NE(inode(stage.path() / "data/level.pak"), inode(kept() / "1/data/level.pak"));
  EXPECT_EQ(test::read_file(stage.path() / "data/level.pak"), level);

  // A game that now holds "first map.txt.gz" itself gives that name to its
  // own file: the map is linked without its copy.
  const test::TempDir other;
  fs::create_directories(other.path() / "data/maps");
  staging.dir = other.path().native();
  const auto alone = publish::stage_file(staging, game_file("data/maps/first map.txt"), false, false, false);
  EXPECT_EQ(alone.how, publish::StagedFile::How::Linked);
  EXPECT_FALSE(alone.published.compressed);
  EXPECT_FALSE(fs::exists(other.path() / "data/maps/first map.txt.gz"));
}

}  // namespace
}  // namespace updater
