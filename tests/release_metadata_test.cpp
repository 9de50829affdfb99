// The release metadata as the packaged updater judges it: runs against a
// server on 127.0.0.1 that turns signed documents of other releases and
// other clients against an installation in a real folder, the record of
// installed releases beside the settings file, and the change of signing
// key from one build to the next.
#include "engine/release_metadata.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/failure.hpp"
#include "engine/digest.hpp"
#include "engine/http.hpp"
#include "engine/release_record.hpp"
#include "engine/sha256.hpp"
#include "engine/update_run.hpp"
#include "tests/installation_fixture.hpp"
#include "tests/recording_window.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/throws.hpp"

namespace updater {
namespace {

using test::Files;
using test::RecordingWindow;

const std::string& access_key = test::fixture_access_key;
const std::string other_key = "426f7276612e4d61696e000000000000000000000000000000000000000000b2";
const std::string& client = test::fixture_client;
const std::string& up_to_date = test::fixture_up_to_date;
const std::string& connecting = test::fixture_connecting;
const std::string metadata_file(release_metadata_filename);

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One release as the publisher makes it: the files, its game manifest and
// the metadata that names it.
struct Release {
  std::string manifest;
  Files files;
  ReleaseMetadata metadata;
};

// The installation with a second client, the check of release metadata on,
// and the keys of a build that may also name the next key.
class ReleaseRun : public test::Installation {
 public:
  // The table rows of the refusals below reach the server and the key.
  using Installation::in_folder;
  using Installation::keys_;
  using Installation::server_;

  Config test_config(const std::string& public_key, const std::string& next_key) const {
    Config c = Installation::test_config();
    c.CLIENT_KEYS = {{client, access_key}, {"Borva.Main", other_key}};
    c.SIGNING_PUBLIC_KEY = public_key;
    c.SIGNING_NEXT_PUBLIC_KEY = next_key;
    c.CHECK_RELEASE_METADATA = true;
    return c;
  }

  static Release make_release(std::uint64_t number, const Files& files, const std::string& key = access_key) {
    Release r;
    ordered_json manifest = ordered_json::object();
    for (const auto& [path, content] : files) manifest[path] = {{"hash", get_md5_bytes(content)}};
    r.manifest = manifest.dump();
    r.files = files;
    r.metadata = {key, number, sha256_hex(r.manifest), std::nullopt};
    return r;
  }

  static std::string signed_metadata(const test::TestKeyPair& keys, const ReleaseMetadata& m) {
    const std::string document = release_metadata_document(m);
    return release_metadata_file(keys.sign_hex(release_metadata_message(document)), document);
  }

  // Everything of `r` in the folder of `key`, signed with `keys`.
  void serve(const Release& r, const test::TestKeyPair& keys, const std::string& key = access_key) {
    server_.serve(in_folder(key, "manifest.json"), r.manifest);
    server_.serve(in_folder(key, "manifest.json.sig"), keys.sign_hex(r.manifest) + "\n");
    server_.serve(in_folder(key, metadata_file), signed_metadata(keys, r.metadata));
    for (const auto& [path, content] : r.files) server_.serve(in_folder(key, path), content);
  }
  void serve(const Release& r) { serve(r, keys_); }

  std::optional<std::uint64_t> recorded() const {
    return recorded_release(release_record_path(), access_key);
  }

  // Installs `r` through a run and expects it to succeed.
  void install(const Release& r) {
    serve(r);
    RecordingWindow window(client);
    ASSERT_EQ(run(window), RunOutcome::Success) << window.statuses().back();
  }

