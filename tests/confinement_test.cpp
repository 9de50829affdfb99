#include "trust/confinement.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <cstring>
#endif

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/config.hpp"
#include "platform/links.hpp"
#include "platform/paths.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/throws.hpp"
#include "trust/errors.hpp"
#include "trust/unicode_categories.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

Config config_with_base(const fs::path& base) {
  Config config = builtin_config();
  config.BASE_PATH = base.string();
  return config;
}

// `rel_path` below `base`, as the local path writes it on this system.
std::string below(const fs::path& base, std::string rel_path) {
#ifdef _WIN32
  for (char& c : rel_path) {
    if (c == '/') c = '\\';
  }
#endif
  return base.string() + platform::native_separator + rel_path;
}

// The message of the refusal, or "" when the path was accepted.
// Any other kind of failure gives a text that no refusal's message equals.
std::string refusal_of(std::string_view rel_path) {
  return test::thrown_message<ManifestSecurityError>([&] { sanitize_manifest_rel_path(rel_path); })
      .value_or("");
}

std::string refusal_of_value(const ordered_json& rel_path) {
  return test::thrown_message<ManifestSecurityError>([&] { sanitize_manifest_rel_path(rel_path); })
      .value_or("");
}

// --- The written form ------------------------------------------------------

class WrittenForm : public ::testing::Test {
 protected:
  test::TempDir game;
  test::ConfigScope scope{config_with_base(game.path())};
};

struct RefusalCase {
  const char* name;
  std::string_view rel_path;
  std::string_view message;
};

TEST_F(WrittenForm, each_test_refuses_with_its_message) {
  const RefusalCase cases[] = {
      {"empty text", "", "Invalid path entry: ''"},
      {"backslash separator", "a\\b", "Unsafe path in manifest: 'a\\\\b'"},
      {"every backslash doubled", "\\\\x\\", "Unsafe path in manifest: '\\\\\\\\x\\\\'"},
      {"drive letter before the root test", "C:/x", "Unsafe path in manifest: 'C:/x'"},
      {"alternate stream", "file.txt:stream", "Unsafe path in manifest: 'file.txt:stream'"},
      {"backslash before the root test", "/a\\b", "Unsafe path in manifest: '/a\\\\b'"},
      {"root", "/etc/x", "Absolute path in manifest: '/etc/x'"},
      {"share", "//server/share/x", "Absolute path in manifest: '//server/share/x'"},
      {"lone slash", "/", "Absolute path in manifest: '/'"},
      {"doubled slash", "a//b", "Path traversal attempt in manifest: 'a//b'"},
      {"trailing slash", "a/", "Path traversal attempt in manifest: 'a/'"},
      {"leading dot", "./a", "Path traversal attempt in manifest: './a'"},
      {"inner dot", "a/./b", "Path traversal attempt in manifest: 'a/./b'"},
      {"inner parent", "a/../b", "Path traversal attempt in manifest: 'a/../b'"},
      {"parent alone", "..", "Path traversal attempt in manifest: '..'"},
      {"dot alone", ".", "Path traversal attempt in manifest: '.'"},
      {"trailing parent", "a/..", "Path traversal attempt in manifest: 'a/..'"},
      {"quoted in double quotes", "it's/../x", "Path traversal attempt in manifest: \"it's/../x\""},
      {"tab escaped", "a\t/", "Path traversal attempt in manifest: 'a\\t/'"},
  };
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(refusal_of(c.rel_path), c.message) << c.name;
  }
}

TEST_F(WrittenForm, sound_paths_pass_and_map_below_the_game_folder) {
  const std::string_view cases[] = {
      "...",
      "a..",
      ".cfg",
      "a.",
      "name with spaces.txt",
      "Größe/çà.dat",
      "system/orvanel.exe",
      "deep/er/and/deeper/file",
      " lead",
      "日本/語",
  };
  for (std::string_view rel_path : cases) {
    EXPECT_EQ(sanitize_manifest_rel_path(rel_path), below(game.path(), std::string(rel_path))) << rel_path;
  }
}

