#include "engine/self_update.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/failure.hpp"
#include "engine/digest.hpp"
#include "engine/http.hpp"
#include "platform/helper_script.hpp"
#include "platform/utf8.hpp"
#include "tests/recording_window.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/throws.hpp"
#include "trust/errors.hpp"

namespace updater {
namespace {

using namespace std::chrono_literals;

const std::string folder = "/0123abcd/";
const std::string checking = "Checking for launcher updates...";
constexpr std::int64_t limit = 64;
const std::string build(limit, 'B');

// The members of an updater manifest as they are written in it; nothing
// leaves the member out.
struct Members {
  std::optional<std::string> version = "2";
  std::optional<std::string> filename = std::nullopt;
  std::optional<std::string> hash = "\"" + get_md5_bytes(build) + "\"";
};

std::string manifest_text(const Members& m) {
  std::string text = "{";
  auto add = [&](const char* name, const std::optional<std::string>& value) {
    if (!value) return;
    if (text.size() > 1) text += ", ";
    text += std::string("\"") + name + "\": " + *value;
  };
  add("version", m.version);
  add("filename", m.filename);
  add("hash", m.hash);
  return text + "}\n";
}

class SelfUpdate : public ::testing::Test {
 protected:
  SelfUpdate() : scope_(settings()) {}

  Config settings() const {
    Config c = builtin_config();
    c.RUN_MODE = RunMode::Packaged;
    c.ENABLE_SELF_UPDATE = true;
    c.UPDATER_VERSION = 1;
    c.SIGNING_PUBLIC_KEY = signer().public_hex();
    c.REQUIRE_SIGNATURE = true;
    c.MAX_DECOMPRESSED_SIZE = limit;
    c.BASE_PATH = dir_.path().string();
    return c;
  }

  static test::TestKeyPair& signer() {
    static test::TestKeyPair pair;
    return pair;
  }

  // Publishes a signed updater manifest in the client folder.
  void publish(const std::string& text) {
    server_.serve(folder + "updater_manifest.json", text);
    server_.serve(folder + "updater_manifest.json.sig", signer().sign_hex(text) + "\n");
  }
  void publish(const Members& members) { publish(manifest_text(members)); }

  std::string base() const { return server_.url().substr(0, server_.url().size() - 1) + folder; }

  // Runs the stage with a launcher that records what it was given and what
  // the new-build file held at that moment.
  SelfUpdateReport run(bool launched = true) {
    return _check_self_update(http_, window_, base(), executable_,
                              [this, launched](const std::string& exe, const std::string& new_build) {
                                launches_.push_back({exe, new_build, dir_.read("updater.exe.new")});
                                return launched;
                              });
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> seen;
    for (const auto& request : server_.requests()) seen.push_back(request.target);
    return seen;
  }
  std::vector<std::string> manifest_only() const {
    return {folder + "updater_manifest.json", folder + "updater_manifest.json.sig"};
  }
  std::vector<std::string> manifest_and(const std::string& build_target) const {
    return {folder + "updater_manifest.json", folder + "updater_manifest.json.sig", folder + build_target};
  }
  bool new_build_exists() const { return std::filesystem::exists(dir_.file("updater.exe.new")); }

  struct Launch {
    std::string executable;
    std::string new_build;
    std::string content;
  };

  test::TempDir dir_;
  test::ConfigScope scope_;
  test::TestServer server_;
  HttpClient http_{HttpClientOptions{{300ms, 300ms, 300ms, 300ms}, {}}};
  test::RecordingWindow window_{"Zelth.Main"};
  std::string executable_ = (dir_.path() / "updater.exe").string();
  std::vector<Launch> launches_;
};

// --- What counts as a newer version ----------------------------------------

struct VersionCase {
  const char* name;
  std::optional<std::string> version;
  std::optional<std::string> shown;  // nothing: no self-update
  std::int64_t running = 1;
};

class AnnouncedVersion : public SelfUpdate, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(AnnouncedVersion, starts_the_update_only_when_strictly_newer) {
  const VersionCase& c = GetParam();
  Config changed = settings();
  changed.UPDATER_VERSION = c.running;
  test::ConfigScope scope(changed);
  server_.serve(folder + "updater.exe", build);
  publish(Members{.version = c.version});

