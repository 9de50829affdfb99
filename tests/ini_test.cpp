#include "config/ini.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace updater::ini {
namespace {

using Status = Lookup::Status;

struct ReadCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  Status status;
  const char* value;
};

void check(const ReadCase& c) {
  const auto document = Document::parse(c.text);
  ASSERT_TRUE(document.has_value()) << c.name;
  const Lookup found = document->value(c.section, c.key);
  EXPECT_EQ(found.status, c.status) << c.name;
  EXPECT_EQ(found.value, c.value) << c.name;
}

TEST(IniReading, line_ends) {
  const ReadCase cases[] = {
      {"LF", "[u]\nk = v\nj = w\n", "u", "j", Status::Found, "w"},
      {"CR LF", "[u]\r\nk = v\r\nj = w\r\n", "u", "j", Status::Found, "w"},
      {"lone CR", "[u]\rk = v\rj = w\r", "u", "j", Status::Found, "w"},
      {"mixed", "[u]\r\nk = v\rj = w\n", "u", "k", Status::Found, "v"},
      {"no final line end", "[u]\nk = v", "u", "k", Status::Found, "v"},
      {"CR CR is a blank line between", "[u]\nk = v\r\r  more", "u", "k", Status::Found, "v\n\nmore"},
      {"form feed is inside a line", "[u]\nk = a\fb", "u", "k", Status::Found, "a\fb"},
  };
  for (const ReadCase& c : cases) check(c);
}

TEST(IniReading, blank_and_comment_lines) {
  const ReadCase cases[] = {
      {"hash comment", "# note\n[u]\nk = v\n", "u", "k", Status::Found, "v"},
      {"semicolon comment", "; note\n[u]\nk = v\n", "u", "k", Status::Found, "v"},
      {"indented comment before header", " \t# note\n[u]\nk = v\n", "u", "k", Status::Found, "v"},
      {"blank lines anywhere", "\n  \n[u]\n\n\t\nk = v\n\n", "u", "k", Status::Found, "v"},
      {"no comment at the end of a line", "[u]\nk = Zelth.Main ; old\n", "u", "k", Status::Found,
       "Zelth.Main ; old"},
      {"hash inside a value", "[u]\nk = a # b\n", "u", "k", Status::Found, "a # b"},
      {"comment between key lines", "[u]\nk = v\n# k = w\nj = x\n", "u", "k", Status::Found, "v"},
      {"line of Unicode white space is blank", "\xE2\x80\x83\n[u]\n\xC2\xA0\nk = v\n", "u", "k",
       Status::Found, "v"},
  };
  for (const ReadCase& c : cases) check(c);
}

TEST(IniReading, continuation_lines) {
  const ReadCase cases[] = {
      {"deeper indent continues", "[u]\nk = a\n  b\n", "u", "k", Status::Found, "a\nb"},
      {"trimmed on both sides", "[u]\nk = a\n   b  \t\n", "u", "k", Status::Found, "a\nb"},
      {"blank lines inside add empty lines", "[u]\nk = a\n\n\n  b\n", "u", "k", Status::Found, "a\n\n\nb"},
      {"blank lines at the end are dropped", "[u]\nk = a\n  b\n\n\n", "u", "k", Status::Found, "a\nb"},
      {"comment inside adds nothing", "[u]\nk = a\n  # c\n  b\n", "u", "k", Status::Found, "a\nb"},
      {"same indent is a new key", "[u]\n  k = a\n  j = b\n", "u", "k", Status::Found, "a"},
      {"indented key line sets the level", "[u]\n  k = a\n   b\n", "u", "k", Status::Found, "a\nb"},
      {"tried before header rule", "[u]\nk = a\n  [v]\n", "u", "k", Status::Found, "a\n[v]"},
      {"tried before key rule", "[u]\nk = a\n  j = b\n", "u", "k", Status::Found, "a\nj = b"},
      {"continued key hides the would-be key", "[u]\nk = a\n  j = b\n", "u", "j", Status::NoKey, ""},
      {"empty value continued", "[u]\nk =\n  b\n", "u", "k", Status::Found, "\nb"},
      {"tab counts as one character", "[u]\n k = a\n\tj = b\n", "u", "j", Status::Found, "b"},
      {"Unicode white space indents",
       "[u]\nk = a\n\xE3\x80\x80"
       "b\n",
       "u", "k", Status::Found, "a\nb"},
      {"indent counted in characters, not bytes", "[u]\n\xE3\x80\x80k = a\n  j = b\n", "u", "k",
       Status::Found, "a\nj = b"},
      {"blank line of Unicode white space inside", "[u]\nk = a\n\xC2\x85\n  b\n", "u", "k", Status::Found,
       "a\n\nb"},
  };
  for (const ReadCase& c : cases) check(c);
}