#ifndef _WIN32
TEST_F(WrittenForm, base_written_with_a_trailing_separator_or_dots_is_normalised) {
  const std::string base = game.path().string();
  const std::string spellings[] = {
      base + "/", base + "//", base + "/./",
      game.path().parent_path().string() + "/x/../" + game.path().filename().string()};
  for (const std::string& spelling : spellings) {
    Config config = config_with_base(game.path());
    config.BASE_PATH = spelling;
    test::ConfigScope inner(config);
    EXPECT_EQ(sanitize_manifest_rel_path("a/b"), base + "/a/b") << spelling;
  }
}

#endif

TEST_F(WrittenForm, path_longer_than_any_the_system_opens_maps_below_the_game_folder) {
  // Long names keep the part that the system might open to few components.
  std::string rel_path;
  for (int i = 0; i < 1000; ++i) rel_path += std::string(250, static_cast<char>('a' + i % 26)) + "/";
  rel_path += "file.txt";
  EXPECT_EQ(sanitize_manifest_rel_path(rel_path), below(game.path(), rel_path));
  EXPECT_EQ(platform::resolve_links(below(game.path(), rel_path)),
            below(platform::resolve_links(game.path().string()), rel_path));
}

TEST_F(WrittenForm, missing_game_folder_still_holds_paths_below_it) {
  test::ConfigScope scope(config_with_base(game.path() / "NotYet"));
  EXPECT_EQ(sanitize_manifest_rel_path("a/b"), below(game.path() / "NotYet", "a/b"));
}

TEST_F(WrittenForm, json_value_that_is_not_text_is_an_invalid_entry) {
  const ordered_json values[] = {
      nullptr, 7, 1.5, true, ordered_json::array({"a"}), ordered_json{{"a", 1}}, ordered_json::object()};
  for (const ordered_json& value : values) {
    EXPECT_EQ(refusal_of_value(value), "Invalid path entry: " + value.dump()) << value.dump();
  }
}

TEST_F(WrittenForm, json_value_holding_bytes_that_are_not_utf8_is_printed_with_replacements) {
  EXPECT_EQ(refusal_of_value(ordered_json::array({"a\xff"})), "Invalid path entry: [\"a\xef\xbf\xbd\"]");
}

TEST_F(WrittenForm, json_text_takes_the_same_tests) {
  EXPECT_EQ(refusal_of_value(ordered_json("")), "Invalid path entry: ''");
  EXPECT_EQ(refusal_of_value(ordered_json("../x")), "Path traversal attempt in manifest: '../x'");
  EXPECT_EQ(sanitize_manifest_rel_path(ordered_json("updater.exe")), below(game.path(), "updater.exe"));
}

// --- The quoted form -------------------------------------------------------

struct QuotedCase {
  const char* name;
  std::string_view text;
  std::string_view quoted;
};

