#include "engine/manifest_entry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "engine/signed_fetch.hpp"
#include "engine/updater_manifest.hpp"
#include "tests/support/throws.hpp"

namespace updater {

// A typed form is shown in a failure as the JSON that it writes.
void PrintTo(const ManifestEntry& entry, std::ostream* out) { *out << entry.to_json().dump(); }
void PrintTo(const UpdaterManifest& manifest, std::ostream* out) { *out << manifest.to_json().dump(); }

namespace {

const std::string digest = "0123456789abcdef0123456789abcdef";

// A document as the updater reads it: member order kept, a repeated name's
// later value counting.
ordered_json document(const std::string& text) { return parse_document(text); }

// The entry {"hash": digest} with one more member written as `member_text`
// ("" for none).
ManifestEntry entry_with(const std::string& member_text) {
  const std::string text =
      "{\"hash\": \"" + digest + "\"" + (member_text.empty() ? "" : ", " + member_text) + "}";
  return ManifestEntry::parse("file.bin", document(text));
}

// --- compressed --------------------------------------------------------------

struct FlagCase {
  const char* name;
  std::string member;  // "" for none
  bool compressed;
};

class CompressedFlag : public testing::TestWithParam<FlagCase> {};

TEST_P(CompressedFlag, follows_the_truth_rule_for_every_kind_of_value) {
  EXPECT_EQ(entry_with(GetParam().member).compressed, GetParam().compressed);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CompressedFlag,
                         testing::Values(FlagCase{"absent", "", false},
                                         FlagCase{"true", R"("compressed": true)", true},
                                         FlagCase{"false", R"("compressed": false)", false},
                                         FlagCase{"null", R"("compressed": null)", false},
                                         FlagCase{"zero", R"("compressed": 0)", false},
                                         FlagCase{"float_zero", R"("compressed": 0.0)", false},
                                         FlagCase{"one", R"("compressed": 1)", true},
                                         FlagCase{"negative", R"("compressed": -1)", true},
                                         FlagCase{"fraction", R"("compressed": 0.5)", true},
                                         FlagCase{"empty_text", R"("compressed": "")", false},
                                         FlagCase{"text", R"("compressed": "no")", true},
                                         FlagCase{"empty_array", R"("compressed": [])", false},
                                         FlagCase{"array", R"("compressed": [0])", true},
                                         FlagCase{"empty_object", R"("compressed": {})", false},
                                         FlagCase{"object", R"("compressed": {"a": 0})", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- compressed_hash ---------------------------------------------------------

struct CopyDigestCase {
  const char* name;
  std::string member;
  std::optional<std::string> compressed_hash;
  bool is_digest;
};

class CompressedHash : public testing::TestWithParam<CopyDigestCase> {};

TEST_P(CompressedHash, is_kept_only_as_a_text) {
  const ManifestEntry entry = entry_with(GetParam().member);
  EXPECT_EQ(entry.compressed_hash, GetParam().compressed_hash);
  EXPECT_EQ(entry.compressed_hash_is_digest(), GetParam().is_digest);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CompressedHash,
    testing::Values(CopyDigestCase{"absent", "", std::nullopt, false},
                    CopyDigestCase{"digest", R"("compressed_hash": ")" + digest + "\"", digest, true},
                    CopyDigestCase{"capitals", R"("compressed_hash": "0123456789ABCDEF0123456789ABCDEF")",
                                   "0123456789ABCDEF0123456789ABCDEF", false},
                    CopyDigestCase{"empty_text", R"("compressed_hash": "")", "", false},
                    CopyDigestCase{"number", R"("compressed_hash": 7)", std::nullopt, false},
                    CopyDigestCase{"null", R"("compressed_hash": null)", std::nullopt, false},
                    CopyDigestCase{"true", R"("compressed_hash": true)", std::nullopt, false},
                    CopyDigestCase{"array", R"("compressed_hash": [")" + digest + "\"]", std::nullopt, false},
                    CopyDigestCase{"object", R"("compressed_hash": {})", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- size --------------------------------------------------------------------

struct SizeCase {
  const char* name;
  std::string member;
  std::int64_t limit;
  bool admitted;
  std::optional<std::uint64_t> whole_bytes;
};

class Size : public testing::TestWithParam<SizeCase> {};

TEST_P(Size, is_compared_with_the_limit_exactly_and_read_as_bytes_only_when_whole) {
  const DeclaredSize size = entry_with(GetParam().member).size;
  EXPECT_EQ(size.admitted_by(GetParam().limit), GetParam().admitted);
  EXPECT_EQ(size.whole_bytes(), GetParam().whole_bytes);
}

constexpr std::int64_t int64_max = INT64_MAX;
// 2^53 + 3 has no double; 2^53 + 4 and 2^53 + 2, its neighbours, have.
constexpr std::int64_t beyond_doubles = (std::int64_t{1} << 53) + 3;

INSTANTIATE_TEST_SUITE_P(
    Kinds, Size,
    testing::Values(
        SizeCase{"absent", "", 0, true, 0}, SizeCase{"absent_negative_limit", "", -1, false, 0},
        SizeCase{"zero", R"("size": 0)", 0, true, 0},
        SizeCase{"exactly_the_limit", R"("size": 1000)", 1000, true, 1000},
        SizeCase{"one_over_the_limit", R"("size": 1001)", 1000, false, 1001},
        SizeCase{"zero_negative_limit", R"("size": 0)", -1, false, 0},
        SizeCase{"negative_negative_limit", R"("size": -5)", -1, false, std::nullopt},
        SizeCase{"negative", R"("size": -5)", 1000, true, std::nullopt},
        SizeCase{"huge_unsigned", R"("size": 18446744073709551615)", int64_max, false, UINT64_MAX},
        SizeCase{"largest_signed", R"("size": 9223372036854775807)", int64_max, true,
                 UINT64_C(9223372036854775807)},
        SizeCase{"true", R"("size": true)", 1, true, std::nullopt},
        SizeCase{"true_zero_limit", R"("size": true)", 0, false, std::nullopt},
        SizeCase{"false_zero_limit", R"("size": false)", 0, true, std::nullopt},
        SizeCase{"fraction_under", R"("size": 600.5)", 1000, true, std::nullopt},
        SizeCase{"fraction_over", R"("size": 1000.5)", 1000, false, std::nullopt},
        SizeCase{"float_exactly_the_limit", R"("size": 1000.0)", 1000, true, std::nullopt},
        SizeCase{"exponent", R"("size": 1e3)", 1000, true, std::nullopt},
        SizeCase{"huge_float", R"("size": 1e300)", int64_max, false, std::nullopt},
        SizeCase{"negative_huge_float", R"("size": -1e300)", 0, true, std::nullopt},
        SizeCase{"float_above_a_limit_without_a_double", R"("size": 9007199254740996.0)", beyond_doubles,
                 false, std::nullopt},
        SizeCase{"float_below_a_limit_without_a_double", R"("size": 9007199254740994.0)", beyond_doubles,
                 true, std::nullopt},
        SizeCase{"float_two_to_the_63", R"("size": 9223372036854775808.0)", int64_max, false, std::nullopt},
        SizeCase{"text", R"("size": "600")", 1000, false, std::nullopt},
        SizeCase{"null", R"("size": null)", 1000, false, std::nullopt},
        SizeCase{"array", R"("size": [600])", 1000, false, std::nullopt},
        SizeCase{"object", R"("size": {})", 1000, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- hash and the entry itself -----------------------------------------------

struct UnusableCase {
  const char* name;
  std::string entry;
  UnusableEntry::Reason reason;
  std::string message;
};

class Unusable : public testing::TestWithParam<UnusableCase> {};

TEST_P(Unusable, entries_are_refused_with_a_text_that_names_the_path_and_the_member) {
  const UnusableCase& c = GetParam();
  EXPECT_TRUE(test::throws<UnusableEntry>(
      [&] { ManifestEntry::parse("data/file one.bin", document(c.entry)); }, c.message,
      [&](const UnusableEntry& e) { EXPECT_EQ(e.reason(), c.reason); }));
}

using Reason = UnusableEntry::Reason;
const std::string entry_named = "Manifest entry 'data/file one.bin'";

INSTANTIATE_TEST_SUITE_P(
    Kinds, Unusable,
    testing::Values(
        UnusableCase{"text", R"("c0ffee")", Reason::NotAnObject, entry_named + " is not a JSON object"},
        UnusableCase{"array", R"([{"hash": "x"}])", Reason::NotAnObject,
                     entry_named + " is not a JSON object"},
        UnusableCase{"null", "null", Reason::NotAnObject, entry_named + " is not a JSON object"},
        UnusableCase{"empty_object", "{}", Reason::NoHash, entry_named + " has no 'hash' member"},
        UnusableCase{"size_only", R"({"size": 1})", Reason::NoHash, entry_named + " has no 'hash' member"},
        UnusableCase{"hash_number", R"({"hash": 5})", Reason::HashNotText,
                     entry_named + " has a 'hash' member that is not a text (number)"},
        UnusableCase{"hash_null", R"({"hash": null})", Reason::HashNotText,
                     entry_named + " has a 'hash' member that is not a text (null)"},
        UnusableCase{"hash_true", R"({"hash": true})", Reason::HashNotText,
                     entry_named + " has a 'hash' member that is not a text (boolean)"},
        UnusableCase{"hash_array", R"({"hash": []})", Reason::HashNotText,
                     entry_named + " has a 'hash' member that is not a text (array)"},
        UnusableCase{"hash_object", R"({"hash": {}})", Reason::HashNotText,
                     entry_named + " has a 'hash' member that is not a text (object)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ManifestEntry, keeps_any_text_as_its_hash_and_tells_a_digest_from_other_texts) {
  struct Case {
    std::string hash;
    bool is_digest;
  };
  const Case cases[] = {
      {digest, true},        {"0123456789ABCDEF0123456789ABCDEF", false}, {digest.substr(1), false},
      {digest + "0", false}, {"0123456789abcdef0123456789abcdeg", false}, {"", false},
  };
  for (const Case& c : cases) {
    const ManifestEntry entry = ManifestEntry::parse("f", ordered_json{{"hash", c.hash}, {"other", 1}});
    EXPECT_EQ(entry.hash, c.hash);
    EXPECT_EQ(entry.hash_is_digest(), c.is_digest) << c.hash;
  }
}

// --- writing -----------------------------------------------------------------

TEST(ManifestEntry, writes_what_the_publisher_wrote_member_for_member) {
  ManifestEntry plain;
  plain.hash = digest;
  plain.size = DeclaredSize(12);
  EXPECT_EQ(plain.to_json().dump(2, ' ', false), "{\n  \"hash\": \"" + digest + "\",\n  \"size\": 12\n}");

  ManifestEntry compressed = plain;
  compressed.size = DeclaredSize(UINT64_MAX);
  compressed.compressed = true;
  compressed.compressed_hash = "fedcba9876543210fedcba9876543210";
  EXPECT_EQ(compressed.to_json().dump(2, ' ', false),
            "{\n  \"hash\": \"" + digest +
                "\",\n  \"size\": 18446744073709551615,\n  \"compressed\": true,\n  \"compressed_hash\": "
                "\"fedcba9876543210fedcba9876543210\"\n}");
}

TEST(ManifestEntry, reads_back_what_it_writes) {
  const char* const members[] = {
      "",
      R"("size": 12, "compressed": true, "compressed_hash": "fedcba9876543210fedcba9876543210")",
      R"("size": true)",
      R"("size": -5)",
      R"("size": 600.5)",
      R"("size": "600")",
      R"("compressed": 1)",
      R"("compressed_hash": "fedcba9876543210fedcba9876543210")",
      R"("compressed": [1], "compressed_hash": 7, "other": "ignored")",
  };
  for (const char* member : members) {
    const ManifestEntry entry = entry_with(member);
    const ordered_json written = entry.to_json();
    EXPECT_EQ(ManifestEntry::parse("file.bin", written), entry) << member << " -> " << written.dump();
    // A document that the publisher wrote reads and writes to the same bytes.
    EXPECT_EQ(ManifestEntry::parse("file.bin", written).to_json().dump(2), written.dump(2)) << member;
  }
}

// The members that show where a pack holds the file help only to save
// requests: any fault in them leaves the entry without them, never unusable.
TEST(ManifestEntry, reads_its_packs_whole_or_not_at_all) {
  const std::string pack(64, 'c');
  const std::string ref =
      R"({"sha256": ")" + pack + R"(", "size": 900, "release": 4, "objects": 3, "bytes": 700})";
  const ManifestEntry read =
      entry_with(R"("sha256": ")" + std::string(64, 'd') + R"(", "packs": [)" + ref + "]");
  EXPECT_EQ(read.sha256, std::string(64, 'd'));
  EXPECT_EQ(read.packs, (std::vector<PackRef>{{pack, 900, 4, 3, 700}}));
  EXPECT_EQ(ManifestEntry::parse("file.bin", read.to_json()), read);

  const std::string faulty[] = {
      R"("packs": {})",
      R"("packs": [7])",
      R"("packs": [)" + ref + R"(, {"sha256": ")" + pack + R"(", "size": 900, "release": 4, "objects": 3}])",
      R"("packs": [{"sha256": "C", "size": 900, "release": 4, "objects": 3, "bytes": 700}])",
      R"("packs": [{"sha256": ")" + pack + R"(", "size": 900, "release": -4, "objects": 3, "bytes": 700}])",
      R"("packs": [{"sha256": ")" + pack + R"(", "size": 900, "release": 4, "objects": 3, "bytes": 901}])",
      R"("packs": [{"sha256": ")" + pack + R"(", "size": 9.5, "release": 4, "objects": 3, "bytes": 1}])",
  };
  for (const std::string& member : faulty) EXPECT_TRUE(entry_with(member).packs.empty()) << member;
  EXPECT_EQ(entry_with(R"("sha256": ")" + std::string(64, 'D') + "\"").sha256, std::nullopt);
  EXPECT_EQ(entry_with(R"("sha256": 5)").sha256, std::nullopt);
}

// --- the updater manifest ----------------------------------------------------

struct VersionCase {
  const char* name;
  std::string document;
  std::int64_t running;
  std::optional<std::string> newer;
  bool whole_number;
};

class Version : public testing::TestWithParam<VersionCase> {};

TEST_P(Version, is_newer_only_as_a_larger_json_integer) {
  const VersionCase& c = GetParam();
  const UpdaterManifest manifest =
      UpdaterManifest::parse("updater_manifest.json", document(c.document), c.document);
  EXPECT_EQ(manifest.version.newer_than(c.running), c.newer);
  EXPECT_EQ(manifest.version.is_whole_number(), c.whole_number);
}

const std::string beyond_64_bits = "123456789012345678901234567890";

INSTANTIATE_TEST_SUITE_P(
    Kinds, Version,
    testing::Values(VersionCase{"larger", R"({"version": 2})", 1, "2", true},
                    VersionCase{"equal", R"({"version": 1})", 1, std::nullopt, true},
                    VersionCase{"smaller", R"({"version": 0})", 1, std::nullopt, true},
                    VersionCase{"negative_above_a_negative_running", R"({"version": -5})", -6, "-5", true},
                    VersionCase{"largest_unsigned", R"({"version": 18446744073709551615})", INT64_MAX,
                                "18446744073709551615", true},
                    VersionCase{"unsigned_above_a_negative_running", R"({"version": 0})", -1, "0", true},
                    VersionCase{"beyond_64_bits", R"({"version": )" + beyond_64_bits + "}", INT64_MAX,
                                beyond_64_bits, false},
                    VersionCase{"negative_beyond_64_bits", R"({"version": -)" + beyond_64_bits + "}",
                                INT64_MIN, std::nullopt, false},
                    VersionCase{"beyond_64_bits_given_twice",
                                R"({"version": 2.5, "version": )" + beyond_64_bits + "}", 1, beyond_64_bits,
                                false},
                    VersionCase{"beyond_64_bits_then_a_fraction",
                                R"({"version": )" + beyond_64_bits + R"(, "version": 2.5})", 1, std::nullopt,
                                false},
                    VersionCase{"beyond_64_bits_in_a_nested_object",
                                R"({"meta": {"version": )" + beyond_64_bits + R"(}, "version": 2.5})", 1,
                                std::nullopt, false},
                    VersionCase{"written_with_a_fraction", R"({"version": 2.0})", 1, std::nullopt, false},
                    VersionCase{"exponent", R"({"version": 1e30})", 1, std::nullopt, false},
                    VersionCase{"text_of_digits", R"({"version": "2"})", 1, std::nullopt, false},
                    VersionCase{"null", R"({"version": null})", 1, std::nullopt, false},
                    VersionCase{"absent", R"({"hash": "x"})", -1, std::nullopt, false},
                    VersionCase{"true_running_zero", R"({"version": true})", 0, "1", false},
                    VersionCase{"true_running_one", R"({"version": true})", 1, std::nullopt, false},
                    VersionCase{"false_running_negative", R"({"version": false})", -1, "0", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FilenameCase {
  const char* name;
  std::string document;
  std::optional<std::string> filename;
};

class Filename : public testing::TestWithParam<FilenameCase> {};

TEST_P(Filename, defaults_to_the_build_name_and_is_kept_only_as_a_text) {
  EXPECT_EQ(UpdaterManifest::parse("m", document(GetParam().document), GetParam().document).filename,
            GetParam().filename);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Filename,
                         testing::Values(FilenameCase{"absent", R"({})", "updater.exe"},
                                         FilenameCase{"text", R"({"filename": "bin/new.exe"})",
                                                      "bin/new.exe"},
                                         FilenameCase{"empty_text", R"({"filename": ""})", ""},
                                         FilenameCase{"null", R"({"filename": null})", std::nullopt},
                                         FilenameCase{"number", R"({"filename": 5})", std::nullopt},
                                         FilenameCase{"array", R"({"filename": ["a"]})", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BuildHashCase {
  const char* name;
  std::string document;
  bool has_hash;
  std::optional<std::string> hash;
  bool is_digest;
};

class BuildHash : public testing::TestWithParam<BuildHashCase> {};

TEST_P(BuildHash, announces_a_build_when_true_and_matches_only_as_a_text) {
  const UpdaterManifest manifest =
      UpdaterManifest::parse("m", document(GetParam().document), GetParam().document);
  EXPECT_EQ(manifest.has_hash, GetParam().has_hash);
  EXPECT_EQ(manifest.hash, GetParam().hash);
  EXPECT_EQ(manifest.hash_is_digest(), GetParam().is_digest);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BuildHash,
    testing::Values(BuildHashCase{"absent", R"({})", false, std::nullopt, false},
                    BuildHashCase{"digest", R"({"hash": ")" + digest + "\"}", true, digest, true},
                    BuildHashCase{"capitals", R"({"hash": "ABC"})", true, "ABC", false},
                    BuildHashCase{"empty_text", R"({"hash": ""})", false, "", false},
                    BuildHashCase{"null", R"({"hash": null})", false, std::nullopt, false},
                    BuildHashCase{"false", R"({"hash": false})", false, std::nullopt, false},
                    BuildHashCase{"zero", R"({"hash": 0})", false, std::nullopt, false},
                    BuildHashCase{"empty_array", R"({"hash": []})", false, std::nullopt, false},
                    BuildHashCase{"empty_object", R"({"hash": {}})", false, std::nullopt, false},
                    BuildHashCase{"true", R"({"hash": true})", true, std::nullopt, false},
                    BuildHashCase{"number", R"({"hash": 5})", true, std::nullopt, false},
                    BuildHashCase{"array", R"({"hash": ["x"]})", true, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdaterManifest, that_is_not_an_object_is_a_failure_naming_the_document) {
  for (const auto& [text, kind] : {std::pair("[1]", "an array"), std::pair("\"x\"", "a string"),
                                   std::pair("null", "null"), std::pair("2", "a number")}) {
    EXPECT_TRUE(
        test::throws<Failure>([&] { UpdaterManifest::parse("updater_manifest.json", document(text), text); },
                              std::string("updater_manifest.json is not a JSON object but ") + kind))
        << text;
  }
}

TEST(UpdaterManifest, writes_what_the_publisher_wrote_and_reads_it_back) {
  const UpdaterManifest manifest{
      .version = AnnouncedVersion(7), .filename = "bin/updater.exe", .has_hash = true, .hash = digest};
  const std::string bytes = manifest.to_json().dump(2, ' ', false);
  EXPECT_EQ(bytes,
            "{\n  \"version\": 7,\n  \"filename\": \"bin/updater.exe\",\n  \"hash\": \"" + digest + "\"\n}");
  EXPECT_EQ(UpdaterManifest::parse("m", document(bytes), bytes), manifest);

  for (const std::string text : {R"({})", R"({"version": true, "filename": 5, "hash": true})",
                                 R"({"version": -3, "filename": "a", "hash": ""})",
                                 R"({"version": 18446744073709551615, "hash": [1]})"}) {
    const UpdaterManifest read = UpdaterManifest::parse("m", document(text), text);
    const std::string written = read.to_json().dump();
    EXPECT_EQ(UpdaterManifest::parse("m", document(written), written), read) << text << " -> " << written;
  }
}

}  // namespace
}  // namespace updater
