// Links made by the host system, judged by a Windows build that runs under
// an emulation of Windows: such an emulation makes no symbolic links or
// junctions itself, but shows those of the host's file system as reparse
// points and follows them. tests/support/make_host_link_tree.sh builds the
// tree before these tests run.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "platform/links.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/throws.hpp"
#include "trust/confinement.hpp"
#include "trust/errors.hpp"

#ifndef UPDATER_HOST_LINK_TREE
#error "UPDATER_HOST_LINK_TREE names the folder that make_host_link_tree.sh builds"
#endif

namespace updater {
namespace {

namespace fs = std::filesystem;

// The Windows path under which this process sees the host path `unix_path`;
// "" where the system offers no such mapping (a real Windows).
std::string windows_path_of(const std::string& unix_path) {
  using ToDos = LPWSTR(CDECL*)(LPCSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return "";
  auto to_dos =
      reinterpret_cast<ToDos>(reinterpret_cast<void*>(::GetProcAddress(kernel, "wine_get_dos_file_name")));
  if (to_dos == nullptr) return "";
  LPWSTR dos = to_dos(unix_path.c_str());
  if (dos == nullptr) return "";
  // The configuration carries its paths in UTF-8.
  std::string out = platform::utf8_from_utf16(dos);
  ::HeapFree(::GetProcessHeap(), 0, dos);
  return out;
}

Config config_with_base(const std::string& base) {
  Config config = builtin_config();
  config.BASE_PATH = base;
  return config;
}

// `rel_path` below `base`, backslashed as the local path writes it.
std::string below(const std::string& base, std::string rel_path) {
  for (char& c : rel_path) {
    if (c == '/') c = '\\';
  }
  return base + '\\' + rel_path;
}

// The local path of `rel_path`, or the message of its refusal (any other
// kind of failure gives a text that no refusal's message equals).
std::string outcome_of(std::string_view rel_path) {
  std::string local_path;
  const auto refusal =
      test::thrown_message<ManifestSecurityError>([&] { local_path = sanitize_manifest_rel_path(rel_path); });
  return refusal.value_or(local_path);
}

std::string escape_message(const std::string& rel_path) {
  return "Path escapes game folder: '" + rel_path + "'";
}

// ROOT/Games is the game folder; ROOT/Outside and ROOT/Games2 lie beside it.
class HostLinkTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = windows_path_of(UPDATER_HOST_LINK_TREE);
    if (root.empty()) GTEST_SKIP() << "no host file system shown here: these links are made by the host";
    games = root + "\\Games";
    std::error_code error;
    if (!fs::is_regular_file(games + "\\data\\file.txt", error))
      GTEST_SKIP() << "the link tree is missing: run tests/support/make_host_link_tree.sh "
                   << UPDATER_HOST_LINK_TREE;
    if (!fs::is_regular_file(games + "\\alias\\file.txt", error))
      GTEST_SKIP() << "links made by the host are not followed here";
  }

  std::string root;
  std::string games;
};

struct JudgedCase {
  const char* name;
  std::string rel_path;
  bool passes;
};

TEST_F(HostLinkTree, links_are_judged_by_where_they_lead) {
  const JudgedCase cases[] = {
      {"folder link to outside, relative", "out/file.txt", false},
      {"folder link to outside, absolute", "outabs/file.txt", false},
      {"file link to outside", "passwd", false},
      {"link to the root of the system", "top/etc/x", false},
      {"link to the sibling with a common prefix", "sib/file", false},
      {"link to the parent", "up/Games/plain.txt", true},
      {"link to the parent, then out", "up/Outside/x", false},
      {"link to inside", "alias/file.txt", true},
      {"file link to inside", "file-in.txt", true},
      {"absolute link to inside", "direct/file.txt", true},
      {"link to the game folder itself", "self/self/plain.txt", true},
      {"relative target counts from the link's folder", "sub/up/file.txt", true},
      {"relative target climbing out from a subfolder", "sub/out/x", false},
      {"chain of links ending outside", "chain-out-1/x", false},
      {"chain of links ending inside", "chain-in-1/file.txt", true},
      {"link to outside named in another letter case", "OUT/x", false},
      {"link to inside named in another letter case", "ALIAS/file.txt", true},
      {"missing folders below a link to inside are appended", "alias/new/file.txt", true},
      {"missing folders below a link to outside are refused", "out/new/file.txt", false},
  };
  test::ConfigScope scope(config_with_base(games));
  for (const JudgedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_of(c.rel_path), c.passes ? below(games, c.rel_path) : escape_message(c.rel_path));
  }
}