TEST(QuotedForm, writes_each_character_class_as_its_rule_says) {
  const QuotedCase cases[] = {
      {"plain", "a/b.txt", "'a/b.txt'"},
      {"empty", "", "''"},
      {"single quote only: double quotes", "it's", "\"it's\""},
      {"double quote only: single quotes", "say \"hi\"", "'say \"hi\"'"},
      {"both quotes: single quotes, singles escaped", "it's \"x\"", "'it\\'s \"x\"'"},
      {"backslash doubled", "a\\b", "'a\\\\b'"},
      {"tab, line feed, carriage return", "\t\n\r", "'\\t\\n\\r'"},
      {"other controls as \\x", std::string_view("\x00\x01\x1f", 3), "'\\x00\\x01\\x1f'"},
      {"delete", "\x7f", "'\\x7f'"},
      {"C1 control", "\xc2\x85", "'\\x85'"},
      {"no-break space",
       "a\xc2\xa0"
       "b",
       "'a\\xa0b'"},
      {"soft hyphen", "\xc2\xad", "'\\xad'"},
      {"accented letter unchanged", "\xc3\xa9", "'\xc3\xa9'"},
      {"inverted exclamation unchanged", "\xc2\xa1", "'\xc2\xa1'"},
      {"zero-width space as \\u", "\xe2\x80\x8b", "'\\u200b'"},
      {"line separator", "\xe2\x80\xa8", "'\\u2028'"},
      {"paragraph separator", "\xe2\x80\xa9", "'\\u2029'"},
      {"ideographic space", "\xe3\x80\x80", "'\\u3000'"},
      {"byte order mark", "\xef\xbb\xbf", "'\\ufeff'"},
      {"private use", "\xee\x80\x80", "'\\ue000'"},
      {"noncharacter", "\xef\xbf\xbf", "'\\uffff'"},
      {"unassigned", "\xcd\xb8", "'\\u0378'"},
      {"language tag as \\U", "\xf3\xa0\x80\x81", "'\\U000e0001'"},
      {"supplementary private use", "\xf4\x8f\xbf\xbd", "'\\U0010fffd'"},
      {"emoji unchanged", "\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
      {"CJK unchanged", "\xe6\x97\xa5", "'\xe6\x97\xa5'"},
      {"hex digits lower case", "\xef\xbf\xbe", "'\\ufffe'"},
  };
  for (const QuotedCase& c : cases) {
    EXPECT_EQ(quoted_form(c.text), c.quoted) << c.name;
  }
}

TEST(QuotedForm, bytes_outside_well_formed_utf8_are_written_by_value) {
  EXPECT_EQ(quoted_form("a\xff"
                        "b"),
            "'a\\xffb'");
  EXPECT_EQ(quoted_form("\xed\xa0\x80"), "'\\xed\\xa0\\x80'");  // an encoded surrogate
  EXPECT_EQ(quoted_form("\xc3"), "'\\xc3'");                    // cut short
}

// --- The character table ---------------------------------------------------

struct CategoryCase {
  const char* name;
  char32_t code_point;
  bool escaped;
};

TEST(UnicodeCategories, knows_the_escaped_categories_of_unicode_16) {
  const CategoryCase cases[] = {
      {"ASCII letter", U'A', false},
      {"delete is ASCII, not in the table", 0x7F, false},
      {"Cc first C1 control", 0x80, true},
      {"Cc last C1 control", 0x9F, true},
      {"Zs no-break space", 0xA0, true},
      {"Zs ogham space mark", 0x1680, true},
      {"Zs narrow no-break space", 0x202F, true},
      {"Zs ideographic space", 0x3000, true},
      {"Zl line separator", 0x2028, true},
      {"Zp paragraph separator", 0x2029, true},
      {"Cf soft hyphen", 0xAD, true},
      {"Cf arabic number sign", 0x0600, true},
      {"Cf zero-width joiner", 0x200D, true},
      {"Cf byte order mark", 0xFEFF, true},
      {"Cf kaithi number sign", 0x110BD, true},
      {"Cf language tag", 0xE0001, true},
      {"Cf last tag", 0xE007F, true},
      {"Cs first surrogate", 0xD800, true},
      {"Cs last surrogate", 0xDFFF, true},
      {"Co first private use", 0xE000, true},
      {"Co last private use of the BMP", 0xF8FF, true},
      {"Co plane 15", 0xF0000, true},
      {"Co last of plane 16", 0x10FFFD, true},
      {"Cn unassigned in Greek", 0x0378, true},
      {"Cn noncharacter FFFE", 0xFFFE, true},
      {"Cn noncharacter 10FFFF", 0x10FFFF, true},
      {"Cn plane 4", 0x40000, true},
      {"Cn still unassigned in 16.0, after the Garay block", 0x10D90, true},
      {"Cn still unassigned in 16.0, end of symbols and pictographs extended-A", 0x1FAFF, true},
      {"new in 16.0: Cyrillic capital letter tje", 0x1C89, false},
      {"new in 16.0: Latin capital letter rams horn", 0xA7CB, false},
      {"new in 16.0: Garay vowel sign a", 0x10D4A, false},
      {"new in 16.0: up-pointing go-kart", 0x1CC00, false},
      {"new in 16.0: face with bags under eyes", 0x1FAE9, false},
      {"new in 16.0: control picture for delete square checker board", 0x2427, false},
      {"Lo CJK ideograph", 0x4E00, false},
      {"So emoji", 0x1F600, false},
      {"So replacement character", 0xFFFD, false},
      {"Ll e acute", 0xE9, false},
      {"Po inverted exclamation", 0xA1, false},
      {"Mn combining acute", 0x0301, false},
      {"Lo last CJK extension H", 0x323AF, false},
  };
  for (const CategoryCase& c : cases) {
    EXPECT_EQ(in_escaped_category(c.code_point), c.escaped) << c.name;
  }
}

// --- Links on disk ---------------------------------------------------------

// root/Games is the game folder, with data/ and sub/ in it; root/Outside
// and root/Games2 lie beside it.
class LinkTree : public ::testing::Test {
 protected:
  LinkTree() {
    root = fs::canonical(dir.path());
    fs::create_directories(root / "Games" / "data");
    fs::create_directories(root / "Games" / "sub");
    fs::create_directories(root / "Outside");
    fs::create_directories(root / "Games2");
    dir.write("Games/data/file.txt", "x");
    dir.write("Games/plain.txt", "x");
  }

  void SetUp() override {
    // Windows grants links only to some accounts.
    std::error_code error = make_link(root / "Outside", root / "probe", true);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    // Some Windows emulations report success and make nothing.
    if (!fs::is_directory(root / "probe", error)) GTEST_SKIP() << "symbolic links are not made here";
    fs::remove(root / "probe");
  }

  static std::error_code make_link(const fs::path& target, const fs::path& at, bool folder) {
#ifdef _WIN32
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    if (::CreateSymbolicLinkW(at.wstring().c_str(), target.wstring().c_str(), flags)) return {};
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
#else
    std::error_code error;
    if (folder) {
      fs::create_directory_symlink(target, at, error);
    } else {
      fs::create_symlink(target, at, error);
    }
    return error;
#endif
  }

  // `link` (below root) pointing at `target`, written with "/" separators;
  // "{root}" in the target stands for the root folder.
  void link(const std::string& at, std::string target) {
    if (auto pos = target.find("{root}"); pos != std::string::npos)
      target.replace(pos, 6, root.generic_string());
    fs::path native = fs::path(target).make_preferred();
    fs::path link_path = fs::path(root / at).make_preferred();
    std::error_code error;
    bool folder = fs::is_directory(native.is_absolute() ? native : link_path.parent_path() / native, error);
    error = make_link(native, link_path, folder);
    ASSERT_FALSE(error) << at << ": " << error.message();
  }

  test::TempDir dir;
  fs::path root;
};

struct LinkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // at (below root), target
  std::string rel_path;
  bool passes;
};

