#include "config/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "config/json_document.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "tests/support/temp_dir.hpp"

namespace updater {
namespace {

const std::string configured_key(64, 'a');

TEST(BuiltinConfig, defaults) {
  const Config c = builtin_config();
  EXPECT_EQ(c.GAME_NAME, "Orvanel");
  EXPECT_EQ(c.SERVER_PORT, "443");
  EXPECT_EQ(c.SIGNATURE_FILENAME, "manifest.json.sig");
  EXPECT_EQ(c.MAX_DECOMPRESSED_SIZE, 536870912);
  ASSERT_EQ(c.CLIENT_KEYS.size(), 3u);
  EXPECT_EQ(c.CLIENT_KEYS[0].name, "Zelth.Main");
}

TEST(BuiltinConfig, every_constant_has_its_default) {
  const Config c = builtin_config();
  EXPECT_EQ(c.UPDATER_NAME, "Updater");
  EXPECT_EQ(c.WINDOW_WIDTH, 450);
  EXPECT_EQ(c.WINDOW_HEIGHT, 300);
  EXPECT_EQ(c.BANNER_WIDTH, 430);
  EXPECT_EQ(c.BANNER_HEIGHT, 140);
  EXPECT_TRUE(c.USE_HTTPS);
  EXPECT_EQ(c.CLIENT_KEYS[1].name, "Borva.Main");
  EXPECT_EQ(c.CLIENT_KEYS[2].name, "Borva.Test");
  EXPECT_EQ(c.DEFAULT_CLIENT, "Zelth.Main");
  EXPECT_TRUE(c.REQUIRE_SIGNATURE);
  EXPECT_EQ(c.GAME_EXE_RELATIVE_PATH, platform::normalize_path("system/orvanel.exe"));
  EXPECT_EQ(c.BANNER_RELATIVE_PATH, "banner.png");
  EXPECT_EQ(c.ICON_RELATIVE_PATH, "icon.ico");
  EXPECT_EQ(c.MANIFEST_FILENAME, "manifest.json");
  EXPECT_EQ(c.COMPRESSED_SUFFIX, ".gz");
  EXPECT_EQ(c.SETTINGS_FILENAME, "updater.ini");
  EXPECT_EQ(c.UPDATER_MANIFEST_FILENAME, "updater_manifest.json");
  EXPECT_EQ(c.UPDATER_MANIFEST_SIGNATURE_FILENAME, "updater_manifest.json.sig");
  EXPECT_TRUE(c.ENABLE_SELF_UPDATE);
}

// The configuration that the override cases start from: the built-in one
// with a key configured, so that a case can tell whether the key was kept.
Config starting_config() {
  Config c = builtin_config();
  c.SIGNING_PUBLIC_KEY = configured_key;
  return c;
}

Config overridden(std::string_view config_json) {
  Config c = starting_config();
  apply_config_overrides(c, config_json);
  return c;
}

// --- The JSON truth rule --------------------------------------------------

struct TruthCase {
  const char* json;
  bool expected;
};

TEST(JsonTruth, false_null_zero_and_empty_are_false) {
  const TruthCase cases[] = {
      {"false", false},
      {"null", false},
      {"0", false},
      {"0.0", false},
      {"-0.0", false},
      {"\"\"", false},
      {"[]", false},
      {"{}", false},
      {"true", true},
      {"1", true},
      {"-1", true},
      {"0.5", true},
      {"18446744073709551615", true},
      {"\"0\"", true},
      {"\"false\"", true},
      {"\"False\"", true},
      {"\" \"", true},
      {"[0]", true},
      {"[null]", true},
      {"{\"a\": null}", true},
  };
  for (const TruthCase& c : cases) EXPECT_EQ(json_truth(ordered_json::parse(c.json)), c.expected) << c.json;
}

// --- The override pass: one named case per rule ----------------------------

struct OverrideCase {
  const char* name;
  std::string json;
  std::function<void(const Config&)> check;
};

void expect_untouched(const Config& c) {
  const Config start = starting_config();
  EXPECT_EQ(c.GAME_NAME, start.GAME_NAME);
  EXPECT_EQ(c.SERVER_ADDRESS, start.SERVER_ADDRESS);
  EXPECT_EQ(c.CLIENT_KEYS, start.CLIENT_KEYS);
  EXPECT_EQ(c.REQUIRE_SIGNATURE, start.REQUIRE_SIGNATURE);
  EXPECT_EQ(c.MAX_DECOMPRESSED_SIZE, start.MAX_DECOMPRESSED_SIZE);
  EXPECT_EQ(c.ENABLE_SELF_UPDATE, start.ENABLE_SELF_UPDATE);
}

class OverridePass : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(OverridePass, gives_the_constants) { GetParam().check(overridden(GetParam().json)); }

const ClientTable builtin_table = builtin_config().CLIENT_KEYS;

INSTANTIATE_TEST_SUITE_P(
    Cases, OverridePass,
    ::testing::Values(
        OverrideCase{"empty_object_keeps_every_default", "{}", expect_untouched},
        OverrideCase{"unknown_members_are_ignored",
                     R"({"colour": "red", "updater_ui": {"shade": 1}, "manifest": {"extra": []}})",
                     expect_untouched},
        OverrideCase{"byte_order_mark_ignores_the_file",
                     "\xEF\xBB\xBF{\"updater_ui\": {\"game_name\": \"X\"}}", expect_untouched},
        OverrideCase{"top_level_array", R"([{"updater_ui": {"game_name": "X"}}])", expect_untouched},
        OverrideCase{"top_level_string", R"("updater_ui")", expect_untouched},
        OverrideCase{"not_json", R"({"updater_ui": {"game_name": "X"},})", expect_untouched},
        OverrideCase{"trailing_text", R"({"updater_ui": {"game_name": "X"}} x)", expect_untouched},
        OverrideCase{"zero_byte_after_the_object",
                     std::string("{\"updater_ui\":{\"game_name\":\"X\"}}\0junk{[", 39), expect_untouched},
        OverrideCase{"not_utf8", "{\"updater_ui\": {\"game_name\": \"X\xFF\"}}", expect_untouched},
        OverrideCase{"encoded_surrogate", "{\"updater_ui\": {\"game_name\": \"\xED\xA0\x80\"}}",
                     expect_untouched},
        OverrideCase{"empty_file", "", expect_untouched},
        OverrideCase{"ui_members",
                     R"({"updater_ui": {"game_name": "G", "updater_name": "U", "window_width": 640,
                         "window_height": 480, "banner_width": 600, "banner_height": 100}})",
                     [](const Config& c) {
                       EXPECT_EQ(c.GAME_NAME, "G");
                       EXPECT_EQ(c.UPDATER_NAME, "U");
                       EXPECT_EQ(c.WINDOW_WIDTH, 640);
                       EXPECT_EQ(c.WINDOW_HEIGHT, 480);
                       EXPECT_EQ(c.BANNER_WIDTH, 600);
                       EXPECT_EQ(c.BANNER_HEIGHT, 100);
                     }},
        OverrideCase{"server_port_integer_becomes_its_digits", R"({"connection": {"server_port": 8443}})",
                     [](const Config& c) { EXPECT_EQ(c.SERVER_PORT, "8443"); }},
        OverrideCase{"server_port_text_stands_unchanged", R"({"connection": {"server_port": "08443"}})",
                     [](const Config& c) { EXPECT_EQ(c.SERVER_PORT, "08443"); }},
        OverrideCase{"connection_members",
                     R"({"connection": {"server_address": "10.0.0.5", "use_https": false}})",
                     [](const Config& c) {
                       EXPECT_EQ(c.SERVER_ADDRESS, "10.0.0.5");
                       EXPECT_FALSE(c.USE_HTTPS);
                     }},
        OverrideCase{"use_https_text_no_counts_as_true", R"({"connection": {"use_https": "no"}})",
                     [](const Config& c) { EXPECT_TRUE(c.USE_HTTPS); }},
        OverrideCase{"use_https_null_counts_as_false", R"({"connection": {"use_https": null}})",
                     [](const Config& c) { EXPECT_FALSE(c.USE_HTTPS); }},
        OverrideCase{"access_keys_empty_object_keeps_the_table", R"({"access_keys": {}})",
                     [](const Config& c) { EXPECT_EQ(c.CLIENT_KEYS, builtin_table); }},
        OverrideCase{"access_keys_null_keeps_the_table", R"({"access_keys": null, "default_client": "B"})",
                     [](const Config& c) {
                       EXPECT_EQ(c.CLIENT_KEYS, builtin_table);
                       EXPECT_EQ(c.DEFAULT_CLIENT, "B");
                     }},
        OverrideCase{"access_keys_empty_array_keeps_the_table",
                     R"({"access_keys": [], "default_client": "B"})",
                     [](const Config& c) {
                       EXPECT_EQ(c.CLIENT_KEYS, builtin_table);
                       EXPECT_EQ(c.DEFAULT_CLIENT, "B");
                     }},
        OverrideCase{"access_keys_empty_value_left_out", R"({"access_keys": {"A": "", "B": "k2"}})",
                     [](const Config& c) {
                       EXPECT_EQ(c.CLIENT_KEYS, (ClientTable{{"B", "k2"}}));
                     }},
        OverrideCase{"access_keys_all_empty_gives_an_empty_table",
                     R"({"access_keys": {"A": "", "B": null, "C": 0}})",
                     [](const Config& c) { EXPECT_TRUE(c.CLIENT_KEYS.empty()); }},
        OverrideCase{"access_keys_in_document_order", R"({"access_keys": {"Z": "k1", "A": "k2", "M": "k3"}})",
                     [](const Config& c) {
                       EXPECT_EQ(c.CLIENT_KEYS, (ClientTable{{"Z", "k1"}, {"A", "k2"}, {"M", "k3"}}));
                     }},
        OverrideCase{"access_keys_duplicate_takes_later_value_at_first_place",
                     R"({"access_keys": {"A": "k1", "B": "k2", "A": "k3"}})",
                     [](const Config& c) {
                       EXPECT_EQ(c.CLIENT_KEYS, (ClientTable{{"A", "k3"}, {"B", "k2"}}));
                     }},
        OverrideCase{"default_client", R"({"default_client": "Borva.Test"})",
                     [](const Config& c) { EXPECT_EQ(c.DEFAULT_CLIENT, "Borva.Test"); }},
        OverrideCase{"public_key_empty_keeps_the_key", R"({"signing_keys": {"public": ""}})",
                     [](const Config& c) { EXPECT_EQ(c.SIGNING_PUBLIC_KEY, configured_key); }},
        OverrideCase{"public_key_null_keeps_the_key", R"({"signing_keys": {"public": null}})",
                     [](const Config& c) { EXPECT_EQ(c.SIGNING_PUBLIC_KEY, configured_key); }},
        OverrideCase{"public_key_replaced", R"({"signing_keys": {"public": "0123"}})",
                     [](const Config& c) { EXPECT_EQ(c.SIGNING_PUBLIC_KEY, "0123"); }},
        OverrideCase{"require_signature_text_False_counts_as_true", R"({"require_signature": "False"})",
                     [](const Config& c) { EXPECT_TRUE(c.REQUIRE_SIGNATURE); }},
        OverrideCase{"require_signature_zero_counts_as_false", R"({"require_signature": 0})",
                     [](const Config& c) { EXPECT_FALSE(c.REQUIRE_SIGNATURE); }},
        OverrideCase{"require_signature_empty_text_counts_as_false", R"({"require_signature": ""})",
                     [](const Config& c) { EXPECT_FALSE(c.REQUIRE_SIGNATURE); }},
        OverrideCase{"require_signature_array_of_zero_counts_as_true",
                     R"({"require_signature": [0], "self_update": {"enabled": []}})",
                     [](const Config& c) {
                       EXPECT_TRUE(c.REQUIRE_SIGNATURE);
                       EXPECT_FALSE(c.ENABLE_SELF_UPDATE);
                     }},
        OverrideCase{"game_exe_path_normalised",
                     R"({"paths": {"game_exe_relative_path": "bin//./game.exe"}})",
                     [](const Config& c) {
                       EXPECT_EQ(c.GAME_EXE_RELATIVE_PATH, platform::normalize_path("bin/game.exe"));
                     }},
        OverrideCase{"path_members",
                     R"({"paths": {"banner_relative_path": "b.png", "icon_relative_path": "i.ico",
                         "settings_filename": "s.ini"}})",
                     [](const Config& c) {
                       EXPECT_EQ(c.BANNER_RELATIVE_PATH, "b.png");
                       EXPECT_EQ(c.ICON_RELATIVE_PATH, "i.ico");
                       EXPECT_EQ(c.SETTINGS_FILENAME, "s.ini");
                     }},
        OverrideCase{"manifest_filename_alone_renames_its_signature",
                     R"({"manifest": {"manifest_filename": "game.json"}})",
                     [](const Config& c) {
                       EXPECT_EQ(c.MANIFEST_FILENAME, "game.json");
                       EXPECT_EQ(c.SIGNATURE_FILENAME, "game.json.sig");
                     }},
        OverrideCase{"compressed_suffix", R"({"manifest": {"compressed_suffix": ".gzip"}})",
                     [](const Config& c) { EXPECT_EQ(c.COMPRESSED_SUFFIX, ".gzip"); }},
        OverrideCase{"self_update_members",
                     R"({"self_update": {"enabled": false, "updater_version": 7,
                         "updater_manifest_filename": "u.json"}})",
                     [](const Config& c) {
                       EXPECT_FALSE(c.ENABLE_SELF_UPDATE);
                       EXPECT_EQ(c.UPDATER_VERSION, 7);
                       EXPECT_EQ(c.UPDATER_MANIFEST_FILENAME, "u.json");
                       EXPECT_EQ(c.UPDATER_MANIFEST_SIGNATURE_FILENAME, "u.json.sig");
                     }},
        OverrideCase{"manifest_filename_not_a_text_stops_with_the_old_signature_name",
                     R"({"manifest": {"manifest_filename": 5, "compressed_suffix": ".z"},
                         "self_update": {"enabled": false}})",
                     [](const Config& c) {
                       EXPECT_FALSE(c.MANIFEST_FILENAME.has_value());
                       EXPECT_EQ(c.SIGNATURE_FILENAME, "manifest.json.sig");
                       EXPECT_EQ(c.COMPRESSED_SUFFIX, ".gz");
                       EXPECT_TRUE(c.ENABLE_SELF_UPDATE);
                     }},
        OverrideCase{"updater_manifest_filename_not_a_text_stops_with_the_old_signature_name",
                     R"({"self_update": {"enabled": false, "updater_manifest_filename": null}})",
                     [](const Config& c) {
                       EXPECT_FALSE(c.ENABLE_SELF_UPDATE);
                       EXPECT_FALSE(c.UPDATER_MANIFEST_FILENAME.has_value());
                       EXPECT_EQ(c.UPDATER_MANIFEST_SIGNATURE_FILENAME, "updater_manifest.json.sig");
                     }},
        OverrideCase{"invalid_json_inside_an_unknown_member_ignores_the_file",
                     R"({"updater_ui": {"game_name": "X"}, "colour": [1,], "default_client": "B"})",
                     expect_untouched},
        OverrideCase{"names_of_read_members_count_only_at_their_own_level",
                     R"({"game_name": "X", "updater_ui": {"paths": {"game_name": "Y"}},
                         "access_keys_extra": {"A": "k"}, "manifest": {"updater_ui": {"game_name": "Z"}}})",
                     expect_untouched},
        OverrideCase{"a_read_member_keeps_all_that_it_holds_in_document_order",
                     R"({"updater_ui": {"game_name": {"b": 1, "a": [2, {"z": 0, "y": null}]}}})",
                     [](const Config& c) { EXPECT_EQ(c.GAME_NAME, R"({"b":1,"a":[2,{"z":0,"y":null}]})"); }},
        OverrideCase{"a_section_given_twice_takes_the_later_one_whole",
                     R"({"connection": {"server_address": "A", "server_port": 1}, "updater_ui": {},
                         "connection": {"server_port": 2}})",
                     [](const Config& c) {
                       EXPECT_EQ(c.SERVER_ADDRESS, starting_config().SERVER_ADDRESS);
                       EXPECT_EQ(c.SERVER_PORT, "2");
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Nesting: a text nested past the reader's bound is not JSON to the pass --

std::string nested_in(const std::string& before, std::size_t depth, const std::string& after) {
  return before + std::string(depth, '[') + std::string(depth, ']') + after;
}

TEST(OverrideNesting, past_the_bound_anywhere_keeps_every_default) {
  const std::string at_bound =
      nested_in(R"({"updater_ui": {"game_name": "X"}, "deep": )", max_json_nesting - 1, "}");
  EXPECT_EQ(overridden(at_bound).GAME_NAME, "X");

  const std::string texts[] = {
      // One level more inside a member that the pass skips.
      nested_in(R"({"updater_ui": {"game_name": "X"}, "deep": )", max_json_nesting, "}"),
      // ... inside one that it reads.
      nested_in(R"({"updater_ui": {"game_name": "X", "updater_name": )", max_json_nesting - 1, "}}"),
      // Opening brackets alone, far past the bound.
      R"({"updater_ui": {"game_name": "X"}, "deep": )" + std::string(1 << 16, '['),
      std::string(1 << 16, '['),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    expect_untouched(overridden(text));
  }
}

// --- Early stops: everything before the stop applies, nothing after --------

// One override of every stage of the pass, in the pass's order.
struct Stage {
  double at;  // place in the pass
  std::function<bool(const Config&)> applied;
};

const std::vector<Stage>& stages() {
  static const std::vector<Stage> all = {
      {1.0, [](const Config& c) { return c.GAME_NAME == "G2"; }},
      {2.0, [](const Config& c) { return c.SERVER_ADDRESS == "S2"; }},
      {3.0,
       [](const Config& c) {
         return c.CLIENT_KEYS == ClientTable{{"X", "kx"}};
       }},
      {4.0, [](const Config& c) { return c.DEFAULT_CLIENT == "X"; }},
      {5.0, [](const Config& c) { return c.SIGNING_PUBLIC_KEY == "K2"; }},
      {6.0, [](const Config& c) { return !c.REQUIRE_SIGNATURE; }},
      {7.0,
       [](const Config& c) { return c.GAME_EXE_RELATIVE_PATH == platform::normalize_path("bin/g.exe"); }},
      {7.5, [](const Config& c) { return c.BANNER_RELATIVE_PATH == "b2.png"; }},
      {8.0, [](const Config& c) { return c.SIGNATURE_FILENAME == "m2.json.sig"; }},
      {8.3, [](const Config& c) { return c.COMPRESSED_SUFFIX == ".z2"; }},
      {8.6, [](const Config& c) { return c.MAX_DECOMPRESSED_SIZE == 8 * 1048576; }},
      {9.0, [](const Config& c) { return !c.ENABLE_SELF_UPDATE; }},
      {9.5, [](const Config& c) { return c.UPDATER_MANIFEST_SIGNATURE_FILENAME == "u2.json.sig"; }},
  };
  return all;
}

ordered_json every_stage() {
  return ordered_json::parse(R"({
    "updater_ui": {"game_name": "G2"},
    "connection": {"server_address": "S2"},
    "access_keys": {"X": "kx"},
    "default_client": "X",
    "signing_keys": {"public": "K2"},
    "require_signature": false,
    "paths": {"game_exe_relative_path": "bin/g.exe", "banner_relative_path": "b2.png"},
    "manifest": {"manifest_filename": "m2.json", "compressed_suffix": ".z2", "max_decompressed_size_mb": 8},
    "self_update": {"enabled": false, "updater_manifest_filename": "u2.json"}
  })");
}