  test::ConfigScope release_scope_{test_config(keys_.public_hex(), "")};
};

const Files release_one = {{"readme.txt", "release one"}, {"data/map.bin", "map one"}};
const Files release_two = {{"readme.txt", "release two"}, {"data/map.bin", "map two"}};

// --- Releases that the updater takes -------------------------------------

TEST_F(ReleaseRun, a_first_installation_takes_any_signed_release_and_records_its_number) {
  const Release r = make_release(7, release_one);
  serve(r);
  ASSERT_EQ(recorded(), std::nullopt);

  RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Success) << window.statuses().back();
  EXPECT_EQ(install_.read("readme.txt"), "release one");
  EXPECT_EQ(recorded(), 7u);
  // One request more than a run on a config.json makes, and before any other.
  EXPECT_EQ(requested(), (std::vector<std::string>{metadata_file, "manifest.json", "manifest.json.sig",
                                                   "readme.txt", "data/map.bin"}));
  EXPECT_EQ(install_.read(std::string(release_record_filename)), access_key + " 7\n");
}

TEST_F(ReleaseRun, a_newer_release_and_a_rollback_published_under_a_new_number_are_both_installed) {
  install(make_release(1, release_one));
  install(make_release(2, release_two));
  EXPECT_EQ(install_.read("readme.txt"), "release two");
  EXPECT_EQ(recorded(), 2u);

  // The publisher's rollback: release one's content, signed anew as release 3.
  install(make_release(3, release_one));
  EXPECT_EQ(install_.read("readme.txt"), "release one");
  EXPECT_EQ(install_.read("data/map.bin"), "map one");
  EXPECT_EQ(recorded(), 3u);
}

TEST_F(ReleaseRun, the_same_release_again_is_up_to_date_and_the_record_keeps_other_clients) {
  record_release(release_record_path(), other_key, 12);
  install(make_release(4, release_one));
  install(make_release(4, release_one));
  EXPECT_EQ(recorded(), 4u);
  EXPECT_EQ(recorded_release(release_record_path(), other_key), 12u);
}

TEST_F(ReleaseRun, an_expiry_is_judged_with_a_day_of_allowance_for_a_wrong_clock) {
  struct Row {
    const char* name;
    std::int64_t expires_from_now;
    bool taken;
  } rows[] = {
      {"in a week", 7 * 86400, true},      {"an hour ago", -3600, true},
      {"23 hours ago", -23 * 3600, true},  {"25 hours ago", -25 * 3600, false},
      {"a year ago", -365 * 86400, false},
  };
  for (const Row& row : rows) {
    Release r = make_release(1, release_one);
    r.metadata.expires = now_seconds() + row.expires_from_now;
    serve(r);
    RecordingWindow window(client);
    const RunOutcome outcome = run(window);
    EXPECT_EQ(outcome, row.taken ? RunOutcome::Success : RunOutcome::Security) << row.name;
    if (!row.taken) {
      EXPECT_EQ(window.statuses().back(), "Security error: " + metadata_file + ": release 1 expired at " +
                                              format_utc_time(*r.metadata.expires) +
                                              " - refusing it. The server publishes no current release, or "
                                              "this computer's clock is wrong by more than a day.")
          << row.name;
    }
  }
}

// --- Releases that the updater refuses -----------------------------------

// Each row serves a hostile site to an installation of release 2 and
// expects the security outcome with its message, the installation as it was
// and nothing requested beyond what the refusal needed.
struct Refusal {
  const char* name;
  void (*serve)(ReleaseRun&);
  std::string message;
  std::vector<std::string> requested;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

const test::TestKeyPair& other_keys() {
  static const test::TestKeyPair keys;
  return keys;
}

std::string two_releases(int release) {
  return " - refusing them. The documents come from two releases (release " + std::to_string(release) +
         " and another): a cache between this computer and the server may still hold an old copy, or a "
         "release is under way. Try again later.";
}

const std::string bad_signature =
    ": signature verification failed - refusing to use it. The server may be compromised, or the signing "
    "keys "
    "are out of sync.";

class RefusedRelease : public ReleaseRun, public ::testing::WithParamInterface<Refusal> {};

const Refusal refusals[] = {
    {"older_release",
     [](ReleaseRun& t) { t.serve(ReleaseRun::make_release(1, release_one)); },
     metadata_file +
         " names release 1, older than release 2 that this installation has installed - refusing to go back.",
     {metadata_file}},
    {"another_clients_release",
     [](ReleaseRun& t) {
       auto& r = t;
       r.serve(ReleaseRun::make_release(9, {{"readme.txt", "another client"}}, other_key), r.keys_,
               access_key);
     },
     metadata_file + " is made for another client (" + other_key + "), not for this one (" + access_key +
         ") - refusing release 9.",
     {metadata_file}},
    {"manifest_of_release_1_beside_metadata_of_release_2",
     [](ReleaseRun& t) {
       auto& r = t;
       const Release one = ReleaseRun::make_release(1, release_one);
       r.serve(ReleaseRun::make_release(2, release_two));
       r.server_.serve(ReleaseRun::in_folder(access_key, "manifest.json"), one.manifest);
       r.server_.serve(ReleaseRun::in_folder(access_key, "manifest.json.sig"),
                       r.keys_.sign_hex(one.manifest) + "\n");
     },
     "manifest.json is not the game manifest that " + metadata_file + " names for release 2" +
         two_releases(2),
     {metadata_file, "manifest.json", "manifest.json.sig"}},
    {"signature_file_of_release_1_beside_manifest_of_release_2",
     [](ReleaseRun& t) {
       auto& r = t;
       const Release one = ReleaseRun::make_release(1, release_one);
       r.serve(ReleaseRun::make_release(2, release_two));
       r.server_.serve(ReleaseRun::in_folder(access_key, "manifest.json.sig"),
                       r.keys_.sign_hex(one.manifest) + "\n");
     },
     "manifest.json.sig is not the signature of manifest.json of release 2" + two_releases(2),
     {metadata_file, "manifest.json", "manifest.json.sig"}},
    {"updater_manifest_with_its_signature_served_as_the_game_manifest",
     [](ReleaseRun& t) {
       auto& r = t;
       const std::string updater_manifest = R"({"version": 9, "hash": "00"})";
       r.serve(ReleaseRun::make_release(3, release_two));
       r.server_.serve(ReleaseRun::in_folder(access_key, "manifest.json"), updater_manifest);
       r.server_.serve(ReleaseRun::in_folder(access_key, "manifest.json.sig"),
                       r.keys_.sign_hex(updater_manifest) + "\n");
     },
     "manifest.json is not the game manifest that " + metadata_file + " names for release 3" +
         two_releases(3),
     {metadata_file, "manifest.json", "manifest.json.sig"}},
    {"expired_release",
     [](ReleaseRun& t) {
       Release r = ReleaseRun::make_release(3, release_one);
       r.metadata.expires = 1700000000;
       t.serve(r);
     },
     metadata_file + ": release 3 expired at 2023-11-14T22:13:20Z - refusing it. The server publishes no "
                     "current release, or this computer's clock is wrong by more than a day.",
     {metadata_file}},
    {"site_without_metadata",
     [](ReleaseRun& t) {
       auto& r = t;
       const Release one = ReleaseRun::make_release(1, release_one);
       r.server_.serve(ReleaseRun::in_folder(access_key, "manifest.json"), one.manifest);
       r.server_.serve(ReleaseRun::in_folder(access_key, "manifest.json.sig"),
                       r.keys_.sign_hex(one.manifest) + "\n");
       for (const auto& [path, content] : one.files)
         r.server_.serve(ReleaseRun::in_folder(access_key, path), content);
     },
     "The server publishes no " + metadata_file +
         " for this client (404 Not Found), but this installation has installed release 2 with one - "
         "refusing a release "
         "without it.",
     {metadata_file}},
    {"metadata_signed_by_another_key",
     [](ReleaseRun& t) { t.serve(ReleaseRun::make_release(3, release_one), other_keys()); },
     metadata_file + bad_signature,
     {metadata_file}},
    {"metadata_signed_as_a_plain_document",
     [](ReleaseRun& t) {
       auto& r = t;
       const Release three = ReleaseRun::make_release(3, release_one);
       r.serve(three);
       const std::string document = release_metadata_document(three.metadata);
       r.server_.serve(ReleaseRun::in_folder(access_key, metadata_file),
                       release_metadata_file(r.keys_.sign_hex(document), document));
     },
     metadata_file + bad_signature,
     {metadata_file}},
};

TEST_P(RefusedRelease, is_refused_with_its_message_and_nothing_written) {
  const Refusal& row = GetParam();
  install_.write("readme.txt", "release two");
  install_.write("data/map.bin", "map two");
  record_release(release_record_path(), access_key, 2);
  row.serve(*this);

  RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Security);
  EXPECT_EQ(window.statuses().back(), "Security error: " + row.message);
  EXPECT_NE(std::find(window.events.begin(), window.events.end(), "dialog: Update blocked | " + row.message),
            window.events.end());
  EXPECT_EQ(install_.read("readme.txt"), "release two");
  EXPECT_EQ(install_.read("data/map.bin"), "map two");
  EXPECT_EQ(recorded(), 2u);
  EXPECT_EQ(requested(), row.requested);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedRelease, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return std::string(info.param.name);
                         });

