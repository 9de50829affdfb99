// The update run against a real server on 127.0.0.1 that publishes a signed
// client folder, with a real installation folder on disk.
#include "engine/update_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "engine/digest.hpp"
#include "engine/http.hpp"
#include "engine/install_record.hpp"
#include "platform/helper_script.hpp"
#include "tests/installation_fixture.hpp"
#include "tests/recording_window.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wine.hpp"
#include "trust/errors.hpp"

namespace updater {
namespace {

using test::Files;
using test::RecordingWindow;

const std::string& access_key = test::fixture_access_key;
const std::string& client = test::fixture_client;
const std::string& up_to_date = test::fixture_up_to_date;
const std::string& connecting = test::fixture_connecting;

std::vector<std::string> success_tail(std::int64_t value) {
  return {"status: " + up_to_date, "value: " + std::to_string(value), "control: EnablePlay",
          "control: EnableUpdate", "control: EnableSelector"};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The installation with a second client in the table.
class UpdateRun : public test::Installation {
 protected:
  Config test_config() const {
    Config c = Installation::test_config();
    c.CLIENT_KEYS = {{client, access_key}, {"Borva.Main", std::string(64, 'b')}};
    return c;
  }

  // Every entry below the installation folder, as relative paths, less the
  // lock file and the record that every run keeps beside the settings file
  // (the tests of those look at them by name).
  std::vector<std::string> installed() const {
    std::vector<std::string> out = entries();
    std::erase_if(out, [](const std::string& rel) {
      return rel == folder_lock_filename || rel == install_record_filename;
    });
    return out;
  }

  test::ConfigScope two_clients_{test_config()};
};

// --- Outcomes of a run over files that exist, differ or are missing ------

TEST_F(UpdateRun, downloads_what_differs_into_missing_folders_and_reports_each_step_in_order) {
  publish({{"readme.txt", "same"}, {"data/a.bin", "new a"}, {"data/deep/b.bin", "new b"}});
  install_.write("readme.txt", "same");
  install_.write("data/deep/b.bin", "old b");

  RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Success);

  EXPECT_EQ(window.events, concat({"status: " + connecting, "maximum: 3", "value: 0",
                                   "status: Checking: readme.txt", "value: 0", "status: Checking: data/a.bin",
                                   "value: 1", "status: Checking: data/deep/b.bin", "value: 2", "maximum: 2",
                                   "value: 0", "status: Downloading (1/2): data/a.bin", "value: 0",
                                   "status: Downloading (2/2): data/deep/b.bin", "value: 1"},
                                  success_tail(2)));
  EXPECT_EQ(install_.read("data/a.bin"), "new a");
  EXPECT_EQ(install_.read("data/deep/b.bin"), "new b");
  EXPECT_EQ(requested(), (std::vector<std::string>{"manifest.json", "manifest.json.sig", "data/a.bin",
                                                   "data/deep/b.bin"}));
}

// A large file that arrives in two halves some time apart: between them the
// run posts how far the file has come, and nothing that it posts through
// update_ui changes.
TEST_F(UpdateRun, the_bytes_of_a_large_file_move_the_bar_between_its_steps_and_change_no_step) {
  constexpr std::size_t half = 2 << 20;
  const std::string large(2 * half, 'L');
  ordered_json manifest = ordered_json::object();
  manifest["large.bin"] = {{"hash", get_md5_bytes(large)}, {"size", large.size()}};
  manifest["small.txt"] = {{"hash", get_md5_bytes("small")}, {"size", 5}};
  publish_manifest(manifest.dump());
  server_.serve(in_folder("small.txt"), "small");
  server_.handle(in_folder("large.bin"), [&large](const test::HttpRequest&, test::HttpResponse& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [&large](std::size_t offset, test::HttpDataSink& sink) {
                                            if (offset >= large.size()) {
                                              sink.done();
                                              return true;
                                            }
                                            // A pause after the first half, longer than the pacing of the
                                            // postings.
                                            if (offset == half)
                                              std::this_thread::sleep_for(3 * step_progress_interval);
                                            return sink.write(large.data() + offset, 64 * 1024);
                                          });
  });

  RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Success);
  EXPECT_EQ(install_.read("large.bin"), large);

  EXPECT_EQ(window.events,
            concat({"status: " + connecting, "maximum: 2", "value: 0", "status: Checking: large.bin",
                    "value: 0", "status: Checking: small.txt", "value: 1", "maximum: 2", "value: 0",
                    "status: Downloading (1/2): large.bin", "value: 0",
                    "status: Downloading (2/2): small.txt", "value: 1"},
                   success_tail(2)));
  // Every posting lies within the large file's step, moves on, and the one
  // after the pause shows the first half.
  const auto first_step = static_cast<std::size_t>(
      std::find(window.events.begin(), window.events.end(), "status: Downloading (1/2): large.bin") -
      window.events.begin() + 2);
  ASSERT_FALSE(window.step_progress.empty());
  std::int64_t last = 0;
  bool half_shown = false;
  for (const auto& [after_events, parts] : window.step_progress) {
    EXPECT_EQ(after_events, first_step) << parts;
    EXPECT_GT(parts, last);
    EXPECT_LE(parts, step_parts);
    half_shown = half_shown || (parts >= step_parts / 2 && parts < step_parts * 3 / 4);
    last = parts;
  }
  EXPECT_TRUE(half_shown);
}