  if (c.shown) {
    EXPECT_EQ(run(), SelfUpdateReport::Launched);
    EXPECT_EQ(window_.statuses(),
              (std::vector<std::string>{checking, "Downloading launcher update v" + *c.shown + "..."}));
    EXPECT_EQ(targets(), manifest_and("updater.exe"));
  } else {
    EXPECT_EQ(run(), SelfUpdateReport::NotLaunched);
    EXPECT_EQ(window_.statuses(), std::vector<std::string>{checking});
    EXPECT_EQ(targets(), manifest_only());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnnouncedVersion,
    ::testing::Values(
        VersionCase{"newer", "2", "2"}, VersionCase{"much_newer", "1000", "1000"},
        VersionCase{"equal", "1", std::nullopt}, VersionCase{"older", "0", std::nullopt},
        VersionCase{"negative", "-3", std::nullopt}, VersionCase{"fraction_zero", "2.0", std::nullopt},
        VersionCase{"fraction", "2.5", std::nullopt}, VersionCase{"exponent", "2e0", std::nullopt},
        VersionCase{"large_exponent", "1E30", std::nullopt},
        VersionCase{"text_of_digits", "\"2\"", std::nullopt}, VersionCase{"null", "null", std::nullopt},
        VersionCase{"true", "true", std::nullopt}, VersionCase{"false", "false", std::nullopt},
        VersionCase{"array", "[2]", std::nullopt}, VersionCase{"object", "{\"v\": 2}", std::nullopt},
        VersionCase{"absent", std::nullopt, std::nullopt}, VersionCase{"true_over_zero", "true", "1", 0},
        VersionCase{"false_under_zero", "false", "0", -1},
        VersionCase{"largest_signed", "9223372036854775807", "9223372036854775807"},
        VersionCase{"largest_unsigned", "18446744073709551615", "18446744073709551615"},
        VersionCase{"beyond_64_bits", "18446744073709551616", "18446744073709551616"},
        VersionCase{"far_beyond_64_bits", "123456789012345678901234567890", "123456789012345678901234567890"},
        VersionCase{"negative_beyond_64_bits", "-123456789012345678901234567890", std::nullopt},
        VersionCase{"running_is_the_largest", "9223372036854775807", std::nullopt, 9223372036854775807}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelfUpdate, repeated_version_counts_with_its_later_value) {
  server_.serve(folder + "updater.exe", build);
  const std::string hash = "\"" + get_md5_bytes(build) + "\"";
  publish("{\"version\": 99999999999999999999, \"hash\": " + hash + ", \"version\": 1}");
  EXPECT_EQ(run(), SelfUpdateReport::NotLaunched);
  publish("{\"version\": 1, \"meta\": {\"version\": 5}, \"hash\": " + hash +
          ", \"version\": 99999999999999999999}");
  EXPECT_EQ(run(), SelfUpdateReport::Launched);
  EXPECT_EQ(window_.statuses().back(), "Downloading launcher update v99999999999999999999...");
}

TEST_F(SelfUpdate, nested_version_is_not_the_announced_one) {
  server_.serve(folder + "updater.exe", build);
  publish("{\"meta\": {\"version\": 99999999999999999999}, \"version\": 1e30, \"hash\": \"" +
          get_md5_bytes(build) + "\"}");
  EXPECT_EQ(run(), SelfUpdateReport::NotLaunched);
}

// --- The digest it must match --------------------------------------------------

struct HashCase {
  const char* name;
  std::optional<std::string> hash;
  bool downloaded;
};

class AnnouncedHash : public SelfUpdate, public ::testing::WithParamInterface<HashCase> {};

TEST_P(AnnouncedHash, without_an_exact_match_nothing_is_written) {
  server_.serve(folder + "updater.exe", build);
  publish(Members{.hash = GetParam().hash});
  EXPECT_EQ(run(), SelfUpdateReport::NotLaunched);
  EXPECT_EQ(targets(), GetParam().downloaded ? manifest_and("updater.exe") : manifest_only());
  EXPECT_FALSE(new_build_exists());
  EXPECT_TRUE(launches_.empty());
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnnouncedHash,
    ::testing::Values(HashCase{"missing", std::nullopt, false}, HashCase{"empty", "\"\"", false},
                      HashCase{"null", "null", false}, HashCase{"false", "false", false},
                      HashCase{"zero", "0", false}, HashCase{"empty_array", "[]", false},
                      HashCase{"empty_object", "{}", false},
                      HashCase{"capitals", "\"" + upper(get_md5_bytes(build)) + "\"", true},
                      HashCase{"another_digest", "\"" + get_md5_bytes("other") + "\"", true},
                      HashCase{"not_a_text", "12345", true},
                      HashCase{"digest_in_an_array", "[\"" + get_md5_bytes(build) + "\"]", true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The build's name ---------------------------------------------------------

struct FilenameCase {
  const char* name;
  std::optional<std::string> filename = std::nullopt;
  std::optional<std::string> target;  // below the client folder; nothing: not downloaded
};

class AnnouncedFilename : public SelfUpdate, public ::testing::WithParamInterface<FilenameCase> {};

TEST_P(AnnouncedFilename, decides_the_url_but_not_where_the_build_goes) {
  const FilenameCase& c = GetParam();
  if (c.target) server_.serve(folder + *c.target, build);
  publish(Members{.filename = c.filename});
  if (c.target) {
    EXPECT_EQ(run(), SelfUpdateReport::Launched);
    EXPECT_EQ(targets(), manifest_and(*c.target));
    ASSERT_EQ(launches_.size(), 1u);
    EXPECT_EQ(launches_[0].executable, executable_);
    EXPECT_EQ(launches_[0].new_build, executable_ + ".new");
    EXPECT_EQ(launches_[0].content, build);
  } else {
    EXPECT_EQ(run(), SelfUpdateReport::NotLaunched);
    EXPECT_EQ(targets(), manifest_only());
    EXPECT_EQ(window_.statuses(), std::vector<std::string>{checking});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnnouncedFilename,
    ::testing::Values(FilenameCase{"absent", std::nullopt, "updater.exe"},
                      FilenameCase{"other_name", "\"launcher-3.exe\"", "launcher-3.exe"},
                      FilenameCase{"two_segments", "\"builds/updater.exe\"", "builds/updater.exe"},
                      FilenameCase{"encoded", "\"new build #3/caf\\u00e9.exe\"",
                                   "new%20build%20%233/caf%C3%A9.exe"},
                      FilenameCase{"dot_dot_first", "\"../updater.exe\"", std::nullopt},
                      FilenameCase{"dot_dot_inside", "\"builds/../../updater.exe\"", std::nullopt},
                      FilenameCase{"null", "null", std::nullopt}, FilenameCase{"empty", "\"\"", std::nullopt},
                      FilenameCase{"number", "7", std::nullopt},
                      FilenameCase{"array", "[\"updater.exe\"]", std::nullopt},
                      FilenameCase{"absolute", "\"/updater.exe\"", std::nullopt},
                      FilenameCase{"backslash", "\"builds\\\\updater.exe\"", std::nullopt},
                      FilenameCase{"drive", "\"C:updater.exe\"", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelfUpdate, name_through_a_link_out_of_the_installation_is_refused) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine makes no links; host_link_test judges the build machine's";
#endif
  test::TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), dir_.file("builds"));
  server_.serve(folder + "builds/updater.exe", build);
  publish(Members{.filename = "\"builds/updater.exe\""});
  EXPECT_EQ(run(), SelfUpdateReport::NotLaunched);
  EXPECT_EQ(targets(), manifest_only());
}

// --- The size limit ---------------------------------------------------------

TEST_F(SelfUpdate, build_of_exactly_the_limit_is_installed) {
  server_.serve(folder + "updater.exe", build);
  publish(Members{});
  EXPECT_EQ(run(), SelfUpdateReport::Launched);
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].content, build);
  // The launcher owns the new-build file from here.
  EXPECT_EQ(dir_.read("updater.exe.new"), build);
}

TEST_F(SelfUpdate, build_one_byte_over_the_limit_is_not_written) {
  const std::string longer = build + "B";
  dir_.write("updater.exe.new", "earlier attempt");
  server_.serve(folder + "updater.exe", longer);
  publish(Members{.hash = "\"" + get_md5_bytes(longer) + "\""});
  EXPECT_EQ(run(), SelfUpdateReport::NotLaunched);
  EXPECT_EQ(targets(), manifest_and("updater.exe"));
  EXPECT_EQ(dir_.read("updater.exe.new"), "earlier attempt");
  EXPECT_TRUE(launches_.empty());
}

TEST_F(SelfUpdate, digest_mismatch_leaves_an_earlier_new_build) {
  dir_.write("updater.exe.new", "earlier attempt");
  server_.serve(folder + "updater.exe", build);
  publish(Members{.hash = "\"" + get_md5_bytes("something else") + "\""});
  EXPECT_EQ(run(), SelfUpdateReport::NotLaunched);
  EXPECT_EQ(dir_.read("updater.exe.new"), "earlier attempt");
}

TEST_F(SelfUpdate, zero_limit_takes_only_an_empty_build) {
  Config changed = settings();
  changed.MAX_DECOMPRESSED_SIZE = 0;
  test::ConfigScope scope(changed);
  server_.serve(folder + "updater.exe", "");
  publish(Members{.hash = "\"" + get_md5_bytes("") + "\""});
  EXPECT_EQ(run(), SelfUpdateReport::Launched);
  server_.serve(folder + "updater.exe", "x");
  publish(Members{.hash = "\"" + get_md5_bytes("x") + "\""});
  EXPECT_EQ(run(), SelfUpdateReport::NotLaunched);
}

TEST_F(SelfUpdate, negative_limit_takes_nothing) {
  Config changed = settings();
  changed.MAX_DECOMPRESSED_SIZE = -1048576;
  test::ConfigScope scope(changed);
  server_.serve(folder + "updater.exe", "");
  publish(Members{.hash = "\"" + get_md5_bytes("") + "\""});
  EXPECT_EQ(run(), SelfUpdateReport::NotLaunched);
  EXPECT_FALSE(new_build_exists());
}

// --- Clean-up after a failure from the download on ---------------------------

struct CleanupCase {
  const char* name;
  int build_status;  // of the build's request
  bool launcher_starts;
  bool launcher_throws = false;
};

class CleanUp : public SelfUpdate, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(CleanUp, deletes_the_new_build_but_never_the_script) {
  const CleanupCase& c = GetParam();
  dir_.write("updater.exe.new", "earlier attempt");
  dir_.write("updater.exe.update_helper.bat", "script");
  server_.serve(folder + "updater.exe", build, c.build_status);
  publish(Members{});
  const SelfUpdateReport report =
      _check_self_update(http_, window_, base(), executable_, [&](const std::string&, const std::string&) {
        if (c.launcher_throws) throw std::runtime_error("cannot start");
        return c.launcher_starts;
      });
  EXPECT_EQ(report, SelfUpdateReport::NotLaunched);
  EXPECT_FALSE(new_build_exists());
  EXPECT_EQ(dir_.read("updater.exe.update_helper.bat"), "script");
  EXPECT_EQ(window_.statuses(), (std::vector<std::string>{checking, "Downloading launcher update v2..."}));
}

INSTANTIATE_TEST_SUITE_P(Cases, CleanUp,
                         ::testing::Values(CleanupCase{"build_not_found", 404, true},
                                           CleanupCase{"build_server_error", 500, true},
                                           CleanupCase{"helper_not_started", 200, false},
                                           CleanupCase{"helper_start_fails", 200, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelfUpdate, new_build_that_cannot_be_installed_is_not_launched) {
  executable_ = (dir_.path() / "missing folder" / "updater.exe").string();
  server_.serve(folder + "updater.exe", build);
  publish(Members{});
  EXPECT_EQ(_check_self_update(http_, window_, base(), executable_,
                               [](const std::string&, const std::string&) { return true; }),
            SelfUpdateReport::NotLaunched);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing folder"));
}

TEST_F(SelfUpdate, clean_up_removes_no_folder_that_stands_at_the_new_build_path) {
  // The install cannot replace a folder, and the clean-up deletes files only.
  std::filesystem::create_directory(dir_.file("updater.exe.new"));
  server_.serve(folder + "updater.exe", build);
  publish(Members{});
  EXPECT_EQ(run(), SelfUpdateReport::NotLaunched);
  EXPECT_TRUE(launches_.empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("updater.exe.new")));
}

#ifndef _WIN32
// The head of this test program: an ELF file for this machine, which is all
// that tells a build for this system.
std::string native_head() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string head(64, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return head;
}

struct NativeCase {
  const char* name;
  std::string build;
  bool takes_its_place;
};

class NativeBuild : public SelfUpdate, public ::testing::WithParamInterface<NativeCase> {};

// No script here: a build for this system takes the executable's place and
// mode at once, and only the executable stays; any other build is removed
// and the executable stays as it was.
TEST_P(NativeBuild, takes_the_executables_place_only_when_it_runs_here) {
  const NativeCase& c = GetParam();
  dir_.write("updater.exe", "old build");
  std::filesystem::permissions(dir_.file("updater.exe"), std::filesystem::perms(0750));
  server_.serve(folder + "updater.exe", c.build);
  publish(Members{.hash = "\"" + get_md5_bytes(c.build) + "\""});
  EXPECT_EQ(_check_self_update(http_, window_, base(), executable_, _launch_self_update_helper),
            c.takes_its_place ? SelfUpdateReport::Launched : SelfUpdateReport::NotLaunched);
  EXPECT_EQ(targets(), manifest_and("updater.exe"));
  EXPECT_EQ(dir_.read("updater.exe"), c.takes_its_place ? c.build : "old build");
  EXPECT_EQ(std::filesystem::status(dir_.file("updater.exe")).permissions(), std::filesystem::perms(0750));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"updater.exe"}) << "no script, no new build";
}

std::string with_byte(std::string text, std::size_t at, char byte) {
  text[at] = byte;
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NativeBuild,
    ::testing::Values(
        NativeCase{"for_this_machine", native_head(), true},
        NativeCase{"windows_build", "MZ" + native_head().substr(2), false},
        NativeCase{"script", "#!/bin/sh\necho hello\n", false},
        NativeCase{"other_class", with_byte(native_head(), 4, native_head()[4] == 2 ? 1 : 2), false},
        NativeCase{"other_machine", with_byte(native_head(), 18, static_cast<char>(native_head()[18] + 1)),
                   false},
        NativeCase{"not_a_program", with_byte(native_head(), 16, 1), false}, NativeCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

// --- An attempt that came back ---------------------------------------------------

const std::string stepped_aside = "Launcher update v2 did not finish - continuing with this version...";

// A launcher that writes the script as the real one does; the helper then
// never runs, as under a command interpreter that cannot run it.
bool helper_that_never_moves(const std::string& executable, const std::string& new_build) {
  platform::write_ascii_file(platform::helper_script_path(executable),
                             platform::helper_script_text(executable, new_build, 1));
  return true;
}

TEST_F(SelfUpdate, helper_that_never_moves_the_build_makes_the_next_start_step_aside_once) {
  server_.serve(folder + "updater.exe", build);
  publish(Members{});
  const auto stage = [&] {
    return _check_self_update(http_, window_, base(), executable_, helper_that_never_moves);
  };
  EXPECT_EQ(stage(), SelfUpdateReport::Launched);
  window_.events.clear();
  const std::size_t asked_before = targets().size();

  // The old build starts again: no download, nothing left, the run goes on.
  EXPECT_EQ(stage(), SelfUpdateReport::NotLaunched);
  EXPECT_EQ(window_.statuses(), (std::vector<std::string>{checking, stepped_aside}));
  const std::vector<std::string> asked = targets();
  EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(asked_before), asked.end()),
            manifest_only());
  EXPECT_FALSE(new_build_exists());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("updater.exe.update_helper.bat")));

