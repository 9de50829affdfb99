// The publishing tool's refusals of game trees: every name the updater would
// refuse or could not install is refused before anything is written, and
// the manifest's paths follow the updater's rules.
#include "tests/support/publish_fixture.hpp"

namespace updater {
namespace {

TEST_F(Publish, the_updaters_name_is_refused_only_at_the_root_and_follows_the_option) {
  game_.write("data/updater.exe", "a game file of that name, in a folder");
  game_.write("launcher.exe", "MZ");
  BuildOptions options{game_.path().native(), out_.file("a").native(), 0, {}};
  EXPECT_EQ(publish::build_client_folder(options, SigningKey::load(key_file_)).files, 2u);
  options.client_dir = out_.file("b").native();
  options.scan.updater_name = "Launcher.exe";
  EXPECT_TRUE(test::throws<publish::RefusedTree>(
      [&] { publish::build_client_folder(options, SigningKey::load(key_file_)); },
      "'launcher.exe' has the name of the updater itself, whose file is held while it runs; the updater "
      "could "
      "never install it"));
  EXPECT_FALSE(fs::exists(out_.file("b")));
}

// --- refusals ---------------------------------------------------------------

struct Refusal {
  const char* name;
  std::function<void(const test::TempDir& game, const test::TempDir& outside)> make;
  std::string problem;          // exact, or a prefix when it ends in "..."
  std::string other_side = {};  // the prefix when the collision is met from the other name
};

TEST_F(Publish, build_refuses_what_the_updater_would_refuse_or_could_not_install_and_writes_nothing) {
  const std::vector<Refusal> rows = {
      {"backslash", [](auto& g, auto&) { g.write("a\\b.txt", "x"); },
       "'a\\\\b.txt' holds a backslash, which the updater refuses"},
      {"colon", [](auto& g, auto&) { g.write("dir/c:d.txt", "x"); },
       "'dir/c:d.txt' holds a colon, which the updater refuses"},
      {"not UTF-8", [](auto& g, auto&) { g.write("bad\xff.txt", "x"); },
       "'bad\\xff.txt' is not valid UTF-8, which the updater refuses"},
      {"link leaving the folder",
       [](auto& g, auto& o) { fs::create_symlink(o.write("secret", "s"), g.file("out")); },
       "'out' is a link that leaves the game folder (to '..."},
      {"relative link climbing out",
       [](auto& g, auto&) { fs::create_symlink("../../etc/hostname", g.file("host")); },
       "'host' is a link that leaves the game folder (to '..."},
      {"dangling link", [](auto& g, auto&) { fs::create_symlink("nowhere", g.file("gone")); },
       "'gone' is a link whose target is missing"},
      {"link to a folder",
       [](auto& g, auto&) {
         g.write("real/f", "x");
         fs::create_directory_symlink("real", g.file("alias"));
       },
       "'alias' is a link to a folder; only links to files are published (as copies)"},
      {"named pipe", [](auto& g, auto&) { ASSERT_EQ(::mkfifo(g.file("pipe").c_str(), 0600), 0); },
       "'pipe' is a named pipe, which cannot be published"},
      {"trailing dot", [](auto& g, auto&) { g.write("save./x", "x"); },
       "'save.' has a component ending in a space or a dot, which Windows drops"},
      {"trailing space", [](auto& g, auto&) { g.write("x ", "x"); },
       "'x ' has a component ending in a space or a dot, which Windows drops"},
      {"device name", [](auto& g, auto&) { g.write("data/Con.txt", "x"); },
       "'data/Con.txt' has a component that is a reserved device name on Windows"},
      {"character Windows forbids", [](auto& g, auto&) { g.write("what?.txt", "x"); },
       "'what?.txt' holds '?', which Windows does not allow in a name"},
      {"control character", [](auto& g, auto&) { g.write("tab\there", "x"); },
       "'tab\\x09here' holds a control character, which Windows does not allow in a name"},
      {"names differing only in case",
       [](auto& g, auto&) {
         g.write("Data/a", "x");
         g.write("data/b", "y");
       },
       "'data' differs only in letter case from 'Data'; the two are one file on Windows...",
       "'Data' differs only in letter case from 'data'"},
      {"non-ASCII names differing only in case",
       [](auto& g, auto&) {
         g.write("\xc3\x89quipe.cfg", "x");
         g.write("\xc3\xa9quipe.cfg", "y");
       },
       "'\xc3\xa9quipe.cfg' differs only in letter case from '\xc3\x89quipe.cfg'...",
       "'\xc3\x89quipe.cfg' differs only in letter case from '\xc3\xa9quipe.cfg'"},
      {"document name at the root", [](auto& g, auto&) { g.write("manifest.json", "{}"); },
       "'manifest.json' has the name of a document that the client folder holds itself"},
      {"the updater's settings file at the root", [](auto& g, auto&) { g.write("Updater.INI", "[x]"); },
       "'Updater.INI' has the name of the settings file that the updater keeps beside itself"},
      {"the release metadata's name at the root",
       [](auto& g, auto&) { g.write("release_metadata.signed", "x"); },
       "'release_metadata.signed' has the name of a document that the client folder holds itself"},
      {"the record of installed releases at the root",
       [](auto& g, auto&) { g.write("Updater_Releases.txt", "x 1\n"); },
       "'Updater_Releases.txt' has the name of the record of installed releases that the updater keeps "
       "beside "
       "itself"},
      {"the record of installed files at the root",
       [](auto& g, auto&) { g.write("Updater-Record.json", "{}"); },
       "'Updater-Record.json' has the name of a file that the updater keeps beside itself for its runs"},
      {"the run's lock file at the root", [](auto& g, auto&) { g.write("updater.lock", ""); },
       "'updater.lock' has the name of a file that the updater keeps beside itself for its runs"},
      {"larger than the updater installs", [](auto& g, auto&) { g.write("big", std::string(1025, 'b')); },
       "'big' is 1025 bytes, more than the 1024 bytes that the updater installs"},
      {"the updater's own file at the root", [](auto& g, auto&) { g.write("updater.exe", "MZ"); },
       "'updater.exe' has the name of the updater itself, whose file is held while it runs; the updater "
       "could "
       "never install it"},
      {"the updater's own file in other letters", [](auto& g, auto&) { g.write("Updater.EXE", "MZ"); },
       "'Updater.EXE' has the name of the updater itself, whose file is held while it runs; the updater "
       "could "
       "never install it"},
  };
  for (const auto& row : rows) {
    test::TempDir game, outside, out;
    game.write("fine/file.txt", "fine");
    row.make(game, outside);
    BuildOptions options{game.path().native(), out.file("client").native(), 0, {1024}};
    const auto build = [&] { publish::build_client_folder(options, SigningKey::load(key_file_)); };
    const std::string problem = row.problem;
    if (problem.ends_with("...")) {
      // The case collision may be met from either side. One problem is
      // the whole message: a second would follow on a line of its own.
      const std::string message = test::thrown_message<publish::RefusedTree>(build).value_or("built");
      EXPECT_EQ(message.find('\n'), std::string::npos) << row.name << ": " << message;
      EXPECT_TRUE(message.starts_with(problem.substr(0, problem.size() - 3)) ||
                  (!row.other_side.empty() && message.starts_with(row.other_side)))
          << row.name << ": " << message;
    } else {
      EXPECT_TRUE(test::throws<publish::RefusedTree>(build, problem, [&](const publish::RefusedTree& e) {
        EXPECT_EQ(e.problems(), std::vector<std::string>{problem}) << row.name;
      })) << row.name;
    }
    EXPECT_FALSE(fs::exists(out.file("client"))) << row.name;
  }
}

TEST(ManifestPathRules, the_written_form_the_updater_accepts) {
  struct Row {
    const char* path;
    std::optional<std::string> problem;
  } rows[] = {
      {"", "is empty"},
      {"a\\b", "holds a backslash"},
      {"C:/x", "holds a colon"},
      {"/etc/x", "begins with \"/\""},
      {"a//b", "has an empty, \".\" or \"..\" component"},
      {"a/", "has an empty, \".\" or \"..\" component"},
      {"./a", "has an empty, \".\" or \"..\" component"},
      {"a/../b", "has an empty, \".\" or \"..\" component"},
      {"..", "has an empty, \".\" or \"..\" component"},
      {"\xed\xa0\x80", "is not valid UTF-8"},  // a surrogate
      {"...", std::nullopt},
      {"a..", std::nullopt},
      {".cfg", std::nullopt},
      {"with space/\xc3\xa9.txt", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(publish::manifest_path_problem(r.path), r.problem) << r.path;
}

TEST_F(Publish, build_refuses_a_client_folder_that_is_not_empty_or_lies_inside_the_game) {
  const std::string inside_each_other =
      ": the client folder and the game folder must not lie inside each other";
  make_sample_game();
  out_.write("client/old", "x");
  EXPECT_TRUE(test::throws<Failure>(
      [&] { build(out_.path() / "client"); },
      out_.file("client").native() + ": not empty; a client folder is built into a new or empty folder"));
  EXPECT_EQ(out_.read("client/old"), "x");
  EXPECT_TRUE(test::throws<Failure>([&] { build(game_.path() / "client"); },
                                    game_.file("client").native() + inside_each_other));
  EXPECT_FALSE(fs::exists(game_.file("client")));
  // Nor is a folder made on the way to it left in the game.
  EXPECT_TRUE(test::throws<Failure>([&] { build(game_.path() / "out/client"); },
                                    game_.file("out/client").native() + inside_each_other));
  EXPECT_FALSE(fs::exists(game_.file("out")));
}

TEST_F(Publish, build_refuses_a_signing_key_that_lies_in_the_game_folder_and_writes_nothing) {
  make_sample_game();
  const fs::path key = game_.path() / "tools/deploy.pem";
  fs::create_directories(key.parent_path());
  fs::copy_file(key_file_, key);
  const fs::path client = out_.path() / "client";
  const fs::path err = out_.path() / "stderr.txt";
  const std::string command = std::string(UPDATER_PUBLISH_EXE) + " build --key '" + key.native() +
                              "' --from '" + game_.path().native() + "' --to '" + client.native() +
                              "' >/dev/null 2>'" + err.native() + "'";
  const int status = std::system(command.c_str());
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
  EXPECT_EQ(out_.read("stderr.txt"),
            "updater-publish: " + key.native() +
                ": the signing key lies inside the game folder; it would be published\n");
  EXPECT_FALSE(fs::exists(client));
}

}  // namespace
}  // namespace updater