TEST(IniReading, section_headers) {
  const ReadCase cases[] = {
      {"exact name", "[updater]\nk = v\n", "updater", "k", Status::Found, "v"},
      {"case differs", "[Updater]\nk = v\n", "updater", "k", Status::NoSection, ""},
      {"spaces belong to the name", "[ updater ]\nk = v\n", "updater", "k", Status::NoSection, ""},
      {"spaces found under their name", "[ updater ]\nk = v\n", " updater ", "k", Status::Found, "v"},
      {"up to the last bracket", "[a]b]\nk = v\n", "a]b", "k", Status::Found, "v"},
      {"text after the last bracket ignored", "[updater] ; note\nk = v\n", "updater", "k", Status::Found,
       "v"},
      {"indented header", "  \t[updater]\nk = v\n", "updater", "k", Status::Found, "v"},
      {"header holding an equals sign", "[a=b]\nk = v\n", "a=b", "k", Status::Found, "v"},
      {"DEFAULT twice is allowed", "[DEFAULT]\na = 1\n[u]\n[DEFAULT]\nb = 2\n", "u", "b", Status::Found, "2"},
      {"header after key line closes it", "[u]\nk = a\n[v]\n  j = b\n", "v", "j", Status::Found, "b"},
      {"a section without keys", "[u]\n", "u", "k", Status::NoKey, ""},
  };
  for (const ReadCase& c : cases) check(c);
}

TEST(IniReading, key_lines) {
  const ReadCase cases[] = {
      {"equals without blanks", "[u]\nclient=Borva.Test\n", "u", "client", Status::Found, "Borva.Test"},
      {"colon", "[u]\nCLIENT : Borva.Test\n", "u", "client", Status::Found, "Borva.Test"},
      {"surrounding blanks", "[u]\n  client = Borva.Test  \n", "u", "client", Status::Found, "Borva.Test"},
      {"key folded to lower case", "[u]\nClient = x\n", "u", "CLIENT", Status::Found, "x"},
      {"first separator splits", "[u]\na:b = c\n", "u", "a", Status::Found, "b = c"},
      {"first separator splits, equals first", "[u]\na = b:c\n", "u", "a", Status::Found, "b:c"},
      {"empty value", "[u]\nk =\n", "u", "k", Status::Found, ""},
      {"inner blanks of a key kept", "[u]\nmy key = v\n", "u", "my key", Status::Found, "v"},
      {"value case kept", "[u]\nk = Borva.Test\n", "u", "k", Status::Found, "Borva.Test"},
      {"non-ASCII text", "[u]\nk = \xC3\xA9t\xC3\xA9\n", "u", "k", Status::Found, "\xC3\xA9t\xC3\xA9"},
      {"Unicode white space trimmed", "[u]\n\xC2\xA0k\xE2\x80\x82=\xC2\xA0v\xE3\x80\x80\x1F\n", "u", "k",
       Status::Found, "v"},
      {"zero-width space and byte-order mark are not white space", "[u]\nk = \xEF\xBB\xBFv\xE2\x80\x8B\n",
       "u", "k", Status::Found, "\xEF\xBB\xBFv\xE2\x80\x8B"},
      {"non-ASCII key folded", "[u]\n\xC3\x84RGER = v\n", "u", "\xC3\xA4rger", Status::Found, "v"},
      {"non-ASCII key looked up in upper case", "[u]\n\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87 = v\n", "u",
       "\xD0\x9A\xD0\x9B\xD0\xAE\xD0\xA7", Status::Found, "v"},
      {"dotted capital I folds to two characters", "[u]\n\xC4\xB0 = v\n", "u", "i\xCC\x87", Status::Found,
       "v"},
      {"letters without case kept", "[u]\n\xE6\xBC\xA2 = v\n", "u", "\xE6\xBC\xA2", Status::Found, "v"},
  };
  for (const ReadCase& c : cases) check(c);
}

