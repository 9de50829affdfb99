// What one release costs a player at each average chunk size, on a game
// shaped like the patch bench's (scaled down by SCALE): an archive of
// incompressible bytes in which releases rewrite scattered 1 MiB regions,
// and an archive of compressible bytes in which each release inserts 4 MiB,
// so that everything after the insertion shifts. For a player one release
// behind and one three releases behind it prints the chunks to fetch, their
// stored bytes (gzip where that pays, as the store keeps them) and the
// estimated time on a link where a request on a fresh connection costs
// 0.26 s and each MiB 0.088 s; then the whole-file path on the same link.
// Last, the local work of a rebuild with nothing to fetch (the old copy cut
// and every chunk copied and checked) against get_md5 of the same file.
//
//   chunk_size_bench [SCALE]     (8 by default: a 128 MiB and a 64 MiB archive)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/chunked_download.hpp"
#include "engine/digest.hpp"
#include "engine/sha256.hpp"
#include "tests/support/generated_bytes.hpp"
#include "tools/publish/gzip_copy.hpp"

namespace {

using namespace updater;

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr double request_seconds = 0.26;
constexpr double seconds_per_mib = 0.088;

struct Game {
  std::string noise;  // incompressible archive
  std::string text;   // compressible archive
};

// Release `n` (1 is the first) of the game in trial `trial`: each release
// after the first rewrites eight more scattered 1 MiB regions of the first
// archive and inserts 4 MiB into the second, each time elsewhere. Each
// trial puts the changes in other places, so that where they meet the cuts
// averages out.
Game release(const Game& first, int n, int trial) {
  Game game = first;
  for (int r = 2; r <= n; ++r) {
    for (int i = 0; i < 8; ++i) {
      const std::size_t slot = game.noise.size() / 8;
      const std::size_t at =
          i * slot + (static_cast<std::size_t>(r) * 7 + 3 + static_cast<std::size_t>(trial) * 5) * slot / 32 %
                         (slot - mib);
      game.noise.replace(at, mib, test::noise_bytes(mib, 1000 + r * 10 + i + trial * 100));
    }
    const std::size_t at =
        game.text.size() * static_cast<std::size_t>(r) / 6 + static_cast<std::size_t>(trial) * 777'777;
    game.text.insert(at, test::text_bytes(4 * mib, 2000 + r + trial * 100));
  }
  return game;
}

struct Cost {
  std::size_t chunks = 0;
  std::uint64_t bytes = 0;
};

std::multiset<std::string> names(const std::string& data, const ChunkParameters& parameters) {
  std::multiset<std::string> out;
  std::uint64_t start = 0;
  for (const std::uint64_t end : chunk_ends(data, parameters)) {
    out.insert(sha256_hex(std::string_view(data).substr(start, end - start)));
    start = end;
  }
  return out;
}

// The chunks of `after` that `before` lacks, and their stored bytes.
Cost new_chunks(const std::string& before, const std::string& after, const ChunkParameters& parameters) {
  const std::multiset<std::string> old_names = names(before, parameters);
  Cost cost;
  std::set<std::string> counted;
  std::uint64_t start = 0;
  for (const std::uint64_t end : chunk_ends(after, parameters)) {
    const std::string_view bytes = std::string_view(after).substr(start, end - start);
    start = end;
    const std::string name = sha256_hex(bytes);
    if (old_names.contains(name) || !counted.insert(name).second) continue;
    const std::string gz = publish::block_gzip_bytes(bytes, 4);
    ++cost.chunks;
    cost.bytes += gz.size() + bytes.size() / 32 <= bytes.size() ? gz.size() : bytes.size();
  }
  return cost;
}

double seconds(std::size_t requests, std::uint64_t bytes) {
  return request_seconds * static_cast<double>(requests) + seconds_per_mib * static_cast<double>(bytes) / mib;
}

template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::atoi(argv[1]) : 8;
  if (scale < 1 || scale > 64) {
    std::fprintf(stderr, "usage: chunk_size_bench [SCALE 1..64]\n");
    return 2;
  }
  std::printf("making the game: a %zu MiB archive of noise, a %zu MiB archive of text...\n", 1024 / scale,
              512 / scale);
  Game first{test::noise_bytes(1024 * mib / scale, 1), test::text_bytes(512 * mib / scale, 2)};
  constexpr int trials = 3;
  constexpr std::uint32_t averages[] = {256u << 10, 512u << 10, 1u << 20, 2u << 20, 4u << 20};
  constexpr std::size_t sizes = std::size(averages);
  Cost one[sizes], three[sizes];
  std::uint64_t whole_2 = 0, whole_4 = 0;
  // One trial at a time, so that only three copies of the game are held.
  for (int trial = 0; trial < trials; ++trial) {
    const Game second = release(first, 2, trial);
    const Game fourth = release(first, 4, trial);
    if (trial == 0) {
      // Today's path: the noise archive whole (its gzip copy does not pay),
      // the text archive as its gzip copy.
      whole_2 = second.noise.size() + publish::block_gzip_bytes(second.text, 4).size();
      whole_4 = fourth.noise.size() + publish::block_gzip_bytes(fourth.text, 4).size();
    }
    for (std::size_t a = 0; a < sizes; ++a) {
      const ChunkParameters parameters = ChunkParameters::for_average(averages[a]);
      for (const Cost& cost : {new_chunks(first.noise, second.noise, parameters),
                               new_chunks(first.text, second.text, parameters)}) {
        one[a].chunks += cost.chunks;
        one[a].bytes += cost.bytes;
      }
      for (const Cost& cost : {new_chunks(first.noise, fourth.noise, parameters),
                               new_chunks(first.text, fourth.text, parameters)}) {
        three[a].chunks += cost.chunks;
        three[a].bytes += cost.bytes;
      }
    }
  }
  std::printf(
      "\nwhole files: one behind %.1f MiB in 2 requests, est. %.2f s; three behind %.1f MiB, est. %.2f s\n",
      static_cast<double>(whole_2) / mib, seconds(2, whole_2), static_cast<double>(whole_4) / mib,
      seconds(2, whole_4));
  std::printf("\nmeans of %d trials with the changes in other places\n", trials);
  std::printf("%-9s | %-38s | %-38s\n", "", "one release behind", "three releases behind");
  std::printf("%-9s | %7s %10s %8s %9s | %7s %10s %8s %9s\n", "average", "chunks", "MiB", "requests",
              "est. s", "chunks", "MiB", "requests", "est. s");
  for (std::size_t a = 0; a < sizes; ++a) {
    // Each file's chunk list is one request more.
    const double lists = 2;
    const double one_chunks = static_cast<double>(one[a].chunks) / trials;
    const double one_mib = static_cast<double>(one[a].bytes) / trials / mib;
    const double three_chunks = static_cast<double>(three[a].chunks) / trials;
    const double three_mib = static_cast<double>(three[a].bytes) / trials / mib;
    std::printf("%5u KiB | %7.1f %10.1f %8.1f %9.2f | %7.1f %10.1f %8.1f %9.2f\n", averages[a] >> 10,
                one_chunks, one_mib, one_chunks + lists,
                request_seconds * (one_chunks + lists) + seconds_per_mib * one_mib, three_chunks, three_mib,
                three_chunks + lists, request_seconds * (three_chunks + lists) + seconds_per_mib * three_mib);
  }