TEST_F(LinkTree, links_are_judged_by_where_they_lead) {
  const LinkCase cases[] = {
      {"folder link to outside, relative", {{"Games/out", "../Outside"}}, "out/file.txt", false},
      {"folder link to outside, absolute", {{"Games/out", "{root}/Outside"}}, "out/file.txt", false},
      {"file link to outside", {{"Games/passwd", "{root}/Outside/passwd"}}, "passwd", false},
      {"link to the root of the system", {{"Games/top", "/"}}, "top/etc/x", false},
      {"link to the sibling with a common prefix", {{"Games/sib", "../Games2"}}, "sib/file", false},
      {"link to the parent", {{"Games/up", ".."}}, "up/Games/plain.txt", true},
      {"link to the parent, then out", {{"Games/up", ".."}}, "up/Outside/x", false},
      {"link to inside", {{"Games/alias", "data"}}, "alias/file.txt", true},
      {"link to the game folder itself", {{"Games/self", "."}}, "self/self/plain.txt", true},
      {"relative target counts from the link's folder",
       {{"Games/sub/up", "../data"}},
       "sub/up/file.txt",
       true},
      {"relative target climbing out from a subfolder",
       {{"Games/sub/up", "../../Outside"}},
       "sub/up/x",
       false},
      {"chain of links ending outside", {{"Games/a", "b"}, {"Games/b", "../Outside"}}, "a/x", false},
      {"chain of links ending inside", {{"Games/a", "b"}, {"Games/b", "data"}}, "a/file.txt", true},
      {"link whose target holds a link",
       {{"Games/a", "sub/../alias"}, {"Games/alias", "../Outside"}},
       "a/x",
       false},
      {"dangling link judged by its target outside",
       {{"Games/new.dll", "../Outside/missing.dll"}},
       "new.dll",
       false},
      {"dangling link to a missing absolute folder",
       {{"Games/new", "/nonexistent-folder/x"}},
       "new/y",
       false},
      {"dangling link judged by its target inside", {{"Games/new.dll", "data/missing.dll"}}, "new.dll", true},
      {"dangling target that climbs out once created",
       {{"Games/new.dll", "missing/../../Outside/x"}},
       "new.dll",
       false},
      {"loop inside stops where it is met", {{"Games/l1", "l2"}, {"Games/l2", "l1"}}, "l1/x", true},
      {"link to itself", {{"Games/me", "me"}}, "me/x", true},
      {"loop reached through a link to outside",
       {{"Games/out", "../Outside/l1"}, {"Outside/l1", "l2"}, {"Outside/l2", "l1"}},
       "out/x",
       false},
      {"missing folders are appended", {}, "new/folder/file.txt", true},
      {"a path through a file ends resolution", {}, "plain.txt/x", true},
      {"a name too long ends resolution", {}, std::string(300, 'n') + "/x", true},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [at, target] : c.links) link(at, target);
    test::ConfigScope scope(config_with_base(root / "Games"));
    const std::string local = below(root / "Games", c.rel_path);
    if (c.passes) {
      EXPECT_EQ(sanitize_manifest_rel_path(c.rel_path), local);
    } else {
      EXPECT_EQ(refusal_of(c.rel_path), "Path escapes game folder: '" + c.rel_path + "'");
    }
    for (const auto& [at, target] : c.links) fs::remove(root / at);
  }
}