  // A later start tries again.
  window_.events.clear();
  EXPECT_EQ(stage(), SelfUpdateReport::Launched);
  EXPECT_EQ(window_.statuses(), (std::vector<std::string>{checking, "Downloading launcher update v2..."}));
}

TEST_F(SelfUpdate, helper_that_succeeds_changes_nothing_for_the_next_start) {
  dir_.write("updater.exe", "old build");
  server_.serve(folder + "updater.exe", build);
  publish(Members{});
  const auto moves = [](const std::string& executable, const std::string& new_build) {
    std::filesystem::rename(platform::path_from_utf8(new_build), platform::path_from_utf8(executable));
    return true;
  };
  EXPECT_EQ(_check_self_update(http_, window_, base(), executable_, moves), SelfUpdateReport::Launched);
  EXPECT_EQ(dir_.read("updater.exe"), build);

  // The new build, of the announced version, finds nothing newer.
  Config newer = settings();
  newer.UPDATER_VERSION = 2;
  {
    test::ConfigScope scope(newer);
    window_.events.clear();
    EXPECT_EQ(run(), SelfUpdateReport::NotLaunched);
    EXPECT_EQ(window_.statuses(), std::vector<std::string>{checking});
  }
  // A build that still says version 1 fetches the announced one again, as
  // any start without an attempt left over does.
  window_.events.clear();
  EXPECT_EQ(_check_self_update(http_, window_, base(), executable_, moves), SelfUpdateReport::Launched);
  EXPECT_EQ(window_.statuses(), (std::vector<std::string>{checking, "Downloading launcher update v2..."}));
}

struct LeftOverCase {
  const char* name;
  bool script;
  std::optional<std::string> new_build;  // what updater.exe.new holds; nothing: no such file
  bool lately;                           // written within the attempt's window
  bool steps_aside;
};

class LeftOver : public SelfUpdate, public ::testing::WithParamInterface<LeftOverCase> {};

TEST_P(LeftOver, steps_aside_only_for_a_recent_attempt_at_the_announced_build) {
  const LeftOverCase& c = GetParam();
  std::vector<std::filesystem::path> written;
  if (c.script) written.push_back(dir_.write("updater.exe.update_helper.bat", "script"));
  if (c.new_build) written.push_back(dir_.write("updater.exe.new", *c.new_build));
  if (!c.lately)
    for (const auto& path : written)
      std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                                 helper_attempt_window - std::chrono::minutes(1));
  server_.serve(folder + "updater.exe", build);
  publish(Members{});
  if (c.steps_aside) {
    EXPECT_EQ(run(), SelfUpdateReport::NotLaunched);
    EXPECT_EQ(window_.statuses(), (std::vector<std::string>{checking, stepped_aside}));
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << "the attempt's files are gone";
  } else {
    EXPECT_EQ(run(), SelfUpdateReport::Launched);
    EXPECT_EQ(window_.statuses(), (std::vector<std::string>{checking, "Downloading launcher update v2..."}));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftOver,
                         ::testing::Values(LeftOverCase{"script_and_build", true, build, true, true},
                                           LeftOverCase{"build_alone", false, build, true, true},
                                           LeftOverCase{"script_alone", true, std::nullopt, true, true},
                                           LeftOverCase{"build_of_another_version", true, "older", true,
                                                        false},
                                           LeftOverCase{"long_ago", true, build, false, false},
                                           LeftOverCase{"nothing", false, std::nullopt, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The updater manifest itself ----------------------------------------------

TEST_F(SelfUpdate, unsigned_manifest_while_signatures_are_required_is_a_security_error) {
  server_.serve(folder + "updater_manifest.json", manifest_text(Members{}));
  server_.serve(folder + "updater.exe", build);
  EXPECT_TRUE(test::throws<ManifestSecurityError>(
      [&] { run(); },
      "updater_manifest.json: signature verification failed - refusing to use it. The server may be "
      "compromised, or the signing keys are out of sync."));
  EXPECT_EQ(targets(), manifest_only());
}

TEST_F(SelfUpdate, manifest_that_is_not_an_object_is_an_ordinary_failure) {
  const struct {
    const char* value;
    const char* kind;
  } values[] = {
      {"[{\"version\": 2}]", "an array"}, {"\"text\"", "a string"}, {"2", "a number"}, {"null", "null"}};
  for (const auto& [value, kind] : values) {
    publish(value);
    EXPECT_TRUE(test::throws<Failure>([&] { run(); },
                                      std::string("updater_manifest.json is not a JSON object but ") + kind))
        << value;
  }
}

struct UnusableManifestCase {
  const char* name;
  std::optional<std::string> body;  // nothing: the server has none
};

class UnusableManifest : public SelfUpdate, public ::testing::WithParamInterface<UnusableManifestCase> {};

TEST_P(UnusableManifest, means_no_self_update) {
  if (GetParam().body) publish(*GetParam().body);
  EXPECT_EQ(run(), SelfUpdateReport::NotLaunched);
  EXPECT_EQ(window_.statuses(), std::vector<std::string>{checking});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableManifest,
    ::testing::Values(UnusableManifestCase{"not_on_the_server", std::nullopt},
                      UnusableManifestCase{"not_json", "{\"version\": 2,"},
                      UnusableManifestCase{"not_utf8", "{\"version\": 2, \"x\": \"\xFF\"}"},
                      UnusableManifestCase{"byte_order_mark", "\xEF\xBB\xBF{\"version\": 2}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelfUpdate, configured_names_are_asked_for) {
  Config changed = settings();
  changed.UPDATER_MANIFEST_FILENAME = "self.json";
  changed.UPDATER_MANIFEST_SIGNATURE_FILENAME = "self.json.sig";
  test::ConfigScope scope(changed);
  const std::string text = manifest_text(Members{.version = "1"});
  server_.serve(folder + "self.json", text);
  server_.serve(folder + "self.json.sig", signer().sign_hex(text));
  EXPECT_EQ(run(), SelfUpdateReport::NotLaunched);
  EXPECT_EQ(targets(), (std::vector<std::string>{folder + "self.json", folder + "self.json.sig"}));
}

// --- When the stage does not run at all ----------------------------------------

struct SkippedCase {
  const char* name;
  bool enabled;
  RunMode mode;
};

class Skipped : public SelfUpdate, public ::testing::WithParamInterface<SkippedCase> {};

TEST_P(Skipped, posts_and_asks_for_nothing) {
  Config changed = settings();
  changed.ENABLE_SELF_UPDATE = GetParam().enabled;
  changed.RUN_MODE = GetParam().mode;
  test::ConfigScope scope(changed);
  server_.serve(folder + "updater.exe", build);
  publish(Members{});
  EXPECT_EQ(run(), SelfUpdateReport::NotLaunched);
  EXPECT_TRUE(window_.events.empty());
  EXPECT_TRUE(server_.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Skipped,
                         ::testing::Values(SkippedCase{"switched_off", false, RunMode::Packaged},
                                           SkippedCase{"development_mode", true, RunMode::Development},
                                           SkippedCase{"both", false, RunMode::Development}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace updater