TEST_F(UpdateRun, a_file_whose_entry_declares_no_size_moves_the_bar_by_its_step_alone) {
  const std::string large(std::size_t{4} << 20, 'L');
  ordered_json manifest = ordered_json::object();
  manifest["large.bin"] = {{"hash", get_md5_bytes(large)}};
  publish_manifest(manifest.dump());
  server_.handle(in_folder("large.bin"), [&large](const test::HttpRequest&, test::HttpResponse& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [&large](std::size_t offset, test::HttpDataSink& sink) {
                                            if (offset >= large.size()) {
                                              sink.done();
                                              return true;
                                            }
                                            if (offset == large.size() / 2)
                                              std::this_thread::sleep_for(3 * step_progress_interval);
                                            return sink.write(large.data() + offset, 64 * 1024);
                                          });
  });
  RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Success);
  EXPECT_TRUE(window.step_progress.empty());
}

// --- How far a step has come, and how often that is posted -------------------

// Rounded down; a total too large to multiply is divided first, which may
// round up by a part but never reaches the whole step before the last byte.
TEST(StepProgress, a_part_of_a_step_is_the_share_of_the_bytes_rounded_down) {
  struct Row {
    std::uint64_t done, total;
    std::int64_t part;
  };
  constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const Row rows[] = {
      {0, 0, 0},
      {5, 0, 0},
      {0, 1000, 0},
      {1, 1000, 1},
      {999, 1000, 999},
      {1000, 1000, step_parts},
      {2000, 1000, step_parts},
      {1, 3, 333},
      {2, 3, 666},
      {1, 1'000'000, 0},
      {huge / 2, huge, 500},
      {huge - 1, huge, 999},
      {huge, huge, step_parts},
  };
  for (const Row& row : rows)
    EXPECT_EQ(step_part(row.done, row.total), row.part) << row.done << "/" << row.total;
}

TEST(StepProgress, is_posted_at_most_once_an_interval_and_never_backwards_within_a_step) {
  using namespace std::chrono_literals;
  const StepProgressPacer::Clock::time_point t0{};
  StepProgressPacer pacer;
  struct Row {
    const char* name;
    std::optional<std::chrono::milliseconds> step_begins;  // at this time, before the part is offered
    std::chrono::milliseconds at;
    std::int64_t part;
    std::optional<std::int64_t> posted;
  };
  const Row rows[] = {
      {"the step has only begun", 0ms, 10ms, 100, std::nullopt},
      {"just before the interval", std::nullopt, 99ms, 200, std::nullopt},
      {"at the interval", std::nullopt, 100ms, 300, 300},
      {"too soon after a posting", std::nullopt, 150ms, 400, std::nullopt},
      {"an interval after it", std::nullopt, 200ms, 450, 450},
      {"the same part later", std::nullopt, 400ms, 450, std::nullopt},
      {"a part back later", std::nullopt, 500ms, 200, std::nullopt},
      {"beyond the whole step", std::nullopt, 600ms, 5000, step_parts},
      {"a new step, at once", 700ms, 701ms, 50, std::nullopt},
      {"a new step, its own interval", std::nullopt, 800ms, 50, 50},
      {"a fresh step after a long time", 5000ms, 5000ms, 900, std::nullopt},
      {"and an interval into it", std::nullopt, 5100ms, 10, 10},
  };
  for (const Row& row : rows) {
    if (row.step_begins) pacer.begin_step(t0 + *row.step_begins);
    EXPECT_EQ(pacer.pass(row.part, t0 + row.at), row.posted) << row.name;
  }
}

TEST_F(UpdateRun, every_missing_folder_is_created_before_the_download) {
  publish({{"one/two/three/four.txt", "deep"}});

  RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Success);
  EXPECT_EQ(installed(),
            (std::vector<std::string>{"one", "one/two", "one/two/three", "one/two/three/four.txt"}));
  EXPECT_EQ(install_.read("one/two/three/four.txt"), "deep");
}

TEST_F(UpdateRun, a_local_file_without_a_digest_is_downloaded_in_its_place) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine makes no links; host_link_test judges the build machine's";
#endif
  publish({{"bin/game.dat", "fresh"}});
  std::filesystem::create_directory(install_.path() / "bin");
  std::filesystem::create_symlink("nowhere.dat", install_.path() / "bin" / "game.dat");

  RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Success);
  EXPECT_EQ(window.statuses(), (std::vector<std::string>{connecting, "Checking: bin/game.dat",
                                                         "Downloading (1/1): bin/game.dat", up_to_date}));
  EXPECT_FALSE(std::filesystem::is_symlink(install_.path() / "bin" / "game.dat"));
  EXPECT_EQ(install_.read("bin/game.dat"), "fresh");
}