TEST_F(LinkTree, game_folder_reached_through_a_link_holds_its_files) {
  link("GamesLink", "Games");
  link("Games/alias", "data");
  link("Games/direct", "{root}/Games/data");
  link("Games/out", "../Outside");
  test::ConfigScope scope(config_with_base(root / "GamesLink"));
  EXPECT_EQ(sanitize_manifest_rel_path("data/file.txt"), below(root / "GamesLink", "data/file.txt"));
  EXPECT_EQ(sanitize_manifest_rel_path("alias/file.txt"), below(root / "GamesLink", "alias/file.txt"));
  EXPECT_EQ(sanitize_manifest_rel_path("direct/file.txt"), below(root / "GamesLink", "direct/file.txt"));
  EXPECT_EQ(refusal_of("out/x"), "Path escapes game folder: 'out/x'");
}

TEST_F(LinkTree, every_call_looks_at_the_disk_afresh) {
  test::ConfigScope scope(config_with_base(root / "Games"));
  EXPECT_EQ(sanitize_manifest_rel_path("later/x"), below(root / "Games", "later/x"));
  link("Games/later", "../Outside");
  EXPECT_EQ(refusal_of("later/x"), "Path escapes game folder: 'later/x'");

  // A folder that exists, then is replaced by a link to outside.
  dir.write("Games/swap/x", "in");
  dir.write("Outside/x", "out");
  EXPECT_EQ(sanitize_manifest_rel_path("swap/x"), below(root / "Games", "swap/x"));
  fs::remove_all(root / "Games" / "swap");
  link("Games/swap", "../Outside");
  EXPECT_EQ(refusal_of("swap/x"), "Path escapes game folder: 'swap/x'");
  fs::remove(root / "Games" / "swap");
  fs::remove(root / "Games" / "later");
}