TEST_F(HostLinkTree, game_folder_reached_through_a_link_holds_its_files) {
  const std::string base = root + "\\GamesLink";
  test::ConfigScope scope(config_with_base(base));
  EXPECT_EQ(outcome_of("data/file.txt"), below(base, "data/file.txt"));
  EXPECT_EQ(outcome_of("alias/file.txt"), below(base, "alias/file.txt"));
  EXPECT_EQ(outcome_of("direct/file.txt"), below(base, "direct/file.txt"));
  EXPECT_EQ(outcome_of("out/x"), escape_message("out/x"));
  EXPECT_EQ(outcome_of("sib/x"), escape_message("sib/x"));
}

struct ResolveCase {
  const char* name;
  std::string path;      // below the root
  std::string resolved;  // below the root
};

TEST_F(HostLinkTree, resolution_follows_links_in_the_stored_letter_case) {
  const ResolveCase cases[] = {
      {"no links", "Games\\data\\file.txt", "Games\\data\\file.txt"},
      {"stored letter case restored", "GAMES\\DATA\\FILE.TXT", "Games\\data\\file.txt"},
      {"relative link", "Games\\alias\\file.txt", "Games\\data\\file.txt"},
      {"link named in another letter case", "Games\\ALIAS\\file.txt", "Games\\data\\file.txt"},
      {"chain of links", "Games\\chain-out-1\\passwd", "Outside\\passwd"},
      {"missing tail appended behind a link", "Games\\out\\new\\x", "Outside\\new\\x"},
      {"game folder through a link", "GamesLink\\plain.txt", "Games\\plain.txt"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::resolve_links(root + "\\" + c.path), root + "\\" + c.resolved);
  }
}

TEST_F(HostLinkTree, a_pair_resolves_as_the_base_and_the_target_each_by_itself) {
  const char* bases[] = {"Games", "GAMES", "GamesLink", "Games\\sub\\.."};
  const char* rests[] = {"data\\file.txt",
                         "DATA\\FILE.TXT",
                         "plain.txt",
                         "alias\\file.txt",
                         "self\\self\\plain.txt",
                         "up\\Games\\plain.txt",
                         "out\\passwd",
                         "passwd",
                         "file-in.txt",
                         "sub\\up\\file.txt",
                         "loop-1\\x",
                         "out\\new\\x",
                         "new\\x"};
  for (const char* base_name : bases) {
    for (const char* rest : rests) {
      SCOPED_TRACE(std::string(base_name) + " + " + rest);
      const std::string base = root + "\\" + base_name;
      const std::string target = platform::normalize_path(base + "\\" + rest);
      const platform::ResolvedPair pair = platform::resolve_links_pair(base, target);
      EXPECT_EQ(pair.base, platform::resolve_links(base));
      EXPECT_EQ(pair.target, platform::resolve_links(target));
    }
  }
}

TEST_F(HostLinkTree, dangling_links_are_judged_by_their_targets) {
  // The host's dangling link is only seen when it reads as a reparse point.
  if (platform::resolve_links(games + "\\dangling-out.dll") == games + "\\dangling-out.dll")
    GTEST_SKIP() << "a dangling link made by the host does not read as a reparse point here";
  test::ConfigScope scope(config_with_base(games));
  EXPECT_EQ(outcome_of("dangling-out.dll"), escape_message("dangling-out.dll"));
  EXPECT_EQ(outcome_of("dangling-in.dll"), below(games, "dangling-in.dll"));
}

TEST_F(HostLinkTree, loop_inside_stops_where_it_is_met) {
  test::ConfigScope scope(config_with_base(games));
  EXPECT_EQ(outcome_of("loop-1/x"), below(games, "loop-1/x"));
}

}  // namespace
}  // namespace updater
