// The publisher writes deployment files that the build reads, and reads the
// document names of the ones that the build took: at each edge of a limit
// and for each rule of a kind (host, client name, shown text, game path,
// document name), the publisher takes a value exactly when the build takes
// it, and refuses the rest with the rule in its message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config/failure.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/throws.hpp"
#include "tools/publish/deployment_file.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

struct LimitCase {
  const char* name;
  long port;
  std::optional<long long> version;
  const char* refusal;  // the publisher's message; empty when both take it
};

// Whether the build's own check of deployment files takes `text`; the file
// is left at `dir`/deployment.json.
bool build_takes(const test::TempDir& dir, const std::string& text) {
  const fs::path file = dir.path() / "deployment.json";
  std::ofstream(file, std::ios::binary) << text;
  const std::string check = std::string("'") + UPDATER_CMAKE_COMMAND + "' -DFILE='" + file.native() +
                            "' -DSAMPLE='" UPDATER_SOURCE_DIR "/resources/deployment.json' -DPACKAGED=OFF" +
                            " -DALLOW_SAMPLE=ON -DHEADER='" + (dir.path() / "deployment.hpp").native() +
                            "' -P '" UPDATER_SOURCE_DIR "/cmake/deployment.cmake' >/dev/null 2>&1";
  return std::system(check.c_str()) == 0;
}

class DeploymentLimits : public ::testing::TestWithParam<LimitCase> {
 protected:
  test::TempDir dir_;

  bool build_takes(const std::string& text) { return updater::build_takes(dir_, text); }
};

publish::DeploymentRequest request(long port, std::optional<long long> version) {
  publish::DeploymentRequest r;
  r.server_address = "updates.kest.test";
  r.port = port;
  r.version = version;
  r.clients = {"Kest.Live"};
  return r;
}

std::string fixed_key() { return std::string(64, 'a'); }

TEST_P(DeploymentLimits, the_publisher_writes_what_the_build_takes) {
  const LimitCase& c = GetParam();
  const publish::DeploymentRequest r = request(c.port, c.version);
  if (std::string(c.refusal).empty()) {
    EXPECT_TRUE(build_takes(publish::deployment_file_text(r, fixed_key)));
    return;
  }
  EXPECT_TRUE(test::throws<Failure>([&] { publish::deployment_file_text(r, fixed_key); }, c.refusal));
  // The same value written by hand is refused by the build as well.
  std::string text = R"({"connection": {"server_address": "updates.kest.test", "server_port": )" +
                     std::to_string(c.port) + R"(}, "access_keys": {"Kest.Live": ")" + fixed_key() + "\"}";
  if (c.version) text += R"(, "self_update": {"updater_version": )" + std::to_string(*c.version) + "}";
  EXPECT_FALSE(build_takes(text + "}"));
}