TEST_F(UpdateRun, files_that_all_match_skip_the_download_phase_and_fill_the_bar_with_the_member_count) {
  publish({{"a.txt", "A"}, {"b/c.txt", "C"}, {"d.txt", ""}});
  install_.write("a.txt", "A");
  install_.write("b/c.txt", "C");
  install_.write("d.txt", "");

  RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Success);
  EXPECT_EQ(window.events,
            concat({"status: " + connecting, "maximum: 3", "value: 0", "status: Checking: a.txt", "value: 0",
                    "status: Checking: b/c.txt", "value: 1", "status: Checking: d.txt", "value: 2"},
                   success_tail(3)));
  EXPECT_EQ(requested(), (std::vector<std::string>{"manifest.json", "manifest.json.sig"}));
}

TEST_F(UpdateRun, an_empty_manifest_fills_the_bar_to_its_previous_maximum_and_enables_play) {
  publish_manifest("{}");
  ASSERT_FALSE(std::filesystem::exists(config().GAME_EXE));

  RecordingWindow window(client, 7);
  EXPECT_EQ(run(window), RunOutcome::Success);
  EXPECT_EQ(window.events, concat({"status: " + connecting, "value: 0"}, success_tail(7)));
}

TEST_F(UpdateRun, a_failed_download_keeps_the_files_before_it_and_the_next_run_fetches_only_what_differs) {
  const Files files = {
      {"1.txt", "one"}, {"2.txt", "two"}, {"3.txt", "three"}, {"4.txt", "four"}, {"5.txt", "five"}};
  publish(files);
  server_.serve(in_folder("3.txt"), "gone", 404);

  RecordingWindow first(client);
  EXPECT_EQ(run(first), RunOutcome::Failed);
  const auto statuses = first.statuses();
  ASSERT_EQ(statuses.size(), 1u + 5u + 3u + 1u);
  EXPECT_EQ(statuses[8], "Downloading (3/5): 3.txt");
  EXPECT_TRUE(statuses[9].starts_with("Error: ")) << statuses[9];
  EXPECT_EQ(std::vector<std::string>(first.events.end() - 3, first.events.end()),
            (std::vector<std::string>{"status: " + statuses[9], "control: EnableUpdate",
                                      "control: EnableSelector"}));
  EXPECT_EQ(installed(), (std::vector<std::string>{"1.txt", "2.txt"}));
  EXPECT_EQ(install_.read("2.txt"), "two");

  server_.serve(in_folder("3.txt"), "three");
  RecordingWindow second(client);
  EXPECT_EQ(run(second), RunOutcome::Success);
  EXPECT_EQ(second.statuses(),
            (std::vector<std::string>{connecting, "Checking: 1.txt", "Checking: 2.txt", "Checking: 3.txt",
                                      "Checking: 4.txt", "Checking: 5.txt", "Downloading (1/3): 3.txt",
                                      "Downloading (2/3): 4.txt", "Downloading (3/3): 5.txt", up_to_date}));
  EXPECT_EQ(installed(), (std::vector<std::string>{"1.txt", "2.txt", "3.txt", "4.txt", "5.txt"}));
}

TEST_F(UpdateRun, a_hash_in_capitals_never_matches_so_the_file_is_fetched_and_fails_its_check) {
  const std::string content = "payload";
  std::string upper = get_md5_bytes(content);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ordered_json manifest = {{"game.dat", {{"hash", upper}}}};
  publish_manifest(manifest.dump());
  server_.serve(in_folder("game.dat"), content);
  install_.write("game.dat", content);

  RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Failed);
  EXPECT_EQ(window.statuses(),
            (std::vector<std::string>{connecting, "Checking: game.dat", "Downloading (1/1): game.dat",
                                      "Error: game.dat: downloaded file hash mismatch"}));
  EXPECT_EQ(requested(), (std::vector<std::string>{"manifest.json", "manifest.json.sig", "game.dat"}));
  EXPECT_EQ(install_.read("game.dat"), content);
}

TEST_F(UpdateRun, a_file_standing_where_a_folder_is_needed_ends_the_run_naming_the_folder) {
  publish({{"maps/castle.map", "castle"}});
  install_.write("maps", "not a folder");

  RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Failed);
  const auto statuses = window.statuses();
  ASSERT_EQ(statuses.size(), 4u);
  const std::string folder = (install_.path() / "maps").string();
  EXPECT_TRUE(statuses[3].starts_with("Error: Cannot create the folder " + folder + ": ")) << statuses[3];
  EXPECT_EQ(install_.read("maps"), "not a folder");
  EXPECT_EQ(requested(), (std::vector<std::string>{"manifest.json", "manifest.json.sig"}));
}

struct FolderCase {
  const char* name;
  std::string path;           // the manifest path of the one file
  std::string blocking_file;  // a file written beforehand, or nothing
  std::string folder;         // how the failure names the folder below the installation
};

class FolderNotMade : public UpdateRun, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FolderNotMade, ends_the_run_in_failure_with_nothing_made_or_fetched) {
  const FolderCase& row = GetParam();
  publish({{row.path, "content"}});
  if (!row.blocking_file.empty()) install_.write(row.blocking_file, "not a folder");

  RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Failed);
  const auto statuses = window.statuses();
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[2], "Downloading (1/1): " + row.path);
  std::string folder = row.folder;
  std::string install = install_.path().string();