#ifndef _WIN32
struct ResolveCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;
  std::string path;      // below root
  std::string resolved;  // below root
};

TEST_F(LinkTree, resolution_follows_links_and_appends_what_it_cannot_follow) {
  const ResolveCase cases[] = {
      {"no links", {}, "Games/data/file.txt", "Games/data/file.txt"},
      {"missing tail appended", {}, "Games/new/a/b", "Games/new/a/b"},
      {"parent after a missing folder taken lexically", {}, "Games/new/../data", "Games/data"},
      {"relative link", {{"Games/alias", "data"}}, "Games/alias/file.txt", "Games/data/file.txt"},
      {"dangling link replaced by its target",
       {{"Games/d", "../Outside/none"}},
       "Games/d/x",
       "Outside/none/x"},
      {"loop stops at the link where it is met",
       {{"Games/l1", "l2"}, {"Games/l2", "l1"}},
       "Games/l1/x",
       "Games/l1/x"},
      {"loop met behind a link",
       {{"Games/a", "l1"}, {"Games/l1", "l2"}, {"Games/l2", "l1"}},
       "Games/a/x",
       "Games/l1/x"},
      {"a link met twice is resolved once", {{"Games/s", "sub"}}, "Games/s/../s/../data", "Games/data"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [at, target] : c.links) link(at, target);
    EXPECT_EQ(platform::resolve_links((root / c.path).string()), (root / c.resolved).string());
    for (const auto& [at, target] : c.links) fs::remove(root / at);
  }
}

// The base and a path below it resolved in one walk give what two walks give.
TEST_F(LinkTree, a_pair_resolves_as_the_base_and_the_target_each_by_itself) {
  struct PairCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;
    std::string base;  // below root
    std::string rest;  // below the base
  };
  const PairCase cases[] = {
      {"no links", {}, "Games", "data/file.txt"},
      {"no links, a folder", {}, "Games", "data"},
      {"missing tail", {}, "Games", "new/a/b"},
      {"a path through a file", {}, "Games", "plain.txt/x"},
      {"a link as the last component", {{"Games/last", "plain.txt"}}, "Games", "last"},
      {"a link to outside as the last component", {{"Games/last", "../Outside"}}, "Games", "last"},
      {"base written with a dot and a doubled separator", {}, "Games/./sub/..//", "data/file.txt"},
      {"base reached through a link", {{"alias", "Games"}}, "alias", "data/file.txt"},
      {"base is a dangling link", {{"gone", "Outside/none"}}, "gone", "data/x"},
      {"base is missing", {}, "Missing/Games", "data/x"},
      {"base in a loop", {{"l1", "l2"}, {"l2", "l1"}}, "l1", "data/x"},
      {"link below the base leaving it", {{"Games/out", "../Outside"}}, "Games", "out/x"},
      {"absolute link below the base", {{"Games/abs", "{root}/Games2"}}, "Games", "abs/x"},
      {"link below the base back through the base's link",
       {{"alias", "Games"}, {"Games/up", "../alias/sub"}},
       "alias",
       "up/x"},
      {"loop below the base", {{"Games/m1", "m2"}, {"Games/m2", "m1"}}, "Games", "m1/x"},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [at, target] : c.links) link(at, target);
    const std::string base = (root / c.base).string();
    const std::string target = (root / c.base / c.rest).string();
    const platform::ResolvedPair pair = platform::resolve_links_pair(base, target);
    EXPECT_EQ(pair.base, platform::resolve_links(base));
    EXPECT_EQ(pair.target, platform::resolve_links(target));
    for (const auto& [at, target_of_link] : c.links) fs::remove(root / at);
  }
}