struct StopCase {
  const char* name;
  const char* pointer;  // where the value that stops the pass goes
  const char* value;
  double stops_at;  // stages from here on keep their previous values
};

class EarlyStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(EarlyStop, keeps_what_came_before) {
  ordered_json document = every_stage();
  if (*GetParam().pointer != '\0') {
    document[ordered_json::json_pointer(GetParam().pointer)] = ordered_json::parse(GetParam().value);
  }
  const Config c = overridden(document.dump());
  for (const Stage& stage : stages()) {
    EXPECT_EQ(stage.applied(c), stage.at < GetParam().stops_at) << "stage " << stage.at;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyStop,
    ::testing::Values(
        StopCase{"nothing_stops", "", "", 100}, StopCase{"updater_ui_null", "/updater_ui", "null", 1.0},
        StopCase{"updater_ui_array", "/updater_ui", "[1]", 1.0},
        StopCase{"connection_array", "/connection", "[\"S2\"]", 2.0},
        StopCase{"connection_text", "/connection", "\"S2\"", 2.0},
        StopCase{"connection_empty_array", "/connection", "[]", 2.0},
        StopCase{"access_keys_array", "/access_keys", "[\"kx\"]", 3.0},
        StopCase{"access_keys_text", "/access_keys", "\"kx\"", 3.0},
        StopCase{"access_keys_true", "/access_keys", "true", 3.0},
        StopCase{"access_keys_number", "/access_keys", "3", 3.0},
        StopCase{"signing_keys_null", "/signing_keys", "null", 5.0},
        StopCase{"signing_keys_text", "/signing_keys", "\"K2\"", 5.0},
        StopCase{"paths_number", "/paths", "7", 7.0},
        StopCase{"game_exe_path_number", "/paths/game_exe_relative_path", "7", 7.0},
        StopCase{"game_exe_path_null", "/paths/game_exe_relative_path", "null", 7.0},
        StopCase{"manifest_false", "/manifest", "false", 8.0},
        StopCase{"manifest_filename_number", "/manifest/manifest_filename", "1", 8.0},
        StopCase{"size_text_not_a_number", "/manifest/max_decompressed_size_mb", "\"abc\"", 8.6},
        StopCase{"size_null", "/manifest/max_decompressed_size_mb", "null", 8.6},
        StopCase{"size_array", "/manifest/max_decompressed_size_mb", "[8]", 8.6},
        StopCase{"size_object", "/manifest/max_decompressed_size_mb", "{}", 8.6},
        StopCase{"self_update_null", "/self_update", "null", 9.0},
        StopCase{"updater_manifest_filename_array", "/self_update/updater_manifest_filename", "[]", 9.5}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Whole number of MiB -------------------------------------------------

struct WholeNumberCase {
  const char* name;
  const char* value;
  std::optional<std::int64_t> mib;  // nothing: the pass stops there
};

class WholeNumber : public ::testing::TestWithParam<WholeNumberCase> {};

TEST_P(WholeNumber, sets_the_limit_or_stops) {
  const Config c = overridden(std::string(R"({"manifest": {"max_decompressed_size_mb": )") +
                              GetParam().value + R"(}, "self_update": {"enabled": false}})");
  if (GetParam().mib) {
    EXPECT_EQ(c.MAX_DECOMPRESSED_SIZE, *GetParam().mib * 1048576);
    EXPECT_FALSE(c.ENABLE_SELF_UPDATE);
  } else {
    EXPECT_EQ(c.MAX_DECOMPRESSED_SIZE, 536870912);
    EXPECT_TRUE(c.ENABLE_SELF_UPDATE);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeNumber,
    ::testing::Values(
        WholeNumberCase{"integer", "64", 64}, WholeNumberCase{"text_with_spaces", "\" 64 \"", 64},
        WholeNumberCase{"text_with_sign_and_tabs", "\"\\t+7\\n\"", 7},
        WholeNumberCase{"negative_text", "\"-2\"", -2}, WholeNumberCase{"fraction_cut_toward_zero", "1.9", 1},
        WholeNumberCase{"negative_fraction_cut_toward_zero", "-1.9", -1},
        WholeNumberCase{"exponent", "1e2", 100}, WholeNumberCase{"zero", "0", 0},
        WholeNumberCase{"negative", "-5", -5}, WholeNumberCase{"true_is_one", "true", 1},
        WholeNumberCase{"false_is_zero", "false", 0}, WholeNumberCase{"letters", "\"abc\"", std::nullopt},
        WholeNumberCase{"text_with_fraction", "\"1.5\"", std::nullopt},
        WholeNumberCase{"empty_text", "\"\"", std::nullopt},
        WholeNumberCase{"blank_text", "\"  \"", std::nullopt},
        WholeNumberCase{"two_signs", "\"--1\"", std::nullopt},
        WholeNumberCase{"two_numbers", "\"1 2\"", std::nullopt},
        WholeNumberCase{"null", "null", std::nullopt}, WholeNumberCase{"array", "[1]", std::nullopt},
        WholeNumberCase{"object", "{}", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Normalisation of the game executable's path --------------------------

struct NormaliseCase {
  const char* input;
  const char* posix;
  const char* windows;
};

TEST(GameExePath, normalised_lexically_by_either_system) {
  const NormaliseCase cases[] = {
      {"system/orvanel.exe", "system/orvanel.exe", "system\\orvanel.exe"},
      {"system//./orvanel.exe", "system/orvanel.exe", "system\\orvanel.exe"},
      {"./bin/../system/orvanel.exe", "system/orvanel.exe", "system\\orvanel.exe"},
      {"../orvanel.exe", "../orvanel.exe", "..\\orvanel.exe"},
      {"system\\orvanel.exe", "system\\orvanel.exe", "system\\orvanel.exe"},
      {"system/", "system", "system"},
      {"", ".", "."},
  };
  for (const NormaliseCase& c : cases) {
    EXPECT_EQ(platform::normalize_path_posix(c.input), c.posix) << c.input;
    EXPECT_EQ(platform::normalize_path_windows(c.input), c.windows) << c.input;
  }
}

// --- Settling at start: the run modes and the derived paths ----------------

class SettleConfiguration : public ::testing::Test {
 protected:
  test::TempDir program_;
  test::TempDir working_;

  StartContext start(RunMode mode) const {
    StartContext s;
    s.mode = mode;
    s.program_dir = program_.path().string();
    s.working_dir = working_.path().string();
    s.resource_dir = (program_.path() / "resources").string();
    return s;
  }
};

TEST_F(SettleConfiguration, development_without_config_json_keeps_the_defaults) {
  const Config c = settle_configuration(start(RunMode::Development));
  EXPECT_EQ(c.GAME_NAME, "Orvanel");
  EXPECT_EQ(c.SIGNATURE_FILENAME, "manifest.json.sig");
  EXPECT_EQ(c.CLIENT_KEYS, builtin_table);
  EXPECT_EQ(c.RUN_MODE, RunMode::Development);
}

TEST_F(SettleConfiguration, development_reads_config_json_beside_the_program) {
  program_.write("config.json", R"({"updater_ui": {"game_name": "Dev"}})");
  working_.write("config.json", R"({"updater_ui": {"updater_name": "Elsewhere"}})");
  const Config c = settle_configuration(start(RunMode::Development));
  EXPECT_EQ(c.GAME_NAME, "Dev");
  EXPECT_EQ(c.UPDATER_NAME, "Updater");
}

TEST_F(SettleConfiguration, development_reads_config_json_in_a_folder_named_beyond_ascii) {
  // Paths are UTF-8 text; the folder's name must reach the file system as such.
  const std::string name = "\xC3\x98rvanel Spiel";
  const std::filesystem::path folder = program_.path() / platform::path_from_utf8(name);
  std::filesystem::create_directory(folder);
  std::ofstream(folder / "config.json", std::ios::binary) << R"({"updater_ui": {"game_name": "Dev"}})";
  StartContext s = start(RunMode::Development);
  s.program_dir = platform::join_path(platform::utf8_from_path(program_.path()), name);
  EXPECT_EQ(settle_configuration(s).GAME_NAME, "Dev");
}

TEST_F(SettleConfiguration, development_with_config_json_nested_past_the_bound_starts_with_the_defaults) {
  program_.write("config.json", R"({"updater_ui": {"game_name": "Dev"}, "x": )" + std::string(100000, '['));
  const Config c = settle_configuration(start(RunMode::Development));
  EXPECT_EQ(c.GAME_NAME, "Orvanel");
  EXPECT_EQ(c.CLIENT_KEYS, builtin_table);
}

TEST_F(SettleConfiguration, development_with_a_folder_for_config_json_keeps_the_defaults) {
  std::filesystem::create_directory(program_.path() / "config.json");
  EXPECT_EQ(settle_configuration(start(RunMode::Development)).GAME_NAME, "Orvanel");
}

#ifndef _WIN32
TEST_F(SettleConfiguration, development_with_a_named_pipe_for_config_json_starts_with_the_defaults) {
  // Nobody writes into the pipe: opening it to read would wait for ever.
  ASSERT_EQ(::mkfifo((program_.path() / "config.json").c_str(), 0600), 0);
  EXPECT_EQ(settle_configuration(start(RunMode::Development)).GAME_NAME, "Orvanel");
}
#endif

TEST_F(SettleConfiguration, packaged_ignores_config_json) {
  program_.write("config.json", R"({"updater_ui": {"game_name": "Dev"}})");
  const Config c = settle_configuration(start(RunMode::Packaged));
  EXPECT_EQ(c.GAME_NAME, "Orvanel");
  EXPECT_EQ(c.RUN_MODE, RunMode::Packaged);
}

TEST_F(SettleConfiguration, development_finds_resources_in_the_working_folder) {
  program_.write("config.json", R"({"paths": {"banner_relative_path": "art/b.png",
                                              "game_exe_relative_path": "../game/./g.exe",
                                              "settings_filename": "u.ini"}})");
  const Config c = settle_configuration(start(RunMode::Development));
  const std::string program = program_.path().string();
  const std::string working = working_.path().string();
  EXPECT_EQ(c.BASE_PATH, program);
  EXPECT_EQ(c.BANNER_FILE, platform::join_path(working, "art/b.png"));
  EXPECT_EQ(c.ICON_FILE, platform::join_path(working, "icon.ico"));
  // Joined, not normalised again and not confined to the base path.
  EXPECT_EQ(c.GAME_EXE, platform::join_path(program, platform::normalize_path("../game/g.exe")));
  EXPECT_EQ(c.SETTINGS_FILE, platform::join_path(program, "u.ini"));
}

TEST_F(SettleConfiguration, packaged_finds_resources_in_the_package) {
  const Config c = settle_configuration(start(RunMode::Packaged));
  const std::string resources = (program_.path() / "resources").string();
  EXPECT_EQ(c.BASE_PATH, program_.path().string());
  EXPECT_EQ(c.BANNER_FILE, platform::join_path(resources, "banner.png"));
  EXPECT_EQ(c.ICON_FILE, platform::join_path(resources, "icon.ico"));
  EXPECT_EQ(c.GAME_EXE, platform::join_path(program_.path().string(), c.GAME_EXE_RELATIVE_PATH));
}

}  // namespace
}  // namespace updater
