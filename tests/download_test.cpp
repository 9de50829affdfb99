#include "engine/download.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "engine/digest.hpp"
#include "engine/http.hpp"
#include "engine/md5.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/deflate.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/throws.hpp"
#include "tests/support/tree.hpp"
#include "tests/support/wine.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t limit = 1000;

using test::gzip;

std::string sample(std::size_t size) {
  std::string data;
  for (std::size_t i = 0; data.size() < size; ++i)
    data += "line " + std::to_string(i) + " of the game data\n";
  data.resize(size);
  return data;
}

Config small_limit_config() {
  Config c = builtin_config();
  c.MAX_DECOMPRESSED_SIZE = limit;
  c.COMPRESSED_SUFFIX = ".gz";
  return c;
}

HttpClientOptions short_timeouts() {
  HttpClientOptions options;
  options.timeouts.compressed = 200ms;
  options.timeouts.plain = 200ms;
  return options;
}

using test::leftovers;

class Download : public testing::Test {
 protected:
  test::ConfigScope scope{small_limit_config()};
  test::TempDir dir;
  test::TestServer server;
  HttpClient http{short_timeouts()};
  const std::string base_url = server.url() + "key/";

  std::string target() const { return dir.file("file.bin").string(); }

  std::vector<std::string> requested() const {
    std::vector<std::string> targets;
    for (const auto& r : server.requests()) targets.push_back(r.target);
    return targets;
  }

  // The message of the Failure of one download, or nothing when it
  // installed; another kind of exception gives its type before its message.
  std::optional<std::string> failure_of(const std::string& rel_path, const ordered_json& entry) {
    return test::thrown_message<Failure>(
        [&] { _download_file(http, base_url, rel_path, ManifestEntry::parse(rel_path, entry), target()); });
  }
};

// --- The plain download ----------------------------------------------------

struct PlainCase {
  const char* name;
  std::string body;
  std::function<ordered_json(const std::string& body)> hash;
  std::optional<std::string> failure;  // with "{path}" for the manifest path
};

ordered_json right_hash(const std::string& body) { return get_md5_bytes(body); }

class PlainDownload : public Download, public testing::WithParamInterface<PlainCase> {};