TEST(LiesWithin, components_count_whole) {
  struct Case {
    const char* base;
    const char* target;
    bool within;
  };
  const Case cases[] = {
      {"/g/Games", "/g/Games", true}, {"/g/Games", "/g/Games/a", true},  {"/g/Games", "/g/Games2", false},
      {"/g/Games", "/g/Game", false}, {"/g/Games", "/g/games/a", false}, {"/g/Games", "/g", false},
      {"/", "/anything", true},       {"/g/Games", "/h/Games", false},   {"/g/Games/", "/g/Games/a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::lies_within(c.base, c.target), c.within) << c.base << " / " << c.target;
  }
}

#else
TEST(LiesWithin, drives_and_shares_compare_without_case_components_whole) {
  struct Case {
    const char* base;
    const char* target;
    bool within;
  };
  const Case cases[] = {
      {"C:\\Games\\Orvanel", "C:\\Games\\Orvanel", true},
      {"C:\\Games\\Orvanel", "C:\\Games\\Orvanel\\system\\orvanel.exe", true},
      {"C:\\Games\\Orvanel", "c:\\Games\\Orvanel\\x", false},  // the run is spelt as the target spells it
      {"C:\\Games\\Orvanel", "C:\\Games\\Orvanel2\\x", false},
      {"C:\\Games\\Orvanel", "C:\\Games\\x", false},
      {"C:\\Games\\Orvanel", "D:\\Games\\Orvanel\\x", false},
      {"C:\\Games\\Orvanel", "\\\\server\\share\\Games\\Orvanel", false},
      {"\\\\server\\share\\Orvanel", "\\\\server\\share\\Orvanel\\x", true},
      {"\\\\server\\share\\Orvanel", "\\\\server\\other\\Orvanel\\x", false},
      {"C:\\", "C:\\anything", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::lies_within(c.base, c.target), c.within) << c.base << " / " << c.target;
  }
}

// A junction at `at` (a new folder) to the folder `target`; false where the
// file system takes no junctions.
bool make_junction(const fs::path& target, const fs::path& at) {
  fs::create_directory(at);
  const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  const std::wstring print = fs::absolute(target).wstring();
  const std::size_t sub_bytes = substitute.size() * 2, print_bytes = print.size() * 2;
  // Tag, data length, reserved; name offsets and lengths; both names, each
  // followed by a terminating null.
  std::vector<unsigned char> data(16 + sub_bytes + 2 + print_bytes + 2, 0);
  auto put16 = [&](std::size_t offset, std::size_t value) {
    const auto v = static_cast<std::uint16_t>(value);
    std::memcpy(&data[offset], &v, 2);
  };
  const std::uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(&data[0], &tag, 4);
  put16(4, data.size() - 8);
  put16(8, 0);
  put16(10, sub_bytes);
  put16(12, sub_bytes + 2);
  put16(14, print_bytes);
  std::memcpy(&data[16], substitute.data(), sub_bytes);
  std::memcpy(&data[16 + sub_bytes + 2], print.data(), print_bytes);
  HANDLE folder = ::CreateFileW(at.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, data.data(),
                                    static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr);
  ::CloseHandle(folder);
  return ok != 0;
}

TEST(Junction, junctions_are_judged_by_where_they_lead) {
  test::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "Games" / "data");
  fs::create_directories(root / "Outside");
  fs::create_directories(root / "Games2");
  if (!make_junction(root / "Outside", root / "Games" / "out")) GTEST_SKIP() << "no junctions here";
  ASSERT_TRUE(make_junction(root / "Games" / "data", root / "Games" / "in"));
  ASSERT_TRUE(make_junction(root / "Games2", root / "Games" / "sib"));
  test::ConfigScope scope(config_with_base(root / "Games"));
  EXPECT_EQ(refusal_of("out/x"), "Path escapes game folder: 'out/x'");
  EXPECT_EQ(refusal_of("sib/x"), "Path escapes game folder: 'sib/x'");
  EXPECT_EQ(sanitize_manifest_rel_path("in/x"), below(root / "Games", "in/x"));
  EXPECT_EQ(sanitize_manifest_rel_path("IN/x"), below(root / "Games", "IN/x"));
}