#ifdef _WIN32
  // Local paths are written with the system's separator, which the quoted
  // form of a name with a control character doubles.
  const std::string separator = folder.front() == '\'' ? "\\\\" : "\\";
  std::string native_folder;
  for (const char c : folder) native_folder += c == '/' ? separator : std::string(1, c);
  folder = native_folder;
  std::string native_install;
  for (const char c : install) native_install += c == '\\' ? separator : std::string(1, c);
  install = native_install;
#endif
  folder.replace(folder.find("{install}"), 9, install);
  EXPECT_TRUE(statuses[3].starts_with("Error: Cannot create the folder " + folder + ": ")) << statuses[3];
  EXPECT_EQ(installed(), row.blocking_file.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{row.blocking_file});
  EXPECT_EQ(requested(), (std::vector<std::string>{"manifest.json", "manifest.json.sig"}));
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderNotMade,
                         ::testing::Values(FolderCase{"a_file_above_the_parent", "maps/north/castle.map",
                                                      "maps", "{install}/maps/north"},
                                           // The system would take the name as ending at the zero byte and
                                           // make a folder that the manifest never named.
                                           FolderCase{"a_zero_byte_in_a_folder_name",
                                                      std::string("ma\0ps/castle.map", 16), "",
                                                      "'{install}/ma\\x00ps'"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Manifests that end the run before anything is written ----------------

struct ShapeCase {
  const char* name;
  std::string manifest;
  std::string status;
};

class ManifestShape : public UpdateRun, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ManifestShape, ends_in_failure_before_any_path_is_checked) {
  publish_manifest(GetParam().manifest);

  RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Failed);
  EXPECT_EQ(window.events, (std::vector<std::string>{"status: " + connecting, "status: " + GetParam().status,
                                                     "control: EnableUpdate", "control: EnableSelector"}));
}