TEST_P(PlainDownload, installs_only_a_body_within_the_limit_and_with_its_digest) {
  const PlainCase& c = GetParam();
  const std::string rel_path = "sub dir/file #1.bin";
  server.serve("/key/sub%20dir/file%20%231.bin", c.body);
  dir.write("file.bin", "old content");

  const auto failure = failure_of(rel_path, {{"hash", c.hash(c.body)}});

  if (c.failure) {
    std::string expected = *c.failure;
    expected.replace(expected.find("{path}"), 6, rel_path);
    EXPECT_EQ(failure, expected);
    EXPECT_EQ(dir.read("file.bin"), "old content");
  } else {
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_EQ(dir.read("file.bin"), c.body);
  }
  EXPECT_EQ(requested(), std::vector<std::string>{"/key/sub%20dir/file%20%231.bin"});
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

const char* const too_long = "{path} exceeds MAX_DECOMPRESSED_SIZE, aborting download";
const char* const mismatch = "{path}: downloaded file hash mismatch";

INSTANTIATE_TEST_SUITE_P(
    Cases, PlainDownload,
    testing::Values(PlainCase{"exactly_the_limit", sample(limit), right_hash, std::nullopt},
                    PlainCase{"small", sample(10), right_hash, std::nullopt},
                    PlainCase{"empty", "", right_hash, std::nullopt},
                    PlainCase{"one_byte_over_the_limit", sample(limit + 1), right_hash, too_long},
                    PlainCase{"far_over_the_limit", sample(200000), right_hash, too_long},
                    PlainCase{"digest_of_other_bytes", sample(10),
                              [](const std::string&) { return get_md5_bytes("x"); }, mismatch},
                    PlainCase{"digest_in_capitals", sample(10),
                              [](const std::string& body) {
                                std::string upper = get_md5_bytes(body);
                                for (char& ch : upper)
                                  ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                                return ordered_json(upper);
                              },
                              mismatch}),
    [](const testing::TestParamInfo<PlainCase>& info) { return std::string(info.param.name); });

TEST_F(Download, an_entry_whose_digest_is_no_text_is_refused_before_anything_is_asked_for) {
  // No download could ever match such a digest: the entry is refused when it
  // is read, and nothing is fetched for it.
  server.serve("/key/file.bin", sample(10));
  dir.write("file.bin", "old content");
  EXPECT_TRUE(test::throws<UnusableEntry>(
      [&] {
        _download_file(http, base_url, "file.bin", ManifestEntry::parse("file.bin", {{"hash", 12345}}),
                       target());
      },
      "Manifest entry 'file.bin' has a 'hash' member that is not a text (number)"));
  EXPECT_EQ(dir.read("file.bin"), "old content");
  EXPECT_TRUE(requested().empty());
}

TEST_F(Download, a_limit_of_zero_takes_only_empty_bodies_and_a_negative_limit_takes_none) {
  struct Case {
    const char* name;
    std::int64_t limit;
    std::string body;
    bool installed;
  };
  const Case cases[] = {
      {"zero limit, empty body", 0, "", true},
      {"zero limit, one byte", 0, "x", false},
      {"negative limit, empty body", -1048576, "", false},
      {"negative limit, one byte", -1, "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = small_limit_config();
    config.MAX_DECOMPRESSED_SIZE = c.limit;
    test::ConfigScope limited(config);
    server.serve("/key/f.bin", c.body);
    server.serve("/key/f.bin.gz", gzip(c.body));
    fs::remove(target());
    const ordered_json entry = {{"hash", get_md5_bytes(c.body)},
                                {"compressed", true},
                                {"compressed_hash", get_md5_bytes(gzip(c.body))}};
    const auto failure = failure_of("f.bin", entry);
    if (c.installed) {
      EXPECT_EQ(failure, std::nullopt);
      EXPECT_EQ(dir.read("file.bin"), c.body);
    } else {
      EXPECT_EQ(failure, "f.bin exceeds MAX_DECOMPRESSED_SIZE, aborting download");
      EXPECT_FALSE(fs::exists(target()));
    }
  }
}

TEST_F(Download, a_missing_plain_file_passes_the_http_status_on_and_writes_nothing) {
  EXPECT_TRUE(test::throws<HttpStatusError>(
      [&] {
        _download_file(http, base_url, "absent.bin",
                       ManifestEntry::parse("absent.bin", {{"hash", get_md5_bytes("")}}), target());
      },
      "HTTP Error 404: Not Found (from " + base_url + "absent.bin)",
      [](const HttpStatusError& e) { EXPECT_EQ(e.status(), 404); }));
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(Download, onto_a_folder_fails_on_both_attempts_with_the_platform_description) {
  const std::string data = sample(300);
  server.serve("/key/file.bin", data);
  server.serve("/key/file.bin.gz", gzip(data));
  fs::create_directory(target());
  const ordered_json entry = {
      {"hash", get_md5_bytes(data)}, {"compressed", true}, {"compressed_hash", get_md5_bytes(gzip(data))}};
#ifdef _WIN32
  // Windows refuses the rename onto a folder as a denied access.
  const std::error_code refused(5, std::system_category());  // ERROR_ACCESS_DENIED
#else
  const std::error_condition refused = std::errc::is_a_directory;
#endif
  EXPECT_TRUE(test::throws_starting<std::system_error>(
      [&] { _download_file(http, base_url, "file.bin", ManifestEntry::parse("file.bin", entry), target()); },
      target() + ": ", [&](const std::system_error& e) { EXPECT_EQ(e.code(), refused); }));
  EXPECT_EQ(requested(), (std::vector<std::string>{"/key/file.bin.gz", "/key/file.bin"}));
  EXPECT_TRUE(fs::is_directory(target()));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// --- The compressed attempt ------------------------------------------------

enum class Source {
  Compressed,  // installed from the compressed copy; the plain file never asked for
  Plain,       // the compressed copy asked for, then the plain file installed
  PlainOnly,   // the compressed copy never asked for
};

struct CompressedCase {
  const char* name;
  // Changes the published compressed copy (nothing: no copy on the server)
  // before its digest goes into the entry.
  std::function<void(std::optional<std::string>& copy)> change_copy;
  // Changes the entry after that.
  std::function<void(ordered_json& entry)> change_entry;
  Source expected;
};

const std::string content = sample(600);

class CompressedAttempt : public Download, public testing::WithParamInterface<CompressedCase> {};

TEST_P(CompressedAttempt, is_used_only_when_every_test_passes_and_otherwise_silently_gives_way) {
  const CompressedCase& c = GetParam();
  std::optional<std::string> copy = gzip(content);
  if (c.change_copy) c.change_copy(copy);
  ordered_json entry = {{"hash", get_md5_bytes(content)},
                        {"compressed", true},
                        {"compressed_hash", get_md5_bytes(copy.value_or(""))},
                        {"size", content.size()}};
  if (c.change_entry) c.change_entry(entry);
  server.serve("/key/data/file.bin", content);
  if (copy) server.serve("/key/data/file.bin.gz", *copy);

  EXPECT_EQ(failure_of("data/file.bin", entry), std::nullopt);

  EXPECT_EQ(dir.read("file.bin"), content);
  const std::vector<std::string> expected_requests =
      c.expected == Source::Compressed ? std::vector<std::string>{"/key/data/file.bin.gz"}
      : c.expected == Source::Plain ? std::vector<std::string>{"/key/data/file.bin.gz", "/key/data/file.bin"}
                                    : std::vector<std::string>{"/key/data/file.bin"};
  EXPECT_EQ(requested(), expected_requests);
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

auto entry_member(const char* name, ordered_json value) {
  return [name, value](ordered_json& entry) { entry[name] = value; };
}
auto without(const char* name) {
  return [name](ordered_json& entry) { entry.erase(name); };
}
auto pad_copy_to(std::size_t size) {
  return [size](std::optional<std::string>& copy) { copy->resize(size, '\0'); };
}
auto copy_of(std::string data) {
  return [data](std::optional<std::string>& copy) { copy = gzip(data); };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompressedAttempt,
    testing::Values(
        CompressedCase{"copy_installed", nullptr, nullptr, Source::Compressed},
        CompressedCase{"copy_missing_on_the_server", [](auto& copy) { copy.reset(); }, nullptr,
                       Source::Plain},
        // The declared size.
        CompressedCase{"size_over_the_limit", nullptr, entry_member("size", limit + 1), Source::Plain},
        CompressedCase{"size_exactly_the_limit", nullptr, entry_member("size", limit), Source::Compressed},
        CompressedCase{"size_as_text", nullptr, entry_member("size", "600"), Source::Plain},
        CompressedCase{"size_null", nullptr, entry_member("size", nullptr), Source::Plain},
        CompressedCase{"size_array", nullptr, entry_member("size", ordered_json::array({600})),
                       Source::Plain},
        CompressedCase{"size_absent", nullptr, without("size"), Source::Compressed},
        CompressedCase{"size_true", nullptr, entry_member("size", true), Source::Compressed},
        CompressedCase{"size_with_fraction", nullptr, entry_member("size", 600.5), Source::Compressed},
        CompressedCase{"size_huge_float", nullptr, entry_member("size", 1e300), Source::Plain},
        CompressedCase{"size_negative", nullptr, entry_member("size", -5), Source::Compressed},
        // A copy that decodes past the size that its entry declares is
        // dropped at once, however it would go on.
        CompressedCase{"decodes_past_its_declared_size", nullptr, entry_member("size", 599), Source::Plain},
        CompressedCase{"decodes_far_past_its_declared_size", nullptr, entry_member("size", 3), Source::Plain},
        CompressedCase{"declared_size_above_the_decoded_length", nullptr, entry_member("size", 900),
                       Source::Compressed},
        // The length and digest of the copy.
        CompressedCase{"copy_exactly_the_limit", pad_copy_to(limit), nullptr, Source::Compressed},
        CompressedCase{"copy_one_byte_over_the_limit", pad_copy_to(limit + 1), nullptr, Source::Plain},
        CompressedCase{"copy_digest_of_other_bytes", nullptr,
                       entry_member("compressed_hash", get_md5_bytes("x")), Source::Plain},
        CompressedCase{"copy_digest_in_capitals", nullptr,
                       [](ordered_json& entry) {
                         std::string upper = entry["compressed_hash"];
                         for (char& ch : upper)
                           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                         entry["compressed_hash"] = upper;
                       },
                       Source::Plain},
        CompressedCase{"copy_digest_absent", nullptr, without("compressed_hash"), Source::Plain},
        CompressedCase{"copy_digest_not_text", nullptr, entry_member("compressed_hash", 7), Source::Plain},
        // Decoding.
        CompressedCase{"two_members_joined",
                       [](auto& copy) { copy = gzip(content.substr(0, 250)) + gzip(content.substr(250)); },
                       nullptr, Source::Compressed},
        CompressedCase{
            "wrong_crc",
            [](auto& copy) { (*copy)[copy->size() - 8] = static_cast<char>((*copy)[copy->size() - 8] ^ 1); },
            nullptr, Source::Plain},
        CompressedCase{"stray_byte_after_member", [](auto& copy) { *copy += "\x01"; }, nullptr,
                       Source::Plain},
        // A copy cut short, its digest that of the cut copy: only its end
        // shows the cut.
        CompressedCase{"copy_cut_in_its_deflate_data", [](auto& copy) { copy->resize(copy->size() / 2); },
                       nullptr, Source::Plain},
        CompressedCase{"copy_cut_in_its_trailer", [](auto& copy) { copy->resize(copy->size() - 3); }, nullptr,
                       Source::Plain},
        CompressedCase{"copy_cut_in_a_second_header", [](auto& copy) { *copy += gzip(content).substr(0, 6); },
                       nullptr, Source::Plain},
        CompressedCase{"zero_padding_after_member", [](auto& copy) { *copy += std::string(9, '\0'); },
                       nullptr, Source::Compressed},
        CompressedCase{"not_gzip", [](auto& copy) { copy = "this is not gzip data"; }, nullptr,
                       Source::Plain},
        CompressedCase{"decodes_to_other_bytes", copy_of("other bytes"), nullptr, Source::Plain},
        CompressedCase{"decodes_past_the_limit", copy_of(sample(limit + 1)), nullptr, Source::Plain},
        CompressedCase{"bomb", copy_of(std::string(std::size_t{8} << 20, '\0')), nullptr, Source::Plain},
        // The flag, by the truth rule.
        CompressedCase{"flag_false", nullptr, entry_member("compressed", false), Source::PlainOnly},
        CompressedCase{"flag_zero", nullptr, entry_member("compressed", 0), Source::PlainOnly},
        CompressedCase{"flag_empty_text", nullptr, entry_member("compressed", ""), Source::PlainOnly},
        CompressedCase{"flag_empty_array", nullptr, entry_member("compressed", ordered_json::array()),
                       Source::PlainOnly},
        CompressedCase{"flag_empty_object", nullptr, entry_member("compressed", ordered_json::object()),
                       Source::PlainOnly},
        CompressedCase{"flag_null", nullptr, entry_member("compressed", nullptr), Source::PlainOnly},
        CompressedCase{"flag_absent", nullptr, without("compressed"), Source::PlainOnly},
        CompressedCase{"flag_text", nullptr, entry_member("compressed", "no"), Source::Compressed},
        CompressedCase{"flag_number", nullptr, entry_member("compressed", 0.5), Source::Compressed},
        CompressedCase{"flag_array", nullptr, entry_member("compressed", ordered_json::array({0})),
                       Source::Compressed},
        CompressedCase{"flag_object", nullptr, entry_member("compressed", ordered_json::object({{"a", 0}})),
                       Source::Compressed}),
    [](const testing::TestParamInfo<CompressedCase>& info) { return std::string(info.param.name); });

// A copy that is deflate data without end: stored blocks of 64 KiB, none of
// them the last, after a gzip header. `sent` counts the bytes that left.
void serve_endless_copy(test::TestServer& server, const std::string& path, std::atomic<std::uint64_t>& sent) {
  server.handle(path, [&sent](const test::HttpRequest&, test::HttpResponse& response) {
    response.set_chunked_content_provider(
        "application/gzip", [&sent](std::size_t offset, test::HttpDataSink& sink) {
          std::string piece = offset == 0 ? std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) : std::string();
          piece += std::string("\0\xff\xff\0\0", 5) + std::string(65535, 'b');
          if (!sink.write(piece.data(), piece.size())) return false;
          sent += piece.size();
          return true;
        });
  });
}

TEST_F(Download, a_copy_that_decodes_past_its_declared_size_is_dropped_at_once) {
  // Under a limit of a gigabyte, the copy's transfer ends a little past the
  // size its entry declares, not at the limit; the plain file follows.
  Config config = small_limit_config();
  config.MAX_DECOMPRESSED_SIZE = std::int64_t{1} << 30;
  test::ConfigScope raised(config);
  std::atomic<std::uint64_t> sent{0};
  serve_endless_copy(server, "/key/bomb.bin.gz", sent);
  const std::string data = sample(18);
  server.serve("/key/bomb.bin", data);
  EXPECT_EQ(failure_of("bomb.bin", {{"hash", get_md5_bytes(data)},
                                    {"size", data.size()},
                                    {"compressed", true},
                                    {"compressed_hash", get_md5_bytes("")}}),
            std::nullopt);
  EXPECT_EQ(dir.read("file.bin"), data);
  EXPECT_EQ(requested(), (std::vector<std::string>{"/key/bomb.bin.gz", "/key/bomb.bin"}));
  EXPECT_LT(sent.load(), std::uint64_t{16} << 20) << "the copy was read far past its declared size";
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST_F(Download, an_empty_copy_installs_an_empty_file) {
  server.serve("/key/empty.dat.gz", "");
  const std::string empty_digest = get_md5_bytes("");
  // No plain file on the server: only the copy can have installed it.
  EXPECT_EQ(
      failure_of("empty.dat", {{"hash", empty_digest}, {"compressed", 1}, {"compressed_hash", empty_digest}}),
      std::nullopt);
  EXPECT_EQ(dir.read("file.bin"), "");
}

TEST_F(Download, decoded_data_over_the_limit_gives_way_to_a_plain_file_that_fails_on_the_same_limit) {
  const std::string big = sample(limit + 1);
  server.serve("/key/big.bin.gz", gzip(big));
  server.serve("/key/big.bin", big);
  EXPECT_EQ(failure_of("big.bin", {{"hash", get_md5_bytes(big)},
                                   {"compressed", true},
                                   {"compressed_hash", get_md5_bytes(gzip(big))}}),
            "big.bin exceeds MAX_DECOMPRESSED_SIZE, aborting download");
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(Download, both_names_are_percent_encoded_with_the_suffix_inside) {
  const std::string rel_path = "d\xc3\xa9j\xc3\xa0/a b#%.txt";
  server.serve("/key/d%C3%A9j%C3%A0/a%20b%23%25.txt", content);
  EXPECT_EQ(failure_of(rel_path, {{"hash", get_md5_bytes(content)}, {"compressed", true}}), std::nullopt);
  EXPECT_EQ(requested(), (std::vector<std::string>{"/key/d%C3%A9j%C3%A0/a%20b%23%25.txt.gz",
                                                   "/key/d%C3%A9j%C3%A0/a%20b%23%25.txt"}));
}

// --- Memory that does not grow with a file -----------------------------------

#ifndef _WIN32
// A download run in a child process of its own, and the most memory that the
// child held resident beyond what it held as it began: a forked child's peak
// counts from its parent's memory at the fork, which the child measures and
// reports, so that the parent's own (its server's buffers among them) is
// taken off.
struct ChildDownload {
  std::optional<std::string> failure;  // as failure_of gives it; "child crashed" when it did
  std::int64_t growth_bytes = 0;
};

std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

ChildDownload download_in_child(const std::function<void()>& download) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) throw std::system_error(errno, std::system_category(), "pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_ends[0]);
    std::string report = std::to_string(resident_bytes()) + " installed";
    try {
      download();
    } catch (const std::exception& e) {
      report = report.substr(0, report.find(' ')) + " failed:" + e.what();
    }
    (void)!::write(pipe_ends[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string report;
  char piece[512];
  for (ssize_t got; (got = ::read(pipe_ends[0], piece, sizeof piece)) > 0;)
    report.append(piece, static_cast<std::size_t>(got));
  ::close(pipe_ends[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  ChildDownload result;
  const std::size_t space = report.find(' ');
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || space == std::string::npos) {
    result.failure = "child crashed";
    return result;
  }
  result.growth_bytes =
      static_cast<std::int64_t>(usage.ru_maxrss) * 1024 - std::stoll(report.substr(0, space));
  if (report.compare(space + 1, 7, "failed:") == 0) result.failure = report.substr(space + 8);
  return result;
}

// Each download installs, or fails on, a body many times larger than the
// room it may take, and its memory grows by less than that room.
TEST(DownloadMemory, stays_flat_for_a_large_file_an_endless_body_and_a_bomb) {
  constexpr std::uint64_t large = std::uint64_t{160} << 20;
  constexpr std::int64_t room = std::int64_t{48} << 20;
  Config config = small_limit_config();
  config.MAX_DECOMPRESSED_SIZE = static_cast<std::int64_t>(large);
  test::ConfigScope raised(config);
  test::TempDir dir;
  test::TestServer server;

  // The large file, made as it is sent: 64 KiB pieces of one letter.
  const auto serve_letters = [&server](const std::string& path, std::optional<std::uint64_t> length) {
    server.handle(path, [length](const test::HttpRequest&, test::HttpResponse& response) {
      response.set_chunked_content_provider(
          "application/octet-stream", [length](std::size_t offset, test::HttpDataSink& sink) {
            if (length && offset >= *length) {
              sink.done();
              return true;
            }
            const std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(
                                        64 * 1024, length ? *length - offset : 64 * 1024)),
                                    'x');
            return sink.write(piece.data(), piece.size());
          });
    });
  };
  serve_letters("/key/large.bin", large);
  serve_letters("/key/endless.bin", std::nullopt);
  server.serve("/key/small.bin", std::string(1000, 'x'));
  // The digest and the compressed copy of the letters, made piece by piece:
  // a child starts with what its parent held at its peak, which must stay
  // small for the children's peaks to tell anything.
  const std::string piece(64 * 1024, 'x');
  Md5 md5;
  z_stream stream{};
  ASSERT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string copy;
  char out[64 * 1024];
  for (std::uint64_t done = 0; done < large; done += piece.size()) {
    md5.update(piece);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream.avail_in = static_cast<uInt>(piece.size());
    const int flush = done + piece.size() >= large ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out);
      stream.avail_out = sizeof out;
      deflate(&stream, flush);
      copy.append(out, sizeof out - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  const std::string large_digest = md5.finish_hex();
  server.serve("/key/text.bin.gz", copy);
  std::atomic<std::uint64_t> sent{0};
  serve_endless_copy(server, "/key/bomb.bin.gz", sent);
  server.serve("/key/bomb.bin", std::string(18, 'x'));

  struct Case {
    const char* name;
    std::string rel;
    ordered_json entry;
    std::optional<std::string> failure;
    std::uint64_t installed_size;
  };
  const ordered_json copy_of_letters = {{"hash", large_digest},
                                        {"size", large},
                                        {"compressed", true},
                                        {"compressed_hash", get_md5_bytes(copy)}};
  const Case cases[] = {
      {"small plain file",
       "small.bin",
       {{"hash", get_md5_bytes(std::string(1000, 'x'))}},
       std::nullopt,
       1000},
      {"large plain file", "large.bin", {{"hash", large_digest}}, std::nullopt, large},
      {"large file from its compressed copy", "text.bin", copy_of_letters, std::nullopt, large},
      {"endless plain body",
       "endless.bin",
       {{"hash", large_digest}},
       "endless.bin exceeds MAX_DECOMPRESSED_SIZE, aborting download",
       0},
      {"bomb declared as 18 bytes",
       "bomb.bin",
       {{"hash", get_md5_bytes(std::string(18, 'x'))},
        {"size", 18},
        {"compressed", true},
        {"compressed_hash", get_md5_bytes("")}},
       std::nullopt,
       18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir.file(c.rel).string();
    const ChildDownload child = download_in_child([&] {
      HttpClient http;
      _download_file(http, server.url() + "key/", c.rel, ManifestEntry::parse(c.rel, c.entry), target);
    });
    EXPECT_EQ(child.failure, c.failure);
    if (!c.failure) {
      EXPECT_EQ(fs::file_size(target), c.installed_size);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
    EXPECT_LT(child.growth_bytes, room) << "grew by " << (child.growth_bytes >> 20) << " MiB";
  }
}
#endif

// --- The room of a run -----------------------------------------------------

// One set of buffers serves a run's files one after another: what a larger
// or failed file left in them never reaches a later file.
TEST_F(Download, one_set_of_buffers_serves_files_of_every_size_and_kind_in_turn) {
  struct File {
    const char* name;
    std::string data;
    bool compressed;
    bool copy_damaged;  // the copy's digest matches, its gzip trailer does not
  };
  const std::vector<File> files = {
      {"large_compressed", sample(990), true, false},
      {"small_plain", sample(10), false, false},
      {"small_compressed", sample(40), true, false},
      {"damaged_copy", sample(700), true, true},
      {"empty_plain", "", false, false},
      {"large_plain", sample(1000), false, false},
      {"after_all_compressed", sample(5), true, false},
  };
  DownloadBuffers buffers;
  for (const File& file : files) {
    const std::string rel = std::string(file.name) + ".bin";
    std::string copy = gzip(file.data);
    if (file.copy_damaged) copy[copy.size() - 1] ^= 1;
    server.serve("/key/" + rel, file.data);
    server.serve("/key/" + rel + ".gz", copy);
    ordered_json entry = {{"hash", get_md5_bytes(file.data)}};
    if (file.compressed) {
      entry["compressed"] = true;
      entry["compressed_hash"] = get_md5_bytes(copy);
    }
    const std::string local = dir.file(rel).string();
    _download_file(http, base_url, rel, ManifestEntry::parse(rel, entry), local, buffers);
    EXPECT_EQ(dir.read(rel), file.data) << file.name;
    // A plain file holds no room for decoded data.
    if (!file.compressed || file.copy_damaged) {
      EXPECT_EQ(buffers.decoded.capacity(), 0u) << file.name;
    }
  }
  // A failed file leaves nothing for the next one either.
  server.serve("/key/wrong.bin", sample(900));
  EXPECT_TRUE(test::throws<Failure>(
      [&] {
        _download_file(http, base_url, "wrong.bin",
                       ManifestEntry::parse("wrong.bin", {{"hash", get_md5_bytes("x")}}),
                       dir.file("wrong.bin").string(), buffers);
      },
      "wrong.bin: downloaded file hash mismatch"));
  _download_file(http, base_url, "small_plain.bin",
                 ManifestEntry::parse("small_plain.bin", {{"hash", get_md5_bytes(sample(10))}}),
                 dir.file("again.bin").string(), buffers);
  EXPECT_EQ(dir.read("again.bin"), sample(10));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(DownloadBuffers, keep_their_room_after_a_file_unless_it_grew_unusually_large) {
  DownloadBuffers buffers;
  buffers.body.reserve(DownloadBuffers::kept_capacity);
  buffers.body.append("abc", DownloadBuffers::kept_capacity);
  buffers.decoded.reserve(DownloadBuffers::kept_capacity + 1);
  buffers.trim();
  EXPECT_EQ(buffers.body.size(), 0u);
  EXPECT_EQ(buffers.body.capacity(), DownloadBuffers::kept_capacity);
  EXPECT_EQ(buffers.decoded.capacity(), 0u);
}

// --- Misbehaving servers ---------------------------------------------------

class MisbehavingServer : public testing::Test {
 protected:
  test::ConfigScope scope{small_limit_config()};
  test::TempDir dir;
  HttpClient http{short_timeouts()};

  std::string target() const { return dir.file("file.bin").string(); }
};

TEST_F(MisbehavingServer, a_body_cut_short_is_never_installed) {
  const std::string data = sample(800);
  struct Cut {
    const char* name;
    std::string response;
    // A cut that the transfer shows fails as a NetworkError (its tail the
    // platform's wording); a body that ends with its connection is whole to
    // HTTP, and only its digest refuses it.
    bool network;
  };
  const std::vector<Cut> cuts = {
      {"announced_length", "HTTP/1.1 200 OK\r\nContent-Length: 800\r\n\r\n" + data.substr(0, 500), true},
      // Wine's WinHTTP passes a chunked body that ends without its last
      // chunk on as whole.
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1f4\r\n" + data.substr(0, 500) + "\r\n",
       !test::running_under_wine()},
      {"closed_connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + data.substr(0, 500), false},
  };
  for (const Cut& cut : cuts) {
    test::RawServer server({.response = cut.response});
    dir.write("file.bin", "old");
    const ordered_json entry = {{"hash", get_md5_bytes(data)}, {"compressed", true}};
    const auto download = [&] {
      _download_file(http, server.url(), "file.bin", ManifestEntry::parse("file.bin", entry), target());
    };
    if (cut.network) {
      EXPECT_TRUE(
          test::throws_starting<NetworkError>(download, "Request to " + server.url() + "file.bin failed: "))
          << cut.name;
    } else {
      EXPECT_TRUE(test::throws<Failure>(download, "file.bin: downloaded file hash mismatch")) << cut.name;
    }
    EXPECT_EQ(dir.read("file.bin"), "old") << cut.name;
    EXPECT_EQ(server.received().size(), 2u) << cut.name;
    EXPECT_TRUE(leftovers(dir.path()).empty()) << cut.name;
  }
}

TEST_F(MisbehavingServer, an_endless_body_is_read_to_one_byte_past_the_limit) {
  test::RawServer server({.response = "HTTP/1.1 200 OK\r\n\r\n", .then = test::RawScript::Then::Endless});
  EXPECT_TRUE(test::throws<Failure>(
      [&] {
        _download_file(http, server.url(), "endless.bin",
                       ManifestEntry::parse("endless.bin", {{"hash", get_md5_bytes("")}}), target());
      },
      "endless.bin exceeds MAX_DECOMPRESSED_SIZE, aborting download"));
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(MisbehavingServer, a_stalled_copy_gives_way_and_a_stalled_plain_file_fails_as_a_network_failure) {
  test::RawServer server(
      {.response = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", .then = test::RawScript::Then::Stall});
  EXPECT_TRUE(test::throws<NetworkError>(
      [&] {
        _download_file(http, server.url(), "slow.bin",
                       ManifestEntry::parse("slow.bin", {{"hash", get_md5_bytes("")}, {"compressed", true}}),
                       target());
      },
      "Request to " + server.url() + "slow.bin timed out: no data for 200 ms"));
  const auto heads = server.received();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].rfind("GET /slow.bin.gz HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_EQ(heads[1].rfind("GET /slow.bin HTTP/1.1\r\n", 0), 0u) << heads[1];
  EXPECT_FALSE(fs::exists(target()));
}

}  // namespace
}  // namespace updater