  // The local half of a rebuild: the old copy cut and every chunk copied
  // from it and checked, against the digest of the same file.
  std::printf("\nlocal work of a rebuild of the %zu MiB noise archive (warm cache, best of 3):\n",
              first.noise.size() / mib);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("chunk_size_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "archive.pak").string();
  std::ofstream(path, std::ios::binary)
      .write(first.noise.data(), static_cast<std::streamsize>(first.noise.size()));
  ChunkList list;
  list.parameters = ChunkParameters::for_average(1u << 20);
  list.size = first.noise.size();
  std::uint64_t start = 0;
  for (const std::uint64_t end : chunk_ends(first.noise, list.parameters)) {
    list.chunks.push_back({start, end - start,
                           sha256_hex(std::string_view(first.noise).substr(start, end - start)),
                           ChunkStorage::Plain, end - start});
    start = end;
  }
  double md5_best = 1e9, plan_best = 1e9, rebuild_best = 1e9;
  HttpClient http;
  for (int round = 0; round < 3; ++round) {
    md5_best = std::min(md5_best, timed([&] { (void)get_md5(path); }));
    ChunkedPlan plan;
    plan_best = std::min(plan_best, timed([&] { plan = plan_chunked_download(list, path); }));
    rebuild_best = std::min(rebuild_best, timed([&] {
                              (void)assemble_chunked_file(http, "http://127.0.0.1:9/", plan, path,
                                                          [](std::string_view) {});
                            }));
  }
  std::filesystem::remove_all(folder);
  std::printf("  get_md5 %.3f s; cut %.3f s + copy and check %.3f s = %.3f s, %.2f times get_md5\n", md5_best,
              plan_best, rebuild_best, plan_best + rebuild_best, (plan_best + rebuild_best) / md5_best);
  return 0;
}