INSTANTIATE_TEST_SUITE_P(
    NotAnObject, ManifestShape,
    ::testing::Values(ShapeCase{"array", R"([{"a.txt": {"hash": "x"}}])",
                                "Error: The manifest is not a JSON object but an array"},
                      ShapeCase{"text", R"("a.txt")",
                                "Error: The manifest is not a JSON object but a string"},
                      ShapeCase{"number", "42", "Error: The manifest is not a JSON object but a number"},
                      ShapeCase{"null", "null", "Error: The manifest is not a JSON object but null"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EntryCase {
  const char* name;
  ordered_json entry;
  std::string status;
};

class FaultyEntry : public UpdateRun, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(FaultyEntry, behind_differing_files_ends_in_failure_before_anything_is_downloaded) {
  ordered_json manifest = ordered_json::object();
  manifest["a.txt"] = {{"hash", get_md5_bytes("a")}};
  manifest["b.txt"] = {{"hash", get_md5_bytes("b")}};
  manifest["c.txt"] = GetParam().entry;
  publish_manifest(manifest.dump());
  server_.serve(in_folder("a.txt"), "a");
  server_.serve(in_folder("b.txt"), "b");

  RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Failed);
  EXPECT_EQ(window.statuses(), (std::vector<std::string>{connecting, "Checking: a.txt", "Checking: b.txt",
                                                         "Checking: c.txt", GetParam().status}));
  EXPECT_EQ(std::vector<std::string>(window.events.end() - 2, window.events.end()),
            (std::vector<std::string>{"control: EnableUpdate", "control: EnableSelector"}));
  EXPECT_EQ(requested(), (std::vector<std::string>{"manifest.json", "manifest.json.sig"}));
  EXPECT_EQ(installed(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Entries, FaultyEntry,
    ::testing::Values(
        EntryCase{"without_hash", {{"size", 1}}, "Error: Manifest entry 'c.txt' has no 'hash' member"},
        EntryCase{"not_an_object", "c0ffee", "Error: Manifest entry 'c.txt' is not a JSON object"},
        EntryCase{"hash_a_number",
                  {{"hash", 5}},
                  "Error: Manifest entry 'c.txt' has a 'hash' member that is not a text (number)"},
        EntryCase{"hash_null",
                  {{"hash", nullptr}},
                  "Error: Manifest entry 'c.txt' has a 'hash' member that is not a text (null)"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Trust violations ------------------------------------------------------

struct UnsafeCase {
  const char* name;
  std::string path;
  std::string message;
};

class UnsafeFifthMember : public UpdateRun, public ::testing::WithParamInterface<UnsafeCase> {};

TEST_P(UnsafeFifthMember, is_refused_after_five_checks_with_nothing_written) {
  const test::TempDir outside;
#ifdef _WIN32
  // Wine makes no links: the row through a link is judged by host_link_test,
  // and the other rows meet a plain folder of that name.
  if (GetParam().path.starts_with("link/")) GTEST_SKIP() << "Wine makes no links";
  std::filesystem::create_directory(install_.path() / "link");
#else
  std::filesystem::create_directory_symlink(outside.path(), install_.path() / "link");
#endif

  ordered_json manifest = ordered_json::object();
  for (const char* path : {"1.txt", "2.txt", "sub/3.txt", "4.txt"}) {
    manifest[path] = {{"hash", get_md5_bytes(path)}};
    server_.serve(in_folder(path), path);
  }
  manifest[GetParam().path] = {{"hash", get_md5_bytes("x")}};
  publish_manifest(manifest.dump());

  RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Security);
  const std::string& message = GetParam().message;
  EXPECT_EQ(window.statuses(),
            (std::vector<std::string>{connecting, "Checking: 1.txt", "Checking: 2.txt", "Checking: sub/3.txt",
                                      "Checking: 4.txt", "Checking: " + GetParam().path,
                                      "Security error: " + message}));
  EXPECT_EQ(
      std::vector<std::string>(window.events.end() - 4, window.events.end()),
      (std::vector<std::string>{"status: Security error: " + message, "dialog: Update blocked | " + message,
                                "control: EnableUpdate", "control: EnableSelector"}));
  EXPECT_EQ(requested(), (std::vector<std::string>{"manifest.json", "manifest.json.sig"}));
  EXPECT_EQ(installed(), std::vector<std::string>{"link"});
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnsafeFifthMember,
    ::testing::Values(UnsafeCase{"traversal", "../5.txt", "Path traversal attempt in manifest: '../5.txt'"},
                      UnsafeCase{"absolute", "/tmp/5.txt", "Absolute path in manifest: '/tmp/5.txt'"},
                      UnsafeCase{"backslash", "sub\\5.txt", "Unsafe path in manifest: 'sub\\\\5.txt'"},
                      UnsafeCase{"through_a_link", "link/5.txt", "Path escapes game folder: 'link/5.txt'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateRun, a_manifest_with_a_wrong_signature_is_refused_before_any_check) {
  const std::string text = ordered_json{{"a.txt", {{"hash", get_md5_bytes("a")}}}}.dump();
  server_.serve(in_folder("manifest.json"), text);
  server_.serve(in_folder("manifest.json.sig"), keys_.sign_hex(text + " "));

  RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Security);
  const std::string message =
      "manifest.json: signature verification failed - refusing to use it. The server may be compromised, or "
      "the "
      "signing keys are out of sync.";
  EXPECT_EQ(window.events,
            (std::vector<std::string>{"status: " + connecting, "status: Security error: " + message,
                                      "dialog: Update blocked | " + message, "control: EnableUpdate",
                                      "control: EnableSelector"}));
  EXPECT_EQ(installed(), std::vector<std::string>{});
}

// --- The self-update stage of a packaged build ---------------------------

class PackagedRun : public UpdateRun {
 protected:
  Config packaged_config() const {
    Config c = test_config();
    c.RUN_MODE = RunMode::Packaged;
    c.ENABLE_SELF_UPDATE = true;
    c.UPDATER_VERSION = 1;
    return c;
  }

  void publish_updater_manifest(const std::string& text, const std::string& signed_text) {
    server_.serve(in_folder("updater_manifest.json"), text);
    server_.serve(in_folder("updater_manifest.json.sig"), keys_.sign_hex(signed_text));
  }

  // The stage for an executable in its own folder, with a launcher that
  // records its call and starts nothing.
  SelfUpdateStage stage() {
    return [this](HttpClient& http, WindowPort& window, const std::string& client_url) {
      return _check_self_update(http, window, client_url, executable_.string(),
                                [this](const std::string& exe, const std::string& new_build) {
                                  launches_.push_back(exe + " <- " + new_build);
                                  return true;
                                });
    };
  }

  test::TempDir program_dir_;
  std::filesystem::path executable_ = program_dir_.write("updater", "old build");
  std::vector<std::string> launches_;
};

TEST_F(PackagedRun, a_launched_build_ends_the_run_in_a_restart_with_every_control_still_locked) {
  const test::ConfigScope packaged(packaged_config());
  const std::string build = "new build";
  const std::string text = ordered_json{{"version", 2}, {"hash", get_md5_bytes(build)}}.dump();
  publish_updater_manifest(text, text);
  server_.serve(in_folder("updater.exe"), build);
  publish({{"a.txt", "a"}});

  RecordingWindow window(client);
  EXPECT_EQ(update_process(http_, window, stage()), RunOutcome::Restart);
  EXPECT_EQ(window.events, (std::vector<std::string>{
                               "status: " + connecting, "status: Checking for launcher updates...",
                               "status: Downloading launcher update v2...",
                               "status: Launcher update found - restarting...", "close after: 300 ms"}));
  const std::string exe = executable_.string();
  EXPECT_EQ(launches_, std::vector<std::string>{exe + " <- " + exe + ".new"});
  EXPECT_EQ(requested(),
            (std::vector<std::string>{"updater_manifest.json", "updater_manifest.json.sig", "updater.exe"}));
  EXPECT_EQ(installed(), std::vector<std::string>{});
}

TEST_F(PackagedRun, after_a_helper_that_never_moved_the_build_the_next_run_updates_the_game) {
  const test::ConfigScope packaged(packaged_config());
  const std::string build = "new build";
  const std::string text = ordered_json{{"version", 2}, {"hash", get_md5_bytes(build)}}.dump();
  publish_updater_manifest(text, text);
  server_.serve(in_folder("updater.exe"), build);
  publish({{"a.txt", "a"}});
  // The real helper's script, which then never runs.
  const auto never_moves = [this](HttpClient& http, WindowPort& window, const std::string& client_url) {
    return _check_self_update(http, window, client_url, executable_.string(),
                              [](const std::string& exe, const std::string& new_build) {
                                platform::write_ascii_file(platform::helper_script_path(exe),
                                                           platform::helper_script_text(exe, new_build, 1));
                                return true;
                              });
  };
  RecordingWindow first(client);
  EXPECT_EQ(update_process(http_, first, never_moves), RunOutcome::Restart);

  RecordingWindow next(client);
  EXPECT_EQ(update_process(http_, next, never_moves), RunOutcome::Success);
  EXPECT_EQ(next.statuses(),
            (std::vector<std::string>{connecting, "Checking for launcher updates...",
                                      "Launcher update v2 did not finish - continuing with this version...",
                                      "Checking: a.txt", "Downloading (1/1): a.txt", up_to_date}));
  EXPECT_EQ(installed(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(program_dir_.read("updater"), "old build");
  EXPECT_FALSE(std::filesystem::exists(program_dir_.file("updater.new")));
  EXPECT_FALSE(std::filesystem::exists(program_dir_.file("updater.update_helper.bat")));
}

struct StageCase {
  const char* name;
  std::string updater_manifest;
  enum class Published { Signed, WronglySigned, WithoutSignatureFile, Absent } published;
  RunOutcome outcome;
  std::vector<std::string> statuses_after_the_stage;
};

class SelfUpdateStageOutcome : public PackagedRun, public ::testing::WithParamInterface<StageCase> {};

TEST_P(SelfUpdateStageOutcome, decides_whether_the_game_files_are_examined) {
  const test::ConfigScope packaged(packaged_config());
  const StageCase& row = GetParam();
  switch (row.published) {
    case StageCase::Published::Signed:
      publish_updater_manifest(row.updater_manifest, row.updater_manifest);
      break;
    case StageCase::Published::WronglySigned:
      publish_updater_manifest(row.updater_manifest, "something else");
      break;
    case StageCase::Published::WithoutSignatureFile:
      server_.serve(in_folder("updater_manifest.json"), row.updater_manifest);
      break;
    case StageCase::Published::Absent:
      break;
  }
  publish_manifest("{}");

  RecordingWindow window(client);
  EXPECT_EQ(update_process(http_, window, stage()), row.outcome);
  EXPECT_EQ(window.statuses(),
            concat({connecting, "Checking for launcher updates..."}, row.statuses_after_the_stage));
  EXPECT_EQ(launches_, std::vector<std::string>{});
  EXPECT_EQ(window.events.back(), "control: EnableSelector");
}

const std::string refused_updater_manifest =
    "updater_manifest.json: signature verification failed - refusing to use it. The server may be "
    "compromised, or "
    "the signing keys are out of sync.";

INSTANTIATE_TEST_SUITE_P(
    Stage, SelfUpdateStageOutcome,
    ::testing::Values(StageCase{"no_newer_build",
                                R"({"version": 1, "hash": "00"})",
                                StageCase::Published::Signed,
                                RunOutcome::Success,
                                {up_to_date}},
                      StageCase{"refused_updater_manifest",
                                R"({"version": 9, "hash": "00"})",
                                StageCase::Published::WronglySigned,
                                RunOutcome::Security,
                                {"Security error: " + refused_updater_manifest}},
                      StageCase{"updater_manifest_not_an_object",
                                "[2]",
                                StageCase::Published::Signed,
                                RunOutcome::Failed,
                                {"Error: updater_manifest.json is not a JSON object but an array"}},
                      StageCase{"updater_manifest_without_its_signature_file",
                                R"({"version": 9, "hash": "00"})",
                                StageCase::Published::WithoutSignatureFile,
                                RunOutcome::Security,
                                {"Security error: " + refused_updater_manifest}},
                      StageCase{"no_updater_manifest_on_the_server",
                                "",
                                StageCase::Published::Absent,
                                RunOutcome::Success,
                                {up_to_date}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The run's edge: whatever a stage throws becomes an outcome -----------

struct ThrownCase {
  const char* name;
  std::function<void()> raise;
  RunOutcome outcome;
  std::vector<std::string> tail;
};

class RunEdge : public UpdateRun, public ::testing::WithParamInterface<ThrownCase> {};

TEST_P(RunEdge, turns_a_thrown_failure_into_its_outcome) {
  RecordingWindow window(client);
  const RunOutcome outcome = update_process(http_, window, [](HttpClient&, WindowPort&, const std::string&) {
    GetParam().raise();
    return SelfUpdateReport::NotLaunched;
  });
  EXPECT_EQ(outcome, GetParam().outcome);
  EXPECT_EQ(window.events, concat({"status: " + connecting}, GetParam().tail));
}

INSTANTIATE_TEST_SUITE_P(
    Thrown, RunEdge,
    ::testing::Values(
        ThrownCase{"security_error",
                   [] { throw ManifestSecurityError("refused"); },
                   RunOutcome::Security,
                   {"status: Security error: refused", "dialog: Update blocked | refused",
                    "control: EnableUpdate", "control: EnableSelector"}},
        ThrownCase{
            "system_error",
            [] { throw std::system_error(std::make_error_code(std::errc::permission_denied), "/game/x"); },
            RunOutcome::Failed,
            {"status: Error: /game/x: " + std::make_error_code(std::errc::permission_denied).message(),
             "control: EnableUpdate", "control: EnableSelector"}},
        ThrownCase{"something_else",
                   [] { throw 42; },
                   RunOutcome::Failed,
                   {"status: Error: An unexpected failure ended the update", "control: EnableUpdate",
                    "control: EnableSelector"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A hostile or broken server ---------------------------------------------

struct HostileCase {
  const char* name;
  // Publishes the client folder on the fixture's server, with a bare server
  // beside it where an answer needs one.
  std::function<void(test::TestServer&, const test::TestKeyPair&, std::unique_ptr<test::RawServer>&)> publish;
  RunOutcome outcome;
  // The whole text, or its beginning when `prefix`; "{folder}" stands for
  // the client folder's URL on the fixture's server.
  std::string last_status;
  bool prefix;
  std::vector<std::string> installed;
  // Wine cuts a header line of a megabyte short instead of refusing the
  // response, so the run follows what is left of the address and fails
  // there: the outcome and what was written hold, the wording does not.
  bool wording_differs_under_wine = false;
};

class HostileServer : public UpdateRun, public ::testing::WithParamInterface<HostileCase> {
 protected:
  // A small limit keeps an endless body from costing half a gigabyte.
  Config limited_config() const {
    Config c = test_config();
    c.MAX_DECOMPRESSED_SIZE = 1 << 20;
    return c;
  }

  test::ConfigScope limited_{limited_config()};
  std::unique_ptr<test::RawServer> raw_;
};

TEST_P(HostileServer, ends_in_its_outcome_with_nothing_written_but_what_was_verified) {
  const HostileCase& row = GetParam();
  row.publish(server_, keys_, raw_);

  RecordingWindow window(client);
  EXPECT_EQ(run(window), row.outcome);
  const auto statuses = window.statuses();
  ASSERT_FALSE(statuses.empty());
  std::string last_status = row.last_status;
  if (const auto at = last_status.find("{folder}"); at != std::string::npos) {
    last_status.replace(at, 8, server_.url() + access_key + "/");
  }
  if (row.wording_differs_under_wine && test::running_under_wine()) {
    EXPECT_TRUE(statuses.back().starts_with("Error: ")) << statuses.back().substr(0, 300);
  } else if (row.prefix) {
    EXPECT_TRUE(statuses.back().starts_with(last_status)) << statuses.back().substr(0, 300);
  } else {
    EXPECT_EQ(statuses.back(), last_status);
  }
  EXPECT_EQ(window.events.back(), "control: EnableSelector");
  EXPECT_EQ(installed(), row.installed);
}

// A signed manifest with exactly these bytes, on `server`.
void sign_and_serve(test::TestServer& server, const test::TestKeyPair& keys, const std::string& text) {
  server.serve("/" + access_key + "/manifest.json", text);
  server.serve("/" + access_key + "/manifest.json.sig", keys.sign_hex(text));
}

std::string folder_path(const std::string& rel) { return "/" + access_key + "/" + rel; }

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileServer,
    ::testing::Values(
        HostileCase{"manifest_redirected_to_itself",
                    [](auto& server, auto&, auto&) {
                      server.redirect(folder_path("manifest.json"), "manifest.json");
                    },
                    RunOutcome::Failed,
                    "Error: HTTP Error 302: Found (from {folder}manifest.json)",
                    false,
                    {}},
        HostileCase{"manifest_redirected_to_a_local_file",
                    [](auto& server, auto&, auto&) {
                      server.redirect(folder_path("manifest.json"), "file:///etc/passwd");
                    },
                    RunOutcome::Failed,
                    "Error: HTTP Error 302: Found (from {folder}manifest.json)",
                    false,
                    {}},
        HostileCase{"manifest_redirected_to_a_megabyte_of_address",
                    [](auto& server, auto&, auto&) {
                      server.redirect(folder_path("manifest.json"), "/" + std::string(1 << 20, 'r'));
                    },
                    RunOutcome::Failed,
                    "Error: Request to http://127.0.0.1:",
                    true,
                    {},
                    true},
        HostileCase{"manifest_with_megabytes_of_headers",
                    [](auto& server, auto&, auto&) {
                      server.handle(
                          folder_path("manifest.json"), [](const test::HttpRequest&, test::HttpResponse& r) {
                            for (int i = 0; i < 64; ++i)
                              r.set_header("X-Filler-" + std::to_string(i), std::string(40000, 'f'));
                            r.set_content("{}", "application/json");
                          });
                    },
                    RunOutcome::Failed,
                    "Error: Request to http://127.0.0.1:",
                    true,
                    {}},
        HostileCase{"file_name_of_a_hundred_kilobytes",
                    [](auto& server, auto& keys, auto&) {
                      sign_and_serve(
                          server, keys,
                          ordered_json{{std::string(100000, 'n'), {{"hash", get_md5_bytes("x")}}}}.dump());
                    },
                    RunOutcome::Failed,
                    "Error: HTTP Error 414: URI Too Long (from {folder}nnnnnnnnnn",
                    true,
                    {}},
        HostileCase{"file_ten_thousand_folders_deep",
                    [](auto& server, auto& keys, auto&) {
                      std::string path;
                      for (int i = 0; i < 10000; ++i) path += "d/";
                      sign_and_serve(server, keys,
                                     ordered_json{{path + "f.txt", {{"hash", get_md5_bytes("x")}}}}.dump());
                    },
                    RunOutcome::Failed,
                    "Error: Cannot create the folder ",
                    true,
                    {}},
        HostileCase{
            "file_redirected_to_another_scheme",
            [](auto& server, auto& keys, auto&) {
              sign_and_serve(server, keys, ordered_json{{"a.txt", {{"hash", get_md5_bytes("a")}}}}.dump());
              server.redirect(folder_path("a.txt"), "ftp://127.0.0.1/a.txt");
            },
            RunOutcome::Failed,
            "Error: HTTP Error 302: Found (from {folder}a.txt)",
            false,
            {}},
        HostileCase{"compressed_copy_redirected_to_a_local_file",
                    [](auto& server, auto& keys, auto&) {
                      sign_and_serve(server, keys,
                                     ordered_json{{"a.txt",
                                                   {{"hash", get_md5_bytes("a")},
                                                    {"compressed", true},
                                                    {"compressed_hash", get_md5_bytes("")}}}}
                                         .dump());
                      server.redirect(folder_path("a.txt.gz"), "file:///dev/null");
                      server.serve(folder_path("a.txt"), "a");
                    },
                    RunOutcome::Success,
                    up_to_date,
                    false,
                    {"a.txt"}},
        HostileCase{"signature_file_one_byte_over_its_bound",
                    [](auto& server, auto& keys, auto&) {
                      sign_and_serve(server, keys, "{}");
                      server.serve(folder_path("manifest.json.sig"), std::string(64 * 1024 + 1, '0'));
                    },
                    RunOutcome::Failed,
                    "Error: manifest.json.sig is larger than 65536 bytes",
                    false,
                    {}},
        HostileCase{"endless_signature_file",
                    [](auto& server, auto& keys, auto& raw) {
                      sign_and_serve(server, keys, "{}");
                      raw = std::make_unique<test::RawServer>(test::RawScript{
                          .response = "HTTP/1.1 200 OK\r\n\r\n", .then = test::RawScript::Then::Endless});
                      server.redirect(folder_path("manifest.json.sig"), raw->url() + "sig");
                    },
                    RunOutcome::Failed,
                    "Error: manifest.json.sig is larger than 65536 bytes",
                    false,
                    {}},
        HostileCase{
            "endless_compressed_copy_then_the_plain_file",
            [](auto& server, auto& keys, auto& raw) {
              sign_and_serve(
                  server, keys,
                  ordered_json{{"a.txt", {{"hash", get_md5_bytes("a")}, {"compressed", true}}}}.dump());
              raw = std::make_unique<test::RawServer>(test::RawScript{
                  .response = "HTTP/1.1 200 OK\r\n\r\n", .then = test::RawScript::Then::Endless});
              server.redirect(folder_path("a.txt.gz"), raw->url() + "a.txt.gz");
              server.serve(folder_path("a.txt"), "a");
            },
            RunOutcome::Success,
            up_to_date,
            false,
            {"a.txt"}},
        HostileCase{"ten_thousand_members_refused_at_the_last",
                    [](auto& server, auto& keys, auto&) {
                      // Written as text: the library's ordered object would
                      // search its members at every insertion.
                      const std::string entry = R"(":{"hash":")" + get_md5_bytes("x") + R"("},)";
                      std::string manifest = "{";
                      for (int i = 0; i < 9999; ++i) manifest += "\"f" + std::to_string(i) + entry;
                      manifest += R"("../escape.txt)" + entry;
                      manifest.back() = '}';
                      sign_and_serve(server, keys, manifest);
                    },
                    RunOutcome::Security,
                    "Security error: Path traversal attempt in manifest: '../escape.txt'",
                    false,
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A name that the access-key table lacks --------------------------------

TEST_F(UpdateRun, a_client_without_an_access_key_fails_without_connecting_and_hands_the_controls_back) {
  RecordingWindow window("Nowhere.Main");
  EXPECT_EQ(run(window), RunOutcome::Failed);
  EXPECT_EQ(window.events,
            (std::vector<std::string>{
                "status: Error: No access key is configured for the client version 'Nowhere.Main'",
                "control: EnableUpdate", "control: EnableSelector"}));
  EXPECT_EQ(requested(), std::vector<std::string>{});
}

TEST_F(UpdateRun, each_client_version_is_fetched_from_its_own_folder) {
  const std::string other = std::string(64, 'b');
  const std::string text = "{}";
  server_.serve("/" + other + "/manifest.json", text);
  server_.serve("/" + other + "/manifest.json.sig", keys_.sign_hex(text));

  RecordingWindow window("Borva.Main");
  EXPECT_EQ(run(window), RunOutcome::Success);
  EXPECT_EQ(window.statuses(),
            (std::vector<std::string>{"Connecting to server (Borva.Main)...",
                                      "Client 'Borva.Main' is up to date! Ready to play."}));
  EXPECT_EQ(requested(),
            (std::vector<std::string>{"/" + other + "/manifest.json", "/" + other + "/manifest.json.sig"}));
}

}  // namespace
}  // namespace updater
