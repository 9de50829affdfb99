// The release metadata from the publisher to the player: updater-publish
// build, release and rollback on a real site served by nginx, and the update
// run of a packaged updater (the release check on) against it, with a real
// installation folder and its record. Also the guard that keeps a client
// folder on the key its players hold, and a change of key in three steps.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "engine/http.hpp"
#include "engine/release_metadata.hpp"
#include "engine/release_record.hpp"
#include "engine/update_run.hpp"
#include "tests/recording_window.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/files.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree.hpp"
#include "tests/support/windows_build.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

const std::string access_key = "5e1ea5e0c1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c";
const std::string client = "Demo.Main";
const std::string metadata_file(release_metadata_filename);

std::string quoted(const fs::path& path) { return "'" + path.native() + "'"; }

struct Ran {
  int status = -1;
  std::string out;  // standard output and standard error
  bool has(const std::string& line) const {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
  }
};

Ran run(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return ran;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) ran.out.append(buf, n);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

class SignedRelease : public ::testing::Test {
 protected:
  SignedRelease() {
    game_.write("readme.txt", "Welcome to release one.\n");
    game_.write("data/map.txt", "A map of plain lines.\n");
    old_public_ = keygen("key.pem");
    fs::create_directories(www_.path());
    nginx_ = std::make_unique<test::NginxServer>(www_.path());
  }

  static std::string publish() { return UPDATER_PUBLISH_EXE; }
  std::string key(const char* name = "key.pem") const { return quoted(work_.file(name)); }
  fs::path live() const { return www_.path() / access_key; }

  std::string keygen(const char* name) {
    const Ran made = run(publish() + " keygen --out " + key(name));
    if (made.status != 0) throw std::runtime_error("keygen failed: " + made.out);
    return made.out.substr(0, 64);
  }

  Ran build(const std::string& more = "") {
    return run(publish() + " build --key " + key() + " --from " + quoted(game_.path()) + " --to " +
               quoted(live()) + more);
  }
  Ran release(const std::string& more = "", const char* key_name = "key.pem") {
    return run(publish() + " release --key " + key(key_name) + " --from " + quoted(game_.path()) +
               " --site " + quoted(www_.path()) + " --client " + access_key + more);
  }
  Ran rollback(const std::string& more = "", const char* key_name = "key.pem") {
    return run(publish() + " rollback --key " + key(key_name) + " --site " + quoted(www_.path()) +
               " --client " + access_key + more);
  }

  // The configuration of a packaged updater that holds `public_key` (and
  // `next_key`), installed in `install_`.
  Config packaged(const std::string& public_key, const std::string& next_key = "") const {
    Config c = builtin_config();
    c.SERVER_ADDRESS = "127.0.0.1";
    c.SERVER_PORT = std::to_string(nginx_->port());
    c.USE_HTTPS = false;
    c.CLIENT_KEYS = {{client, access_key}};
    c.DEFAULT_CLIENT = client;
    c.SIGNING_PUBLIC_KEY = public_key;
    c.SIGNING_NEXT_PUBLIC_KEY = next_key;
    c.CHECK_RELEASE_METADATA = true;
    StartContext start;
    start.mode = RunMode::Development;
    start.program_dir = install_.path().string();
    start.working_dir = start.program_dir;
    derive_paths(c, start);
    return c;
  }

  // One run of that updater: its outcome and its last status.
  std::pair<RunOutcome, std::string> update(const std::string& public_key, const std::string& next_key = "") {
    const test::ConfigScope scope(packaged(public_key, next_key));
    HttpClient http;
    test::RecordingWindow window(client);
    const RunOutcome outcome = update_process(http, window);
    return {outcome, window.statuses().back()};
  }

  std::optional<std::uint64_t> recorded() const {
    return recorded_release((install_.path() / std::string(release_record_filename)).string(), access_key);
  }

  ReleaseMetadata live_metadata() const {
    const std::string file = test::read_file(live() / metadata_file);
    return parse_release_metadata(file.substr(file.find('\n') + 1));
  }

  test::TempDir work_;
  test::TempDir game_;
  test::TempDir www_;
  test::TempDir install_;
  std::unique_ptr<test::NginxServer> nginx_;
  std::string old_public_;
};

const std::string up_to_date = "Client 'Demo.Main' is up to date! Ready to play.";

TEST_F(SignedRelease, build_release_and_a_rollback_with_key_each_reach_a_player_who_installed_a_later_one) {
  ASSERT_EQ(build().status, 0);
  EXPECT_EQ(live_metadata().release, 1u);
  EXPECT_EQ(live_metadata().access_key, access_key);
  EXPECT_EQ(update(old_public_), std::make_pair(RunOutcome::Success, up_to_date));
  EXPECT_EQ(recorded(), 1u);

  game_.write("readme.txt", "Welcome to release two.\n");
  const Ran second = release();
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(live_metadata().release, 2u);
  EXPECT_EQ(update(old_public_), std::make_pair(RunOutcome::Success, up_to_date));
  EXPECT_EQ(install_.read("readme.txt"), "Welcome to release two.\n");

  // Back to the built folder's content, under a new number: the player who
  // installed release 2 takes it.
  const Ran back = rollback();
  ASSERT_EQ(back.status, 0) << back.out;
  EXPECT_TRUE(back.has("Its metadata names it release 3")) << back.out;
  EXPECT_EQ(fs::read_symlink(live()).native(), ".releases/" + access_key + "/1");
  EXPECT_EQ(update(old_public_), std::make_pair(RunOutcome::Success, up_to_date));
  EXPECT_EQ(install_.read("readme.txt"), "Welcome to release one.\n");
  EXPECT_EQ(recorded(), 3u);

  // A release after the rollback takes the next free folder, and a number
  // above the rollback's.
  game_.write("readme.txt", "Welcome to release four.\n");
  const Ran fourth = release();
  ASSERT_EQ(fourth.status, 0) << fourth.out;
  EXPECT_TRUE(fourth.has("Its metadata names it release 4")) << fourth.out;
  EXPECT_EQ(update(old_public_), std::make_pair(RunOutcome::Success, up_to_date));
  EXPECT_EQ(recorded(), 4u);

  // A rollback without the key cannot sign, so it is a usage error.
  const Ran keyless = run(publish() + " rollback --site " + quoted(www_.path()) + " --client " + access_key);
  EXPECT_EQ(keyless.status, 64);
  EXPECT_TRUE(keyless.has("updater-publish: rollback needs --key")) << keyless.out;
}