// --- A change of signing key ----------------------------------------------

// The three steps with an old build (the old key alone), a build that holds
// both keys and a last build with the new key alone, each on the same
// installation: the build with both keys takes releases of either key; the
// old build refuses the first release of the new key, and so would a
// player who skipped the middle build and kept the old one.
TEST_F(ReleaseRun, a_key_change_reaches_players_of_the_build_with_both_keys) {
  const test::TestKeyPair& old_key = keys_;
  const test::TestKeyPair new_key;
  const std::string refused_manifest = "Security error: " + metadata_file +
                                       ": signature verification failed - refusing to use it. The server may "
                                       "be compromised, or the signing keys are out of sync.";

  // Step 1: a release of the old key, taken by the old build and by the build with both keys.
  serve(make_release(1, release_one), old_key);
  {
    RecordingWindow window(client);
    EXPECT_EQ(run(window), RunOutcome::Success);
  }
  {
    const test::ConfigScope both(test_config(old_key.public_hex(), new_key.public_hex()));
    RecordingWindow window(client);
    EXPECT_EQ(run(window), RunOutcome::Success);
  }

  // Step 2: a release of the new key, every document signed with it.
  serve(make_release(2, release_two), new_key);
  {
    RecordingWindow window(client);
    EXPECT_EQ(run(window), RunOutcome::Security) << "the old build";
    EXPECT_EQ(window.statuses().back(), refused_manifest);
    EXPECT_EQ(install_.read("readme.txt"), "release one");
  }
  {
    const test::ConfigScope both(test_config(old_key.public_hex(), new_key.public_hex()));
    RecordingWindow window(client);
    EXPECT_EQ(run(window), RunOutcome::Success) << window.statuses().back();
    EXPECT_EQ(install_.read("readme.txt"), "release two");
  }

  // Step 3: the build with the new key alone takes it, and refuses the old key's documents.
  const test::ConfigScope last(test_config(new_key.public_hex(), ""));
  {
    RecordingWindow window(client);
    EXPECT_EQ(run(window), RunOutcome::Success) << window.statuses().back();
  }
  serve(make_release(3, release_one), old_key);
  {
    RecordingWindow window(client);
    EXPECT_EQ(run(window), RunOutcome::Security);
    EXPECT_EQ(window.statuses().back(), refused_manifest);
  }
  EXPECT_EQ(recorded(), 2u);
}

