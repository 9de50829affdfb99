// The compressed copies that the publishing tool writes: streamed, in blocks
// on many threads, and checked block by block.
#include "tests/support/publish_fixture.hpp"

namespace updater {
namespace {

TEST(GzipCopy, streamed_pieces_give_the_same_member_as_one_call) {
  const std::string data = compressible(300000) + incompressible(70000, 7);
  publish::GzipWriter writer;
  std::string streamed;
  for (std::size_t at = 0; at < data.size(); at += 65536) {
    writer.add(std::string_view(data).substr(at, 65536), streamed);
  }
  writer.finish(streamed);
  EXPECT_EQ(streamed, publish::gzip_bytes(data));
  EXPECT_EQ(gunzip(streamed, data.size()), data);
  EXPECT_EQ(gunzip(publish::gzip_bytes(""), 0), "");
}

// The copy of a large file made on many threads decodes to the file, and
// its bytes are the same for every number of threads and every way of
// feeding it, all at once too, across block edges too.
TEST(GzipCopy, a_copy_made_in_blocks_on_many_threads_is_the_same_for_every_thread_count) {
  constexpr std::size_t block = publish::BlockGzipWriter::block_size;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, block - 1, block, block + 1, 7 * block / 2}) {
    const std::string data = (compressible(size / 2) + incompressible(size - size / 2, 3));
    std::string first;
    for (const unsigned threads : {1u, 2u, 7u}) {
      for (const std::size_t piece : {std::size_t{65536}, std::size_t{1000003}}) {
        publish::BlockGzipWriter writer(threads);
        std::string out;
        for (std::size_t at = 0; at < data.size(); at += piece) {
          writer.add(std::string_view(data).substr(at, piece), out);
        }
        writer.finish(out);
        if (first.empty()) first = out;
        EXPECT_EQ(out, first) << size << " bytes on " << threads << " threads";
      }
      EXPECT_EQ(publish::block_gzip_bytes(data, threads), first) << size << " bytes at once on " << threads;
    }
    EXPECT_EQ(gunzip(first, data.size()), data) << size;
    // Priming each block with the one before it keeps the copy within a
    // hair of one deflate stream.
    EXPECT_LE(first.size(), publish::gzip_bytes(data).size() * 1001 / 1000 + 64) << size;
  }
}

// Blocks of noise are stored as they are, which costs a few bytes in a
// MiB; noise that repeats within the window is still deflated, and so is
// anything with fewer distinct bytes.
TEST(GzipCopy, a_block_that_deflate_could_hardly_shrink_is_stored_and_any_other_deflated) {
  constexpr std::size_t block = publish::BlockGzipWriter::block_size;
  const std::string noise = incompressible(3 * block, 11);
  const std::string stored = publish::block_gzip_bytes(noise, 3);
  EXPECT_EQ(gunzip(stored, noise.size()), noise);
  EXPECT_GE(stored.size(), noise.size());
  EXPECT_LE(stored.size(), noise.size() + 64 * 5 + 64);
  // The noise of every stored byte, not a deflated one.
  EXPECT_NE(stored.find(noise.substr(block + 70000, 4096)), std::string::npos);

  std::string repeated;
  const std::string piece = incompressible(16384, 12);
  while (repeated.size() < 3 * block) repeated += piece;
  const std::string deflated = publish::block_gzip_bytes(repeated, 3);
  EXPECT_EQ(gunzip(deflated, repeated.size()), repeated);
  EXPECT_LT(deflated.size(), repeated.size() / 10);

  // Seven bits of noise a byte: Huffman codes shrink it by an eighth.
  std::string seven = noise;
  for (char& c : seven) c = static_cast<char>(c & 0x7f);
  const std::string coded = publish::block_gzip_bytes(seven, 3);
  EXPECT_EQ(gunzip(coded, seven.size()), seven);
  EXPECT_LT(coded.size(), seven.size() * 90 / 100);
}