// The pair is resolved with fewer opens when the file's own path begins
// with the game folder as written; the results must not show it.
TEST(ResolvedPair, resolves_as_the_base_and_the_target_each_by_itself) {
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "Games" / "data");
  fs::create_directories(root / "Games" / "Empty");
  dir.write("Games/data/File.txt", "x");
  dir.write("Games/plain.txt", "x");
  const bool junctions = make_junction(root / "Games", root / "alias") &&
                         make_junction(root / "Games" / "data", root / "Games" / "in") &&
                         make_junction(root / "Missing" / "nowhere", root / "Games" / "gone");
  struct PairCase {
    const char* name;
    std::string base;  // below the root
    std::string rest;  // below the base
  };
  std::vector<PairCase> cases = {
      {"no links", "Games", "data\\File.txt"},
      {"a folder", "Games", "data"},
      {"the file named in another letter case", "Games", "DATA\\file.TXT"},
      {"the base named in another letter case", "GAMES", "data\\File.txt"},
      {"base written with a trailing separator", "Games\\", "data\\File.txt"},
      {"base written with forward slashes and dots", "Games/./data/..", "data\\File.txt"},
      {"missing tail", "Games", "new\\a\\b"},
      {"a missing file in a folder", "Games", "data\\new.bin"},
      {"a missing file in the base", "Games", "new.bin"},
      {"a missing file, the base named in another letter case", "GAMES", "data\\new.bin"},
      {"a missing file in an empty folder", "Games", "Empty\\new.bin"},
      {"a path through a file", "Games", "plain.txt\\x"},
      {"base is missing", "Missing\\Games", "data\\x"},
  };
  if (junctions) {
    cases.push_back({"base reached through a junction", "alias", "data\\File.txt"});
    cases.push_back({"a junction below the base", "Games", "in\\File.txt"});
    cases.push_back({"a missing file, the base reached through a junction", "alias", "data\\new.bin"});
    cases.push_back({"a missing file below a junction below the base", "Games", "in\\new.bin"});
    cases.push_back({"a missing file in a folder through a junction", "alias", "in\\new.bin"});
    cases.push_back({"a junction to a missing folder", "Games", "gone"});
    cases.push_back({"a file below a junction to a missing folder", "Games", "gone\\new.bin"});
  }
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = root.string() + "\\" + c.base;
    const std::string target = platform::normalize_path(root.string() + "\\" + c.base + "\\" + c.rest);
    // What the caller saw at the target changes only the order of the looks.
    for (const auto seen : {platform::TargetSeen::Unknown, platform::TargetSeen::Missing}) {
      const platform::ResolvedPair pair = platform::resolve_links_pair(base, target, seen);
      EXPECT_EQ(pair.base, platform::resolve_links(base)) << static_cast<int>(seen);
      EXPECT_EQ(pair.target, platform::resolve_links(target)) << static_cast<int>(seen);
    }
  }
}

TEST(WindowsLocalPath, game_folder_on_a_drive_gives_backslashed_local_paths) {
  Config config = builtin_config();
  config.BASE_PATH = "C:\\Games\\Orvanel";
  test::ConfigScope scope(config);
  EXPECT_EQ(sanitize_manifest_rel_path("system/orvanel.exe"), "C:\\Games\\Orvanel\\system\\orvanel.exe");
}
#endif

}  // namespace
}  // namespace updater