TEST(IniReading, interpolation) {
  const ReadCase cases[] = {
      {"double percent", "[u]\nk = 100%%\n", "u", "k", Status::Found, "100%"},
      {"reference in section", "[u]\na = Borva\nk = %(a)s.Test\n", "u", "k", Status::Found, "Borva.Test"},
      {"reference name folded", "[u]\na = x\nk = %(A)s\n", "u", "k", Status::Found, "x"},
      {"reference name folded beyond ASCII", "[u]\n\xCE\xA9 = x\nk = %(\xCE\xA9)s%(\xCF\x89)s\n", "u", "k",
       Status::Found, "xx"},
      {"reference to DEFAULT", "[DEFAULT]\na = x\n[u]\nk = %(a)s\n", "u", "k", Status::Found, "x"},
      {"section wins over DEFAULT", "[DEFAULT]\na = d\n[u]\na = s\nk = %(a)s\n", "u", "k", Status::Found,
       "s"},
      {"DEFAULT value sees the reading section", "[DEFAULT]\nk = %(a)s\n[u]\na = s\n", "u", "k",
       Status::Found, "s"},
      {"nested", "[u]\na = %%\nb = <%(a)s>\nk = %(b)s%(b)s\n", "u", "k", Status::Found, "<%><%>"},
      {"replacement text not re-read without percent", "[u]\na = (b)s\nk = %(a)s\n", "u", "k", Status::Found,
       "(b)s"},
      {"lone percent", "[u]\nk = 100%\n", "u", "k", Status::Unreadable, ""},
      {"percent with other letter", "[u]\nk = %d\n", "u", "k", Status::Unreadable, ""},
      {"unclosed reference", "[u]\na = x\nk = %(a\n", "u", "k", Status::Unreadable, ""},
      {"reference without s", "[u]\na = x\nk = %(a)\n", "u", "k", Status::Unreadable, ""},
      {"reference with other letter", "[u]\na = x\nk = %(a)d\n", "u", "k", Status::Unreadable, ""},
      {"empty reference", "[u]\nk = %()s\n", "u", "k", Status::Unreadable, ""},
      {"missing key", "[u]\nk = %(nothing)s\n", "u", "k", Status::Unreadable, ""},
      {"key of another section", "[v]\na = x\n[u]\nk = %(a)s\n", "u", "k", Status::Unreadable, ""},
      {"self reference", "[u]\nk = %(k)s\n", "u", "k", Status::Unreadable, ""},
      {"unreadable replacement", "[u]\na = 5%\nk = %(a)s\n", "u", "k", Status::Unreadable, ""},
      {"other keys stay readable", "[u]\na = 5%\nk = v\n", "u", "k", Status::Found, "v"},
  };
  for (const ReadCase& c : cases) check(c);
}

// k1 refers to k2, and so on; the last key holds plain text. The value read
// is the first level, so ten levels are k1 to k10 with k11 plain.
std::string chain(int keys, const std::string& last = "end") {
  std::string text = "[u]\n";
  for (int i = 1; i < keys; ++i) {
    text += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
  }
  text += "k" + std::to_string(keys) + " = " + last + "\n";
  return text;
}

TEST(IniReading, interpolation_depth) {
  const ReadCase cases[] = {
      {"ten levels", chain(11), "u", "k1", Status::Found, "end"},
      {"eleven levels", chain(12), "u", "k1", Status::Unreadable, ""},
      {"eleven levels read from the second key", chain(12), "u", "k2", Status::Found, "end"},
      {"percent-percent at the tenth level", chain(10, "%%"), "u", "k1", Status::Found, "%"},
      {"percent-percent at the eleventh level", chain(11, "%%"), "u", "k1", Status::Unreadable, ""},
  };
  for (const ReadCase& c : cases) check(c);
}

TEST(IniReading, expansion_that_grows_without_bound_is_unreadable) {
  std::string text = "[u]\n";
  const std::string refs = "%(b)s%(b)s%(b)s%(b)s%(b)s%(b)s%(b)s%(b)s";
  for (char key = 'a'; key < 'j'; ++key) {
    std::string line = refs;
    for (std::size_t at = 0; (at = line.find("(b)", at)) != std::string::npos; at += 3) {
      line[at + 1] = static_cast<char>(key + 1);
    }
    text += std::string(1, key) + " = " + line + "\n";
  }
  text += "j = " + std::string(100, 'x') + "\n";
  check({"eight references per level", text, "u", "a", Status::Unreadable, ""});
  check({"the last levels are small enough", text, "u", "h", Status::Found, std::string(6400, 'x').c_str()});
}