TEST_F(SignedRelease, an_expiry_is_signed_when_asked_for_and_one_that_has_passed_is_refused) {
  ASSERT_EQ(build(" --expires 2099-12-31T23:59:59Z").status, 0);
  EXPECT_EQ(live_metadata().expires, parse_utc_time("2099-12-31T23:59:59Z"));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_EQ(release(" --expires 30d").status, 0);
  ASSERT_TRUE(live_metadata().expires);
  EXPECT_NEAR(static_cast<double>(*live_metadata().expires), static_cast<double>(now + 30 * 86400), 60.0);
  ASSERT_EQ(release().status, 0);
  EXPECT_EQ(live_metadata().expires, std::nullopt);

  const auto before = test::tree_contents(www_.path());
  for (const char* value : {"2020-01-01T00:00:00Z", "yesterday", "0d", "2027-13-01T00:00:00Z"}) {
    const Ran refused = release(std::string(" --expires ") + value);
    EXPECT_EQ(refused.status, 64) << value;
  }
  EXPECT_TRUE(
      release(" --expires 2020-01-01T00:00:00Z")
          .has("updater-publish: --expires 2020-01-01T00:00:00Z has passed; every player would refuse "
               "the release"));
  EXPECT_TRUE(test::tree_contents(www_.path()) == before);
}

// The three steps of a key change, with an old build (the old key), a
// build that holds both keys, and a last build with the new key alone.
TEST_F(SignedRelease, the_key_changes_in_three_steps_and_never_by_mistake) {
  ASSERT_EQ(build().status, 0);
  ASSERT_EQ(run(publish() + " self-update --key " + key() + " --build " +
                quoted(work_.write("dist/updater.exe", test::windows_build(2, "MZ two"))) +
                " --version 2 --to " + quoted(live()))
                .status,
            0);
  ASSERT_EQ(release().status, 0);
  const std::string new_public = keygen("new.pem");
  ASSERT_EQ(update(old_public_).first, RunOutcome::Success);

  // A release or self-update signed with a key the players do not hold is refused.
  const auto before = test::tree_contents(www_.path());
  game_.write("readme.txt", "Welcome to the new key.\n");
  const std::string refusal = "updater-publish: " + live().native() +
                              "/manifest.json does not verify under the public key " + new_public +
                              " of this signing key; the players' updaters hold the key that signed the live "
                              "release and would refuse every document of this one. Give --new-key to change "
                              "the key on purpose.";
  const Ran mistaken = release("", "new.pem");
  EXPECT_EQ(mistaken.status, 1);
  EXPECT_TRUE(mistaken.has(refusal)) << mistaken.out;
  const Ran mistaken_build =
      run(publish() + " self-update --key " + key("new.pem") + " --build " +
          quoted(work_.write("dist/updater.exe", "MZ three")) + " --version 3 --to " + quoted(live()));
  EXPECT_EQ(mistaken_build.status, 1);
  EXPECT_TRUE(mistaken_build.has(refusal)) << mistaken_build.out;
  const Ran mistaken_back = rollback("", "new.pem");
  EXPECT_EQ(mistaken_back.status, 1);
  EXPECT_TRUE(mistaken_back.has(refusal)) << mistaken_back.out;
  EXPECT_TRUE(test::tree_contents(www_.path()) == before);

  // Step 1: the build with both keys ships and takes the old key's release.
  EXPECT_EQ(update(old_public_, new_public).first, RunOutcome::Success);

  // Step 2: release with the new key, on purpose.
  const Ran changed = release(" --new-key", "new.pem");
  ASSERT_EQ(changed.status, 0) << changed.out;
  EXPECT_NE(changed.out.find("Players' updaters accept it only when they hold its public key, " + new_public),
            std::string::npos)
      << changed.out;
  // The old build, and so a player who skipped the build with both keys, is refused.
  EXPECT_EQ(update(old_public_),
            std::make_pair(RunOutcome::Security,
                           "Security error: " + metadata_file +
                               ": signature verification failed - refusing to use it. The server may be "
                               "compromised, or the signing keys are out of sync."));
  EXPECT_EQ(install_.read("readme.txt"), "Welcome to release one.\n");
  EXPECT_EQ(update(old_public_, new_public), std::make_pair(RunOutcome::Success, up_to_date));
  EXPECT_EQ(install_.read("readme.txt"), "Welcome to the new key.\n");

  // Step 3: the build with the new key alone.
  EXPECT_EQ(update(new_public), std::make_pair(RunOutcome::Success, up_to_date));
  // The new key signs on without --new-key from now on; the old one is refused.
  game_.write("readme.txt", "Welcome to the release after.\n");
  EXPECT_EQ(release("", "new.pem").status, 0);
  EXPECT_EQ(release().status, 1);
  EXPECT_EQ(update(new_public), std::make_pair(RunOutcome::Success, up_to_date));
  EXPECT_EQ(install_.read("readme.txt"), "Welcome to the release after.\n");
}

}  // namespace
}  // namespace updater