// --- A run on a config.json ----------------------------------------------

TEST_F(ReleaseRun, a_run_without_the_check_requests_what_it_always_did_and_keeps_no_record) {
  Config plain = test_config(keys_.public_hex(), "");
  plain.CHECK_RELEASE_METADATA = false;
  const test::ConfigScope scope(plain);
  record_release(release_record_path(), access_key, 50);
  serve(make_release(1, release_one));

  RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Success);
  EXPECT_EQ(requested(),
            (std::vector<std::string>{"manifest.json", "manifest.json.sig", "readme.txt", "data/map.bin"}));
  EXPECT_EQ(recorded(), 50u);
}

// --- The metadata document and the record ---------------------------------

TEST(ReleaseMetadataDocument, reads_back_what_it_writes_and_names_what_is_wrong) {
  const std::string sha(64, 'a');
  const ReleaseMetadata m{access_key, 3, sha, 1800000000};
  EXPECT_EQ(release_metadata_document(m), R"({"access_key":")" + access_key +
                                              R"(","release":3,"manifest_sha256":")" + sha +
                                              R"(","expires":"2027-01-15T08:00:00Z"})" + "\n");
  EXPECT_EQ(parse_release_metadata(release_metadata_document(m)), m);

  const std::string key = R"("access_key":")" + access_key + R"(")";
  const std::string digest = R"("manifest_sha256":")" + sha + R"(")";
  struct Row {
    std::string document;
    std::string message;
  } rows[] = {
      {"[]", metadata_file + " is not a JSON object but an array"},
      {"{" + digest + R"(,"release":1})", metadata_file + " has no access_key"},
      {"{" + key + "," + digest + "}", metadata_file + " has no release"},
      {"{" + key + "," + digest + R"(,"release":0})",
       metadata_file + ": release is not a whole number of at least 1"},
      {"{" + key + "," + digest + R"(,"release":-4})",
       metadata_file + ": release is not a whole number of at least 1"},
      {"{" + key + "," + digest + R"(,"release":2.5})",
       metadata_file + ": release is not a whole number of at least 1"},
      {"{" + key + "," + digest + R"(,"release":"2"})",
       metadata_file + ": release is not a whole number of at least 1"},
      {"{" + key + "," + digest + R"(,"release":18446744073709551616})",
       metadata_file + ": release is not a whole number of at least 1"},
      {"{" + key + R"(,"release":1,"manifest_sha256":")" + std::string(64, 'A') + R"("})",
       metadata_file + ": manifest_sha256 is not 64 lowercase hexadecimal digits"},
      {"{" + key + R"(,"release":1,"manifest_sha256":7})",
       metadata_file + ": manifest_sha256 is not a text but a number"},
      {"{" + key + "," + digest + R"(,"release":1,"expires":"2027-02-30T00:00:00Z"})",
       metadata_file + ": expires is not a time such as 2027-01-31T18:00:00Z"},
      {"{" + key + "," + digest + R"(,"release":1,"expires":"2027-01-31 18:00:00"})",
       metadata_file + ": expires is not a time such as 2027-01-31T18:00:00Z"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(test::thrown_message<Failure>([&] { parse_release_metadata(row.document); }), row.message)
        << row.document;
  }
  // Members that a later publisher adds are no reason to refuse a release.
  EXPECT_EQ(parse_release_metadata("{" + key + "," + digest + R"(,"release":1,"note":"x"})").release, 1u);
}

TEST(ReleaseRecord, keeps_one_line_per_client_and_refuses_a_damaged_record) {
  const test::TempDir dir;
  const std::string file = dir.file("record.txt").string();
  EXPECT_EQ(recorded_release(file, access_key), std::nullopt);
  record_release(file, access_key, 3);
  record_release(file, other_key, 8);
  record_release(file, access_key, 4);
  EXPECT_EQ(dir.read("record.txt"), other_key + " 8\n" + access_key + " 4\n");
  EXPECT_EQ(recorded_release(file, access_key), 4u);

  for (const std::string& damaged :
       std::vector<std::string>{access_key + " 4", access_key + " four\n", access_key + "\n", " 4\n"}) {
    dir.write("record.txt", damaged);
    EXPECT_EQ(test::thrown_message<Failure>([&] { recorded_release(file, access_key); }),
              "The record of installed releases " + file +
                  " is damaged; remove it, and the next update takes the server's release as it is")
        << damaged;
  }
}

}  // namespace
}  // namespace updater
