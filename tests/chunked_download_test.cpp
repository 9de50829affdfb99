#include "engine/chunked_download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "engine/digest.hpp"
#include "engine/download.hpp"
#include "engine/sha256.hpp"
#include "platform/new_file.hpp"
#include "platform/utf8.hpp"
#include "tests/support/deflate.hpp"
#include "tests/support/files.hpp"
#include "tests/support/generated_bytes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/throws.hpp"
#include "tests/support/tree.hpp"

namespace updater {
namespace {

using namespace std::chrono_literals;

const ChunkParameters parameters = ChunkParameters::for_average(ChunkParameters::smallest_average);

HttpClientOptions short_timeouts() {
  HttpClientOptions options;
  options.timeouts.document = 500ms;
  options.timeouts.compressed = 500ms;
  options.timeouts.plain = 500ms;
  return options;
}

// A client folder's chunk store on a real server, made as the publisher
// makes it: each chunk gzipped where that saves a thirty-second.
class ChunkedSite {
 public:
  explicit ChunkedSite(test::TestServer& server) : server_(server) {}

  std::string base_url() const { return server_.url() + "key/"; }

  // Publishes the chunks and the list of `data`, cut by `cut`; gives the
  // list.
  ChunkList publish(const std::string& data, const ChunkParameters& cut = parameters) {
    ChunkList list;
    list.parameters = cut;
    list.size = data.size();
    std::uint64_t start = 0;
    for (const std::uint64_t end : chunk_ends(data, cut)) {
      const std::string bytes = data.substr(start, end - start);
      ChunkRef chunk{start, bytes.size(), sha256_hex(bytes), ChunkStorage::Plain, bytes.size()};
      const std::string gz = test::gzip(bytes);
      if (gz.size() + bytes.size() / 32 <= bytes.size()) {
        chunk.storage = ChunkStorage::Gzip;
        chunk.stored_length = gz.size();
        serve(chunk_object_path(chunk), gz);
      } else {
        serve(chunk_object_path(chunk), bytes);
      }
      list.chunks.push_back(chunk);
      start = end;
    }
    serve(chunk_list_path(sha256_hex(chunk_list_text(list))), chunk_list_text(list));
    return list;
  }

  void serve(const std::string& rel, std::string body, int status = 200) {
    server_.serve("/key/" + rel, std::move(body), status);
  }

  // The chunk-store objects that were asked for, in order.
  std::vector<std::string> store_requests() const {
    std::vector<std::string> targets;
    for (const auto& request : server_.requests()) {
      if (request.target.starts_with("/key/chunk-store/")) targets.push_back(request.target.substr(5));
    }
    return targets;
  }

 private:
  test::TestServer& server_;
};

class ChunkedDownload : public testing::Test {
 protected:
  test::TempDir dir;
  test::TestServer server;
  ChunkedSite site{server};
  HttpClient http{short_timeouts()};

  std::string old_copy(const std::string& bytes) const {
    return platform::utf8_from_path(dir.write("old.pak", bytes));
  }