TEST(IniReading, default_section) {
  const ReadCase cases[] = {
      {"counts for other sections", "[DEFAULT]\nclient = x\n[updater]\n", "updater", "client", Status::Found,
       "x"},
      {"not without the section", "[DEFAULT]\nclient = x\n", "updater", "client", Status::NoSection, ""},
      {"section key wins", "[DEFAULT]\nclient = x\n[updater]\nclient = y\n", "updater", "client",
       Status::Found, "y"},
      {"same key in section and DEFAULT is no duplicate", "[updater]\nclient = y\n[DEFAULT]\nclient = x\n",
       "updater", "client", Status::Found, "y"},
      {"lower-case default is an ordinary section", "[default]\nclient = x\n[updater]\n", "updater", "client",
       Status::NoKey, ""},
  };
  for (const ReadCase& c : cases) check(c);
}

TEST(IniReading, unparseable_files) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"key line before the first header", "k = v\n[u]\n"},
      {"byte-order mark", "\xEF\xBB\xBF[u]\nk = v\n"},
      {"byte-order mark before a comment", "\xEF\xBB\xBF# c\n[u]\n"},
      {"byte-order mark alone on the first line", "\xEF\xBB\xBF\n[u]\n"},
      {"header twice", "[u]\na = 1\n[u]\nb = 2\n"},
      {"other header twice", "[u]\n[v]\n[w]\n[v]\n"},
      {"key twice", "[u]\nclient = Borva.Test\nclient = Borva.Test\n"},
      {"key twice after folding", "[u]\nClient = a\nCLIENT: b\n"},
      {"key twice after folding non-ASCII letters", "[u]\n\xC3\x84 = 1\n\xC3\xA4 = 2\n"},
      {"no-break space is no header indent", "\xC2\xA0[u]\n"},
      {"key twice across DEFAULT blocks", "[DEFAULT]\na = 1\n[DEFAULT]\na = 2\n"},
      {"line without separator", "[u]\nclient Borva.Test\n"},
      {"empty key", "[u]\n = v\n"},
      {"empty key with colon", "[u]\n:v\n"},
      {"brackets with nothing between", "[u]\n[]\n"},
      {"unclosed header", "[u]\n[v\n"},
      {"vertical tab is no header indent", "\v[u]\n"},
      {"duplicate in a section that is never read", "[u]\nk = v\n[other]\nx = 1\nx = 2\n"},
      {"bad line in a section that is never read", "[u]\nk = v\n[other]\nbroken\n"},
      {"not UTF-8", "[u]\nk = \xFF\n"},
      {"overlong form", "[u]\nk = \xC0\xAF\n"},
      {"surrogate", "[u]\nk = \xED\xA0\x80\n"},
      {"bad byte in a comment", "# \xC3\n[u]\nk = v\n"},
      {"truncated sequence at the end", "[u]\nk = v\n\xE2\x82"},
  };
  for (const Case& c : cases) EXPECT_FALSE(Document::parse(c.text).has_value()) << c.name;
}

TEST(IniReading, files_without_content_parse_empty) {
  const char* texts[] = {"", "\n\n", "# only a comment\n", "  \t\r\n"};
  for (const char* text : texts) {
    const auto document = Document::parse(text);
    ASSERT_TRUE(document.has_value()) << text;
    EXPECT_FALSE(document->has_section("updater"));
    EXPECT_EQ(document->value("updater", "client").status, Status::NoSection);
  }
}

TEST(IniReading, raw_value_is_not_expanded) {
  const auto document = Document::parse("[u]\nk = 5%\n");
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->raw_value("u", "K"), "5%");
  EXPECT_EQ(document->raw_value("u", "missing"), std::nullopt);
  EXPECT_EQ(document->raw_value("missing", "k"), std::nullopt);
}

TEST(IniReading, lists_sections_and_their_own_keys) {
  const auto document = Document::parse("[DEFAULT]\nd = 1\n[b]\nY = 2\nx = 3\n[a]\n");
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->section_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(document->keys("b"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(document->keys("DEFAULT"), (std::vector<std::string>{"d"}));
  EXPECT_EQ(document->keys("a"), (std::vector<std::string>{}));
  EXPECT_EQ(document->keys("missing"), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace updater::ini