INSTANTIATE_TEST_SUITE_P(
    Edges, DeploymentLimits,
    ::testing::Values(
        LimitCase{"lowest_port", 1, std::nullopt, ""}, LimitCase{"highest_port", 65535, std::nullopt, ""},
        LimitCase{"port_zero", 0, std::nullopt, "port 0 is not from 1 to 65535"},
        LimitCase{"port_past_the_highest", 65536, std::nullopt, "port 65536 is not from 1 to 65535"},
        LimitCase{"lowest_version", 443, 0, ""}, LimitCase{"highest_version", 443, 999999999999999999LL, ""},
        LimitCase{"version_past_the_highest", 443, 1000000000000000000LL,
                  "version 1000000000000000000 is not from 0 to 999999999999999999"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the kinds: one value each, as the publisher writes it and by hand -----

struct KindCase {
  const char* name;
  std::function<void(publish::DeploymentRequest&)> given;  // the value, as the deployment command takes it
  const char* member;   // the same value in a file: members over those of a plain file
  const char* refusal;  // the publisher's message; empty when both take it
};

class DeploymentKinds : public ::testing::TestWithParam<KindCase> {
 protected:
  test::TempDir dir_;
};

TEST_P(DeploymentKinds, the_publisher_writes_a_value_exactly_when_the_build_takes_it) {
  const KindCase& c = GetParam();
  publish::DeploymentRequest r = request(443, std::nullopt);
  c.given(r);
  nlohmann::ordered_json file = {{"connection", {{"server_address", "updates.kest.test"}}},
                                 {"access_keys", {{"Kest.Live", fixed_key()}}}};
  file.merge_patch(nlohmann::ordered_json::parse("{" + std::string(c.member) + "}"));
  const std::string by_hand = file.dump();
  if (std::string(c.refusal).empty()) {
    EXPECT_TRUE(build_takes(dir_, publish::deployment_file_text(r, fixed_key)));
    EXPECT_TRUE(build_takes(dir_, by_hand)) << by_hand;
    return;
  }
  EXPECT_TRUE(test::throws<Failure>([&] { publish::deployment_file_text(r, fixed_key); }, c.refusal));
  EXPECT_FALSE(build_takes(dir_, by_hand)) << by_hand;
}

template <typename Value>
std::function<void(publish::DeploymentRequest&)> set(Value publish::DeploymentRequest::*field, Value value) {
  return [=](publish::DeploymentRequest& r) { r.*field = value; };
}

const auto server = [](const char* host) {
  return set(&publish::DeploymentRequest::server_address, std::string(host));
};
const auto client = [](const char* name) {
  return set(&publish::DeploymentRequest::clients, std::vector<std::string>{name});
};
const auto game_name = [](const char* name) {
  return set(&publish::DeploymentRequest::game_name, std::string(name));
};
const auto game_exe = [](const char* path) {
  return set(&publish::DeploymentRequest::game_exe, std::optional<std::string>(path));
};

INSTANTIATE_TEST_SUITE_P(
    Rules, DeploymentKinds,
    ::testing::Values(
        KindCase{"host_name", server("cdn-2.kest.test"),
                 R"("connection": {"server_address": "cdn-2.kest.test"})", ""},
        KindCase{"bracketed_address", server("[fd00::1]"), R"("connection": {"server_address": "[fd00::1]"})",
                 ""},
        KindCase{
            "host_with_a_scheme", server("https://kest.test"),
            R"("connection": {"server_address": "https://kest.test"})",
            "server \"https://kest.test\" is not a host name (letters, digits, dots and hyphens) or an IPv6 "
            "address in brackets"},
        KindCase{"host_with_a_space", server("kest test"), R"("connection": {"server_address": "kest test"})",
                 "server \"kest test\" is not a host name (letters, digits, dots and hyphens) or an IPv6 "
                 "address in brackets"},
        KindCase{"bracketed_name", server("[kest.test]"),
                 R"("connection": {"server_address": "[kest.test]"})",
                 "server \"[kest.test]\" is not a host name (letters, digits, dots and hyphens) or an IPv6 "
                 "address in brackets"},
        KindCase{
            "client_name_with_spaces", client("Kest Live"),
            R"("access_keys": {"Kest Live": "1111111111111111111111111111111111111111111111111111111111111111"})",
            ""},
        KindCase{
            "client_name_with_a_semicolon", client("Kest;Live"),
            R"("access_keys": {"Kest;Live": "1111111111111111111111111111111111111111111111111111111111111111"})",
            "client name \"Kest;Live\": a client's name holds no control character and no semicolon"},
        KindCase{
            "client_name_with_a_delete", client("Kest\x7fLive"),
            R"("access_keys": {"Kest\u007fLive": "1111111111111111111111111111111111111111111111111111111111111111"})",
            "client name \"Kest\x7fLive\": a client's name holds no control character and no semicolon"},
        KindCase{"game_name", game_name("Kest \xc3\x86"), R"("updater_ui": {"game_name": "Kest \u00c6"})",
                 ""},
        KindCase{"game_name_with_a_line_break", game_name("Kest\nLive"),
                 R"("updater_ui": {"game_name": "Kest\nLive"})",
                 "game name \"Kest\nLive\" holds a control character"},
        KindCase{"game_path", game_exe("bin/kest game.exe"),
                 R"("paths": {"game_exe_relative_path": "bin/kest game.exe"})", ""},
        KindCase{"game_path_with_a_backslash", game_exe("bin\\kest.exe"),
                 R"("paths": {"game_exe_relative_path": "bin\\kest.exe"})",
                 "game executable \"bin\\kest.exe\" holds a backslash"},
        KindCase{"game_path_with_a_drive", game_exe("C:kest.exe"),
                 R"("paths": {"game_exe_relative_path": "C:kest.exe"})",
                 "game executable \"C:kest.exe\" holds a colon"},
        KindCase{"absolute_game_path", game_exe("/kest.exe"),
                 R"("paths": {"game_exe_relative_path": "/kest.exe"})",
                 "game executable \"/kest.exe\" begins with \"/\""},
        KindCase{"game_path_with_an_empty_component", game_exe("bin//kest.exe"),
                 R"("paths": {"game_exe_relative_path": "bin//kest.exe"})",
                 "game executable \"bin//kest.exe\" has an empty, \".\" or \"..\" component"},
        KindCase{"game_path_ending_in_a_dot_component", game_exe("bin/."),
                 R"("paths": {"game_exe_relative_path": "bin/."})",
                 "game executable \"bin/.\" has an empty, \".\" or \"..\" component"},
        KindCase{"game_path_that_climbs", game_exe("../kest.exe"),
                 R"("paths": {"game_exe_relative_path": "../kest.exe"})",
                 "game executable \"../kest.exe\" has an empty, \".\" or \"..\" component"},
        KindCase{"game_path_with_dots_in_a_name", game_exe("bin/..kest/k.exe"),
                 R"("paths": {"game_exe_relative_path": "bin/..kest/k.exe"})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the document names that a client folder takes from a deployment file -

struct LayoutCase {
  const char* name;
  const char* members;  // the file's members besides the connection and the client table
  const char* refusal;  // what follows the file's name in the publisher's message; empty when both take it
};

class DeploymentNamesRead : public ::testing::TestWithParam<LayoutCase> {
 protected:
  test::TempDir dir_;
};

TEST_P(DeploymentNamesRead, the_publisher_reads_the_names_of_exactly_the_files_that_the_build_takes) {
  const LayoutCase& c = GetParam();
  std::string text =
      R"({"connection": {"server_address": "updates.kest.test"}, "access_keys": {"Kest.Live": ")" +
      fixed_key() + "\"}";
  if (*c.members != '\0') text += std::string(", ") + c.members;
  text += "}";
  const bool taken = build_takes(dir_, text);
  const std::string file = (dir_.path() / "deployment.json").native();
  if (std::string(c.refusal).empty()) {
    EXPECT_TRUE(taken) << text;
    EXPECT_NO_THROW(publish::read_deployment_layout(file));
    return;
  }
  EXPECT_FALSE(taken) << text;
  EXPECT_TRUE(test::throws<Failure>([&] { publish::read_deployment_layout(file); },
                                    "deployment file " + file + " is refused: " + c.refusal));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DeploymentNamesRead,
    ::testing::Values(
        LayoutCase{"defaults", "", ""},
        LayoutCase{"every_name_renamed",
                   R"("manifest": {"manifest_filename": "kest~game.json", "compressed_suffix": ".z",
                       "max_decompressed_size_mb": 1}, "paths": {"settings_filename": "kest.ini"},
                       "self_update": {"updater_manifest_filename": "kest-updater.json"})",
                   ""},
        LayoutCase{
            "a_name_with_a_folder", R"("manifest": {"manifest_filename": "site/game.json"})",
            "manifest.manifest_filename: \"site/game.json\" must be a name of letters A-Z and a-z, digits "
            "and . _ ~ - (it stands unencoded in a URL or beside the executable)"},
        LayoutCase{
            "a_name_that_climbs", R"("paths": {"settings_filename": ".."})",
            "paths.settings_filename: \"..\" must be a name of letters A-Z and a-z, digits and . _ ~ - "
            "(it stands unencoded in a URL or beside the executable)"},
        LayoutCase{
            "a_name_with_a_space", R"("self_update": {"updater_manifest_filename": "kest updater.json"})",
            "self_update.updater_manifest_filename: \"kest updater.json\" must be a name of letters A-Z "
            "and a-z, digits and . _ ~ - (it stands unencoded in a URL or beside the executable)"},
        LayoutCase{
            "an_empty_suffix", R"("manifest": {"compressed_suffix": ""})",
            "manifest.compressed_suffix: \"\" must be a name of letters A-Z and a-z, digits and . _ ~ - "
            "(it stands unencoded in a URL or beside the executable)"},
        LayoutCase{"the_updater_manifest_named_as_the_manifest",
                   R"("manifest": {"manifest_filename": "kest.json"},
                       "self_update": {"updater_manifest_filename": "kest.json"})",
                   "self_update.updater_manifest_filename: \"kest.json\" and manifest.manifest_filename "
                   "\"kest.json\" name one file of the client folder (a document or its signature); each "
                   "document needs a name of its own"},
        LayoutCase{
            "the_updater_manifest_named_as_the_manifests_signature",
            R"("self_update": {"updater_manifest_filename": "manifest.json.sig"})",
            "self_update.updater_manifest_filename: \"manifest.json.sig\" and manifest.manifest_filename "
            "\"manifest.json\" name one file of the client folder (a document or its signature); each "
            "document needs a name of its own"},
        LayoutCase{
            "the_manifest_named_as_the_updater_manifests_signature",
            R"("manifest": {"manifest_filename": "updater_manifest.json.sig"})",
            "self_update.updater_manifest_filename: \"updater_manifest.json\" and "
            "manifest.manifest_filename \"updater_manifest.json.sig\" name one file of the client folder "
            "(a document or its signature); each document needs a name of its own"},
        LayoutCase{"a_name_that_is_a_number", R"("manifest": {"manifest_filename": 7})",
                   "manifest.manifest_filename: must be a string, not a number"},
        LayoutCase{"a_size_of_0", R"("manifest": {"max_decompressed_size_mb": 0})",
                   "manifest.max_decompressed_size_mb: must be a whole number of at least 1, not 0"},
        LayoutCase{"a_size_with_a_fraction", R"("manifest": {"max_decompressed_size_mb": 1.5})",
                   "manifest.max_decompressed_size_mb: must be a whole number of at least 1, not 1.5"},
        LayoutCase{"a_size_in_text", R"("manifest": {"max_decompressed_size_mb": "64"})",
                   "manifest.max_decompressed_size_mb: must be a whole number of at least 1, not \"64\""},
        LayoutCase{"a_section_that_is_no_object", R"("manifest": "kest.json")",
                   "manifest: must be an object"},
        LayoutCase{"an_unknown_member", R"("manifest": {"manifest_file": "kest.json"})",
                   "manifest.manifest_file: is not a member of a deployment file"},
        LayoutCase{"an_unknown_section", R"("documents": {})",
                   "documents: is not a member of a deployment file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeploymentLayoutNames, a_renamed_document_keeps_its_name_and_the_size_limit_is_in_mebibytes) {
  test::TempDir dir;
  ASSERT_TRUE(
      build_takes(dir, R"({"manifest": {"manifest_filename": "kest~game.json", "compressed_suffix": ".z",
      "max_decompressed_size_mb": 3}, "paths": {"settings_filename": "kest.ini"},
      "self_update": {"updater_manifest_filename": "kest-updater.json"}})"));
  const publish::DeploymentLayout layout =
      publish::read_deployment_layout((dir.path() / "deployment.json").native());
  EXPECT_EQ(layout.names.manifest, "kest~game.json");
  EXPECT_EQ(layout.names.compressed_suffix, ".z");
  EXPECT_EQ(layout.names.settings, "kest.ini");
  EXPECT_EQ(layout.names.updater_manifest, "kest-updater.json");
  EXPECT_EQ(layout.max_file_size, 3u << 20);
  // The generated header that the updater compiles carries the same names.
  const std::string header = test::read_file(dir.path() / "deployment.hpp");
  EXPECT_NE(header.find(R"(manifest_filename[] = "\x6b\x65\x73\x74\x7e)"), std::string::npos) << header;

  // Left out, each is the default that the updater has built in.
  std::ofstream(dir.path() / "plain.json", std::ios::binary) << "{}";
  const publish::DeploymentLayout plain =
      publish::read_deployment_layout((dir.path() / "plain.json").native());
  EXPECT_EQ(plain.names.manifest, "manifest.json");
  EXPECT_EQ(plain.names.compressed_suffix, ".gz");
  EXPECT_EQ(plain.names.settings, "updater.ini");
  EXPECT_EQ(plain.names.updater_manifest, "updater_manifest.json");
  EXPECT_EQ(plain.max_file_size, 536870912u);
  EXPECT_TRUE(test::throws<Failure>(
      [&] { publish::read_deployment_layout((dir.path() / "none.json").native()); },
      (dir.path() / "none.json").native() + ": no deployment file there, or it cannot be read"));
}

}  // namespace
}  // namespace updater