  // The whole chunked road, as the download phase takes it: the list
  // fetched and read, the old copy cut, the new file assembled into an
  // exclusive temporary file. Gives the file's content and its MD5.
  std::pair<std::string, std::string> rebuild(const ChunkList& published, const std::string& old_path) {
    const ChunkList list =
        fetch_chunk_list(http, site.base_url(), sha256_hex(chunk_list_text(published)), published.size);
    const ChunkedPlan plan = plan_chunked_download(list, old_path);
    const std::string temporary = platform::utf8_from_path(dir.file(".tmp_upd_chunked"));
    std::optional<platform::NewFile> file = platform::create_exclusive(temporary);
    EXPECT_TRUE(file);
    const std::string md5 = assemble_chunked_file(http, site.base_url(), plan, old_path,
                                                  [&](std::string_view piece) { file->write_all(piece); });
    file->close();
    return {test::read_file(dir.file(".tmp_upd_chunked")), md5};
  }
};

struct Change {
  const char* name;
  std::string before;
  std::string after;
  // At most this many chunks are fetched.
  std::size_t most_fetched;
};

std::string with_insertion(const std::string& data, std::size_t at, const std::string& inserted) {
  return data.substr(0, at) + inserted + data.substr(at);
}
std::string with_rewrite(std::string data, std::size_t at, const std::string& region) {
  data.replace(at, region.size(), region);
  return data;
}

class ChunkedRebuild : public ChunkedDownload, public testing::WithParamInterface<Change> {};

// The rebuilt file is the new file byte for byte, takes only the changed
// chunks from the server (one GET each, never a range) and the rest from
// the old copy.
TEST_P(ChunkedRebuild, equals_the_new_file_and_fetches_only_what_changed) {
  const Change& change = GetParam();
  const ChunkList published = site.publish(change.after);
  const std::string old_path = old_copy(change.before);
  const auto [content, md5] = rebuild(published, old_path);
  EXPECT_EQ(content, change.after);
  EXPECT_EQ(md5, get_md5_bytes(change.after));
  const std::vector<std::string> fetched = site.store_requests();
  ASSERT_GE(fetched.size(), 1u);
  EXPECT_EQ(fetched.front(), chunk_list_path(sha256_hex(chunk_list_text(published))));
  EXPECT_LE(fetched.size() - 1, change.most_fetched);
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.count("Range"), 0u);
    // A list's and a chunk's URL name their content: a cache may keep them.
    EXPECT_EQ(request.count("Cache-Control"), 0u) << request.target;
    EXPECT_EQ(request.count("Pragma"), 0u) << request.target;
  }
  // The old copy is only read.
  EXPECT_EQ(test::read_file(old_path), change.before);
}