// The copy made from positioned reads is the copy made from the bytes at
// hand; its digest is that of its bytes, and each block ends where the
// next one's deflate data begins.
TEST(GzipCopy, a_copy_made_from_reads_of_its_blocks_carries_its_digest_and_where_each_block_ends) {
  constexpr std::size_t block = publish::BlockGzipWriter::block_size;
  for (const std::size_t size : {std::size_t{1}, block, 5 * block + 17}) {
    const std::string data = compressible(size / 2) + incompressible(size - size / 2, 5);
    const publish::BlockGzipCopy copy = publish::block_gzip_copy(
        data.size(),
        [&](std::uint64_t at, std::size_t n, std::string& out) {
          out.assign(data, static_cast<std::size_t>(at), n);
          return true;
        },
        3);
    EXPECT_EQ(copy.bytes, publish::block_gzip_bytes(data, 5)) << size;
    EXPECT_EQ(copy.md5_hex, get_md5_bytes(copy.bytes)) << size;
    ASSERT_EQ(copy.block_ends.size(), (size + block - 1) / block) << size;
    EXPECT_GT(copy.block_ends.front(), 10u);
    EXPECT_LT(copy.block_ends.back(), copy.bytes.size() - 8);
  }
  // A block that cannot be read fails the copy.
  EXPECT_THROW(publish::block_gzip_copy(
                   3 * block,
                   [](std::uint64_t at, std::size_t n, std::string& out) {
                     out.assign(n, 'x');
                     return at < block;
                   },
                   2),
               Failure);
}

// The check of a staged copy block by block confirms only a copy that a
// decoder of the whole reads as the file; on any damage it says no, and
// the whole decoding has the last word.
TEST(GzipCopy, a_copy_checked_block_by_block_passes_only_when_it_decodes_to_the_file) {
  constexpr std::size_t block = publish::BlockGzipWriter::block_size;
  const test::TempDir dir;
  const std::string data =
      compressible(2 * block) + incompressible(block + 100, 9) + std::string(block, '\0');
  const publish::BlockGzipCopy copy = publish::block_gzip_copy(data, 4);
  struct Row {
    const char* name;
    std::function<void(std::string& gz, std::string& file, std::vector<std::uint64_t>& ends)> change;
  };
  const std::vector<Row> rows = {
      {"the copy as made", [](std::string&, std::string&, std::vector<std::uint64_t>&) {}},
      {"a byte of a block changed",
       [](std::string& gz, std::string&, std::vector<std::uint64_t>& ends) { gz[ends[1] + 40] ^= 0x10; }},
      {"a byte of the file changed",
       [](std::string&, std::string& file, std::vector<std::uint64_t>&) { file[3 * block + 5] ^= 1; }},
      {"the file one byte longer",
       [](std::string&, std::string& file, std::vector<std::uint64_t>&) { file += 'x'; }},
      {"a block's end moved",
       [](std::string&, std::string&, std::vector<std::uint64_t>& ends) { ends[1] -= 1; }},
      {"one block's end missing",
       [](std::string&, std::string&, std::vector<std::uint64_t>& ends) { ends.pop_back(); }},
      {"a wrong CRC-32",
       [](std::string& gz, std::string&, std::vector<std::uint64_t>&) { gz[gz.size() - 8] ^= 1; }},
      {"a wrong length",
       [](std::string& gz, std::string&, std::vector<std::uint64_t>&) { gz[gz.size() - 4] ^= 1; }},
      {"a byte after the member",
       [](std::string& gz, std::string&, std::vector<std::uint64_t>&) { gz += '\0'; }},
      {"a file name in the header",
       [](std::string& gz, std::string&, std::vector<std::uint64_t>& ends) {
         gz[3] = 8;
         gz.insert(10, std::string("x\0", 2));
         for (auto& end : ends) end += 2;
       }},
      {"the final block cut short",
       [](std::string& gz, std::string&, std::vector<std::uint64_t>&) { gz.erase(gz.size() - 9, 1); }},
  };
  for (const auto& row : rows) {
    std::string gz = copy.bytes;
    std::string file = data;
    std::vector<std::uint64_t> ends = copy.block_ends;
    row.change(gz, file, ends);
    dir.write("file", file);
    dir.write("file.gz", gz);
    bool whole = false;
    try {
      whole = gunzip(gz, file.size() + 1) == file;
    } catch (const std::exception&) {
    }
    const bool blocks =
        publish::staged_copy_decodes_to(dir.file("file.gz"), dir.file("file"), ends, file.size(), 3);
    EXPECT_EQ(blocks, std::string(row.name) == "the copy as made") << row.name;
    // Never a copy that the decoder of the whole refuses.
    if (blocks) {
      EXPECT_TRUE(whole) << row.name;
    }
  }
  EXPECT_FALSE(publish::staged_copy_decodes_to(dir.file("missing.gz"), dir.file("file"), copy.block_ends,
                                               data.size(), 2));
}

}  // namespace
}  // namespace updater