const std::string noise = test::noise_bytes(300'000, 1);
const std::string text = test::text_bytes(300'000, 2);

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkedRebuild,
    testing::Values(Change{"insertion_in_noise", noise,
                           with_insertion(noise, 150'000, test::noise_bytes(5000, 3)), 4},
                    Change{"rewrites_in_noise", noise,
                           with_rewrite(with_rewrite(noise, 40'000, std::string(3000, 'r')), 250'000,
                                        test::noise_bytes(100, 4)),
                           8},
                    Change{"insertion_in_text_of_gzip_chunks", text,
                           with_insertion(text, 100'000, test::text_bytes(20'000, 5)), 12},
                    Change{"removal", noise, noise.substr(0, 100'000) + noise.substr(110'000), 4},
                    Change{"chunks_moved", noise, noise.substr(150'000) + noise.substr(0, 150'000), 8},
                    Change{"unchanged", noise, noise, 0},
                    Change{"old_copy_empty", "", noise.substr(0, 30'000), 100}),
    [](const testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

TEST_F(ChunkedDownload, the_plan_says_when_more_than_half_would_be_fetched) {
  const std::string after = test::noise_bytes(200'000, 6);
  const ChunkList list = site.publish(after);
  const ChunkedPlan unrelated = plan_chunked_download(list, old_copy(test::noise_bytes(200'000, 7)));
  EXPECT_EQ(unrelated.fetch_requests, list.chunks.size());
  EXPECT_EQ(unrelated.fetch_bytes, 200'000u);
  EXPECT_FALSE(unrelated.worth_fetching());

  const ChunkedPlan half = plan_chunked_download(list, old_copy(after.substr(0, 90'000)));
  EXPECT_GT(half.fetch_bytes, 100'000u);
  EXPECT_FALSE(half.worth_fetching());

  const ChunkedPlan most = plan_chunked_download(list, old_copy(after.substr(0, 150'000)));
  EXPECT_LT(most.fetch_bytes, 100'000u);
  EXPECT_TRUE(most.worth_fetching());
  // Planning asks nothing of the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ChunkedDownload, an_old_copy_that_cannot_be_read_fails_the_plan) {
  const ChunkList list = site.publish(noise);
  const std::string missing = platform::utf8_from_path(dir.file("missing.pak"));
  EXPECT_TRUE(test::throws<ChunkedDownloadError>([&] { plan_chunked_download(list, missing); },
                                                 missing + ": cannot read the old copy"));
  EXPECT_TRUE(test::throws<ChunkedDownloadError>(
      [&] { plan_chunked_download(list, platform::utf8_from_path(dir.path())); },
      platform::utf8_from_path(dir.path()) + ": cannot read the old copy"));
}

TEST_F(ChunkedDownload, an_old_copy_changed_after_its_cut_fails_the_rebuild) {
  const std::string after = with_insertion(noise, 150'000, "new");
  const ChunkList list = site.publish(after);
  const std::string old_path = old_copy(noise);
  const ChunkedPlan plan = plan_chunked_download(list, old_path);
  dir.write("old.pak", with_rewrite(noise, 1000, "changed by the game"));
  EXPECT_TRUE(test::throws<ChunkedDownloadError>(
      [&] { assemble_chunked_file(http, site.base_url(), plan, old_path, [](std::string_view) {}); },
      old_path + ": the old copy changed while it was read"));
  dir.write("old.pak", noise.substr(0, 1000));
  EXPECT_TRUE(test::throws<ChunkedDownloadError>(
      [&] { assemble_chunked_file(http, site.base_url(), plan, old_path, [](std::string_view) {}); },
      old_path + ": the old copy changed while it was read"));
}

// The old copy's chunks are named on several threads at once; where a
// chunk lies twice, the plan takes it from its first place, as one thread
// would.
TEST_F(ChunkedDownload, a_chunk_the_old_copy_holds_twice_is_taken_from_its_first_place) {
  const std::string twice = noise + noise;
  const ChunkList list = site.publish(twice);
  const ChunkedPlan plan = plan_chunked_download(list, old_copy(twice));
  std::map<std::string, std::uint64_t> first;
  for (const ChunkRef& chunk : list.chunks) first.emplace(chunk.sha256, chunk.offset);
  ASSERT_LT(first.size(), list.chunks.size() - 10);
  ASSERT_EQ(plan.local_offsets.size(), list.chunks.size());
  for (std::size_t i = 0; i < list.chunks.size(); ++i)
    EXPECT_EQ(plan.local_offsets[i], first.at(list.chunks[i].sha256)) << "chunk " << i;
  EXPECT_EQ(plan.fetch_requests, 0u);
}

// Chunks longer than the pieces in which the old copy is read (an average
// of 2 MiB: every chunk spans two pieces or more), with cuts falling
// anywhere within the pieces.
class ChunkedLongChunks : public ChunkedDownload {
 protected:
  const ChunkParameters long_chunks = ChunkParameters::for_average(2u << 20);
  const std::string big = test::noise_bytes(12u << 20, 11);

  // The longest chunk of `list`, which must span three pieces.
  static const ChunkRef& longest(const ChunkList& list) {
    const auto found =
        std::max_element(list.chunks.begin(), list.chunks.end(),
                         [](const ChunkRef& a, const ChunkRef& b) { return a.length < b.length; });
    EXPECT_GT(found->length, 2u << 20);
    return *found;
  }
};

TEST_F(ChunkedLongChunks, the_cut_finds_every_chunk_where_it_lies) {
  const ChunkList list = site.publish(big, long_chunks);
  ASSERT_GE(list.chunks.size(), 4u);
  (void)longest(list);
  const ChunkedPlan plan = plan_chunked_download(list, old_copy(big));
  ASSERT_EQ(plan.local_offsets.size(), list.chunks.size());
  for (std::size_t i = 0; i < list.chunks.size(); ++i)
    EXPECT_EQ(plan.local_offsets[i], list.chunks[i].offset) << "chunk " << i;
  EXPECT_EQ(plan.fetch_requests, 0u);
}

TEST_F(ChunkedLongChunks, a_rebuild_equals_the_new_file) {
  const std::string after = with_rewrite(big, 5u << 20, test::noise_bytes(300'000, 12));
  const ChunkList published = site.publish(after, long_chunks);
  const std::string old_path = old_copy(big);
  const auto [content, md5] = rebuild(published, old_path);
  EXPECT_TRUE(content == after);
  EXPECT_EQ(md5, get_md5_bytes(after));
  EXPECT_GE(site.store_requests().size(), 2u);
  EXPECT_LT(site.store_requests().size(), published.chunks.size());
}

// Each piece of a long chunk counts: a byte changed after the cut in its
// first, a middle or its last piece fails the rebuild.
TEST_F(ChunkedLongChunks, a_change_in_any_piece_of_a_long_chunk_fails_the_rebuild) {
  const ChunkList list = site.publish(big, long_chunks);
  const ChunkRef& chunk = longest(list);
  const std::string old_path = old_copy(big);
  const ChunkedPlan plan = plan_chunked_download(list, old_path);
  for (const std::uint64_t at :
       {chunk.offset, chunk.offset + chunk.length / 2, chunk.offset + chunk.length - 1}) {
    SCOPED_TRACE(at);
    std::string changed = big;
    changed[at] = static_cast<char>(changed[at] ^ 1);
    dir.write("old.pak", changed);
    EXPECT_TRUE(test::throws<ChunkedDownloadError>(
        [&] { assemble_chunked_file(http, site.base_url(), plan, old_path, [](std::string_view) {}); },
        old_path + ": the old copy changed while it was read"));
  }
}

struct BadChunk {
  const char* name;
  // Replaces the served object of `chunk`, and its stored length in the
  // list where the object is to have another; gives the message expected.
  std::string (*serve)(ChunkedSite& site, ChunkRef& chunk, const std::string& bytes);
  bool gzip;
};

class ChunkedBadChunk : public ChunkedDownload, public testing::WithParamInterface<BadChunk> {};

// A chunk that the server gets wrong fails the rebuild, naming the chunk,
// before a byte of it reaches the file.
TEST_P(ChunkedBadChunk, fails_the_rebuild_naming_the_chunk) {
  const std::string after = GetParam().gzip ? text : noise;
  ChunkList list = site.publish(after);
  ChunkRef& chunk = list.chunks[3];
  ASSERT_EQ(chunk.storage, GetParam().gzip ? ChunkStorage::Gzip : ChunkStorage::Plain);
  const std::string bytes = after.substr(chunk.offset, chunk.length);
  const std::string message = GetParam().serve(site, chunk, bytes);
  // The old copy holds every chunk but the fourth.
  const ChunkedPlan plan =
      plan_chunked_download(list, old_copy(with_rewrite(after, chunk.offset + 10, "xyz")));
  ASSERT_FALSE(plan.local_offsets[3]);
  std::uint64_t received = 0;
  EXPECT_TRUE(test::throws_starting<ChunkedDownloadError>(
      [&] {
        assemble_chunked_file(http, site.base_url(), plan, platform::utf8_from_path(dir.file("old.pak")),
                              [&](std::string_view piece) { received += piece.size(); });
      },
      message));
  EXPECT_EQ(received, chunk.offset);
}

std::string flip(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkedBadChunk,
    testing::Values(BadChunk{"wrong_bytes",
                             [](ChunkedSite& s, ChunkRef& c, const std::string& b) {
                               s.serve(chunk_object_path(c), flip(b, 100));
                               return chunk_object_path(c) + ": chunk hash mismatch";
                             },
                             false},
                    BadChunk{"longer_than_listed",
                             [](ChunkedSite& s, ChunkRef& c, const std::string& b) {
                               s.serve(chunk_object_path(c), b + "more");
                               return chunk_object_path(c) + ": " + std::to_string(c.length + 1) +
                                      " bytes, not the " + std::to_string(c.length) + " that its list gives";
                             },
                             false},
                    BadChunk{"cut_short",
                             [](ChunkedSite& s, ChunkRef& c, const std::string& b) {
                               s.serve(chunk_object_path(c), b.substr(0, 10));
                               return chunk_object_path(c) + ": 10 bytes, not the " +
                                      std::to_string(c.length) + " that its list gives";
                             },
                             false},
                    BadChunk{"gzip_that_decodes_to_other_bytes",
                             [](ChunkedSite& s, ChunkRef& c, const std::string& b) {
                               const std::string other = test::gzip(flip(b, 5));
                               c.stored_length = other.size();
                               s.serve(chunk_object_path(c), other);
                               return chunk_object_path(c) + ": chunk hash mismatch";
                             },
                             true},
                    BadChunk{"gzip_that_decodes_to_more",
                             [](ChunkedSite& s, ChunkRef& c, const std::string& b) {
                               // A second member, past the chunk's own bytes.
                               const std::string two = test::gzip(b) + test::gzip("x");
                               c.stored_length = two.size();
                               s.serve(chunk_object_path(c), two);
                               return chunk_object_path(c) + ": decodes to more bytes than its list gives";
                             },
                             true},
                    BadChunk{"not_gzip",
                             [](ChunkedSite& s, ChunkRef& c, const std::string&) {
                               s.serve(chunk_object_path(c), std::string(c.stored_length, 'g'));
                               return chunk_object_path(c) + ": ";
                             },
                             true}),
    [](const testing::TestParamInfo<BadChunk>& info) { return std::string(info.param.name); });

TEST_F(ChunkedDownload, a_chunk_the_server_lacks_fails_with_its_status) {
  const ChunkList list = site.publish(noise);
  site.serve(chunk_object_path(list.chunks[0]), "gone", 404);
  const ChunkedPlan plan = plan_chunked_download(list, old_copy(""));
  EXPECT_TRUE(test::thrown_by([&] {
                assemble_chunked_file(http, site.base_url(), plan,
                                      platform::utf8_from_path(dir.file("old.pak")), [](std::string_view) {});
              }).kind == &typeid(HttpStatusError));
}

TEST_F(ChunkedDownload, a_list_other_than_the_one_named_is_refused) {
  const ChunkList list = site.publish(noise);
  const std::string name = sha256_hex(chunk_list_text(list));
  const std::string rel = chunk_list_path(name);

  site.serve(rel, chunk_list_text(list) + " ");
  EXPECT_TRUE(test::throws<ChunkedDownloadError>(
      [&] { fetch_chunk_list(http, site.base_url(), name, list.size); }, rel + ": chunk list hash mismatch"));
  site.serve(rel, chunk_list_text(list));
  // Made for another file: its size is not the entry's.
  EXPECT_TRUE(test::throws<ChunkedDownloadError>(
      [&] { fetch_chunk_list(http, site.base_url(), name, list.size + 1); },
      rel + ": chunk list: made for a file of 300000 bytes, not 300001"));
  EXPECT_TRUE(
      test::throws<ChunkedDownloadError>([&] { fetch_chunk_list(http, site.base_url(), "ABC", list.size); },
                                         "the entry's chunk list has no SHA-256 name"));
  EXPECT_EQ(fetch_chunk_list(http, site.base_url(), name, list.size), list);
}

// A list that the name matches but that breaks the list's rules is refused
// too (a publisher's fault, not the network's).
TEST_F(ChunkedDownload, a_list_that_breaks_the_rules_is_refused_though_named) {
  ChunkList list = site.publish(noise);
  list.chunks[1].offset += 1;
  const std::string text = chunk_list_text(list);
  const std::string rel = chunk_list_path(sha256_hex(text));
  site.serve(rel, text);
  EXPECT_TRUE(test::throws_starting<ChunkedDownloadError>(
      [&] { fetch_chunk_list(http, site.base_url(), sha256_hex(text), list.size); },
      rel + ": chunk list: chunk 1 starts at "));
}

TEST_F(ChunkedDownload, an_endless_list_is_cut_at_the_bound_of_its_file) {
  const std::string name(64, 'e');
  const std::string rel = chunk_list_path(name);
  server.handle("/key/" + rel, [](const test::HttpRequest&, test::HttpResponse& response) {
    response.set_chunked_content_provider("application/json", [](std::size_t, test::HttpDataSink& sink) {
      const std::string block(64 * 1024, ' ');
      return sink.write(block.data(), block.size());
    });
  });
  EXPECT_TRUE(test::throws<ChunkedDownloadError>([&] { fetch_chunk_list(http, site.base_url(), name, 4096); },
                                                 rel + ": longer than a chunk list of the file can be"));
}

// The download phase with a chunk list: the file is rebuilt from its old
// copy when that pays, and every failure of that road ends in the whole
// file, installed as without a list.
class ChunkedInstall : public ChunkedDownload {
 protected:
  const std::string after = with_insertion(noise, 150'000, test::noise_bytes(4000, 40));

  // Publishes `content` as game.pak: the plain file, its gzip copy and its
  // chunks; gives its entry, naming the list of `listed`.
  ManifestEntry publish(const std::string& content, const std::string& listed) {
    server.serve("/key/game.pak", content);
    server.serve("/key/game.pak.gz", test::gzip(content));
    ManifestEntry entry;
    entry.hash = get_md5_bytes(content);
    entry.size = DeclaredSize(content.size());
    entry.compressed = true;
    entry.compressed_hash = get_md5_bytes(test::gzip(content));
    entry.chunk_list = sha256_hex(chunk_list_text(site.publish(listed)));
    return entry;
  }

  std::string target() const { return platform::utf8_from_path(dir.file("game.pak")); }

  std::vector<std::string> requested() const {
    std::vector<std::string> targets;
    for (const auto& request : server.requests()) targets.push_back(request.target);
    return targets;
  }

  bool asked_for(const std::string& target) const {
    const std::vector<std::string> all = requested();
    return std::find(all.begin(), all.end(), target) != all.end();
  }

  void expect_installed(const std::string& content) {
    EXPECT_EQ(test::read_file(dir.file("game.pak")), content);
    EXPECT_TRUE(test::leftovers(dir.path()).empty());
  }
};

TEST_F(ChunkedInstall, rebuilds_from_the_old_copy_and_fetches_only_the_new_chunks) {
  const ManifestEntry entry = publish(after, after);
  dir.write("game.pak", noise);
  _download_file(http, site.base_url(), "game.pak", entry, target());
  expect_installed(after);
  // The list and the few chunks around the insertion, out of some 75.
  for (const std::string& request : requested())
    EXPECT_TRUE(request.starts_with("/key/chunk-store/")) << request;
  EXPECT_LE(requested().size(), 7u);
}

// The window's bar moves as the rebuilt file grows, as it does for a
// download.
TEST_F(ChunkedInstall, tells_how_far_the_rebuilt_file_has_come) {
  const ManifestEntry entry = publish(after, after);
  dir.write("game.pak", noise);
  DownloadBuffers buffers;
  std::vector<std::uint64_t> seen;
  _download_file(http, site.base_url(), "game.pak", entry, target(), buffers,
                 [&](std::uint64_t bytes) { seen.push_back(bytes); });
  expect_installed(after);
  ASSERT_GT(seen.size(), 10u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), after.size());
}

TEST_F(ChunkedInstall, without_an_old_copy_takes_the_whole_file_and_no_list) {
  const ManifestEntry entry = publish(after, after);
  _download_file(http, site.base_url(), "game.pak", entry, target());
  expect_installed(after);
  EXPECT_EQ(requested(), std::vector<std::string>{"/key/game.pak.gz"});
}

TEST_F(ChunkedInstall, takes_the_whole_file_when_more_than_half_would_travel) {
  const ManifestEntry entry = publish(after, after);
  dir.write("game.pak", test::noise_bytes(300'000, 41));
  _download_file(http, site.base_url(), "game.pak", entry, target());
  expect_installed(after);
  EXPECT_EQ(requested(),
            (std::vector<std::string>{"/key/" + chunk_list_path(*entry.chunk_list), "/key/game.pak.gz"}));
}

struct Fallback {
  const char* name;
  // Spoils the chunked road of `entry`, published for `after`.
  void (*spoil)(ChunkedSite& site, ManifestEntry& entry, const std::string& after);
};

class ChunkedFallback : public ChunkedInstall, public testing::WithParamInterface<Fallback> {};

TEST_P(ChunkedFallback, installs_the_whole_file_instead) {
  ManifestEntry entry = publish(after, after);
  GetParam().spoil(site, entry, after);
  dir.write("game.pak", noise);
  _download_file(http, site.base_url(), "game.pak", entry, target());
  expect_installed(after);
  EXPECT_TRUE(asked_for("/key/game.pak.gz"));
}

// A list of another file of the same size: it reads well, and the rebuilt
// file is that other file, which the entry's MD5 refuses.
void list_of_another_file(ChunkedSite& site, ManifestEntry& entry, const std::string& after) {
  entry.chunk_list = sha256_hex(chunk_list_text(site.publish(with_rewrite(after, 200'000, "other"))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkedFallback,
    testing::Values(Fallback{"bad_chunk",
                             [](ChunkedSite& site, ManifestEntry& entry, const std::string& after) {
                               // Every chunk of the insertion's neighbourhood served wrong.
                               const ChunkList list = site.publish(after);
                               for (const ChunkRef& chunk : list.chunks) {
                                 site.serve(chunk_object_path(chunk), std::string(chunk.stored_length, 'x'));
                               }
                               (void)entry;
                             }},
                    Fallback{"missing_list",
                             [](ChunkedSite& site, ManifestEntry& entry, const std::string&) {
                               site.serve(chunk_list_path(*entry.chunk_list), "gone", 404);
                             }},
                    Fallback{"list_not_the_one_named",
                             [](ChunkedSite& site, ManifestEntry& entry, const std::string& after) {
                               site.serve(chunk_list_path(*entry.chunk_list),
                                          chunk_list_text(site.publish(after.substr(1))));
                             }},
                    Fallback{"list_name_not_a_digest", [](ChunkedSite&, ManifestEntry& entry,
                                                          const std::string&) { entry.chunk_list = "x"; }},
                    Fallback{"list_of_a_file_of_another_size",
                             [](ChunkedSite& site, ManifestEntry& entry, const std::string& after) {
                               entry.chunk_list = sha256_hex(chunk_list_text(site.publish(after + "longer")));
                             }},
                    Fallback{"list_of_another_file", list_of_another_file}),
    [](const testing::TestParamInfo<Fallback>& info) { return std::string(info.param.name); });

// Only a failure that the whole-file download also meets ends the file.
TEST_F(ChunkedInstall, a_whole_file_that_fails_too_fails_as_without_a_list) {
  ManifestEntry entry = publish(after, after);
  list_of_another_file(site, entry, after);
  server.serve("/key/game.pak.gz", "gone", 404);
  server.serve("/key/game.pak", noise);
  dir.write("game.pak", noise);
  EXPECT_TRUE(
      test::throws<Failure>([&] { _download_file(http, site.base_url(), "game.pak", entry, target()); },
                            "game.pak: downloaded file hash mismatch"));
  EXPECT_EQ(test::read_file(dir.file("game.pak")), noise);
  EXPECT_TRUE(test::leftovers(dir.path()).empty());
}

// The entry's member read and written as the publisher writes it; an
// entry without it takes today's road alone.
TEST(ChunkListMember, is_read_when_a_text_and_ignored_otherwise) {
  const std::string name(64, 'a');
  const ordered_json with = {{"hash", std::string(32, '0')}, {"size", 5}, {"chunk_list", name}};
  const ManifestEntry entry = ManifestEntry::parse("f", with);
  EXPECT_EQ(entry.chunk_list, name);
  EXPECT_EQ(entry.to_json(), with);
  EXPECT_EQ(ManifestEntry::parse("f", ordered_json{{"hash", "x"}, {"chunk_list", 7}}).chunk_list,
            std::nullopt);
  EXPECT_EQ(ManifestEntry::parse("f", ordered_json{{"hash", "x"}}).chunk_list, std::nullopt);
}

}  // namespace
}  // namespace updater
