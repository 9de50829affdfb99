// How fast an updater rebuilds a large file from its old copy, against
// md5sum of the same file: the patch bench's archive of incompressible bytes
// (1 GiB by default) and its second release, which rewrites eight scattered
// 1 MiB regions. Printed, never asserted (target: the cut and the assembly
// together at most 1.5 times md5sum):
//
//   rebuild_bench [MIB]
//
// Rows, each the best of three rounds on a warm cache:
//   md5sum, get_md5     the digest of the old copy;
//   plan                the old copy cut and its chunks named, against the
//                       list of the same file (nothing to fetch) and against
//                       the second release's;
//   assemble            every chunk copied from the old copy and checked,
//                       and the MD5 of the whole, with nothing to fetch and
//                       with the new chunks fetched from a real HTTP server
//                       on 127.0.0.1; the bytes are handed to nothing;
//   install             the whole road into a file beside the old copy: the
//                       list fetched, the cut, the assembly into the
//                       temporary file and its rename.
// Then the peak RSS of this process, which never holds more than a piece of
// either file, against its peak before the first rebuild. The server runs in
// a child process, so that its memory is not counted.
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "engine/chunked_download.hpp"
#include "engine/digest.hpp"
#include "engine/md5.hpp"
#include "engine/sha256.hpp"
#include "tests/support/generated_bytes.hpp"

namespace fs = std::filesystem;
using namespace updater;

namespace {

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr int rewrites = 8;

double peak_rss_mib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// The processor time of this process and of its waited-for children.
double cpu_seconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage usage {};
    getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// The processor time of the last best_of_3's best round, over every
// thread: beside the wall time, it shows what the threads cost.
double best_cpu = 0;

template <class F>
double best_of_3(F&& f) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    f();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (wall < best) {
      best = wall;
      best_cpu = cpu_seconds() - cpu;
    }
  }
  return best;
}

// The MiB of the second release that differ from the first: one in each
// eighth of the file, at an odd place within it.
std::set<std::size_t> rewritten_mib(std::size_t size_mib) {
  std::set<std::size_t> out;
  const std::size_t slot = size_mib / rewrites;
  for (std::size_t i = 0; i < rewrites; ++i) out.insert(i * slot + (i * 37 + 11) % slot);
  return out;
}

// Writes the file one MiB at a time, so that it is never held whole.
void write_release(const fs::path& path, std::size_t size_mib, const std::set<std::size_t>& changed) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < size_mib; ++i) {
    const std::string piece =
        test::noise_bytes(mib, changed.contains(i) ? 100'000 + i : 1 + i * 2'654'435'761u);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// The file's chunk list, as the publisher makes it (its chunks plain, since
// noise never compresses), read in pieces.
ChunkList list_of(const fs::path& path) {
  ChunkList list;
  list.parameters = ChunkParameters::for_average(1u << 20);
  list.size = fs::file_size(path);
  std::ifstream in(path, std::ios::binary);
  Chunker chunker(list.parameters);
  Sha256 sha;
  std::uint64_t start = 0, consumed = 0;
  std::vector<std::uint64_t> ends;
  std::string piece(mib, '\0');
  const auto cut = [&](std::uint64_t end) {
    list.chunks.push_back({start, end - start, sha.finish_hex(), ChunkStorage::Plain, end - start});
    sha = Sha256();
    start = end;
  };
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    const std::string_view got(piece.data(), static_cast<std::size_t>(in.gcount()));
    ends.clear();
    chunker.feed(got, ends);
    std::size_t used = 0;
    for (const std::uint64_t end : ends) {
      const auto take = static_cast<std::size_t>(end - consumed - used);
      sha.update(got.substr(used, take));
      used += take;
      cut(end);
    }
    sha.update(got.substr(used));
    consumed += got.size();
  }
  if (const auto end = chunker.finish()) cut(*end);
  return list;
}

void write_file(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Puts below `site`/key/ the chunks of `list` that `old` lacks, cut from
// the file at `path`, and the list itself.
std::size_t publish_new_chunks(const fs::path& site, const ChunkList& list, const ChunkList& old,
                               const fs::path& path) {
  std::set<std::string> held;
  for (const ChunkRef& chunk : old.chunks) held.insert(chunk.sha256);
  std::ifstream in(path, std::ios::binary);
  std::size_t published = 0;
  for (const ChunkRef& chunk : list.chunks) {
    if (held.contains(chunk.sha256)) continue;
    std::string bytes(chunk.length, '\0');
    in.seekg(static_cast<std::streamoff>(chunk.offset));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    write_file(site / "key" / chunk_object_path(chunk), bytes);
    ++published;
  }
  const std::string text = chunk_list_text(list);
  write_file(site / "key" / chunk_list_path(sha256_hex(text)), text);
  return published;
}

// A static server of `site` on 127.0.0.1, in a child process. Gives its
// port; the child is `server`.
int serve(const fs::path& site, pid_t& server) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  server = fork();
  if (server == 0) {
    close(fds[0]);
    httplib::Server http;
    if (!http.set_mount_point("/", site.string())) _exit(1);
    const int port = http.bind_to_any_port("127.0.0.1");
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    close(fds[1]);
    http.listen_after_bind();
    _exit(0);
  }
  close(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) throw std::runtime_error("the server did not start");
  close(fds[0]);
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  if (size_mib < 64 || size_mib > 16384) {
    std::fprintf(stderr, "usage: rebuild_bench [MIB 64..16384]\n");
    return 2;
  }
  Config settings = builtin_config();
  settings.MAX_DECOMPRESSED_SIZE = static_cast<std::int64_t>(size_mib * mib * 2);
  install_configuration(settings);

  const fs::path folder = fs::temp_directory_path() / ("rebuild-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path old_path = folder / "old.pak", new_path = folder / "new.pak", work = folder / "work.pak";
  std::printf("making a %zu MiB archive of noise and its release with %d scattered 1 MiB rewrites...\n",
              size_mib, rewrites);
  write_release(old_path, size_mib, {});
  write_release(new_path, size_mib, rewritten_mib(size_mib));
  const ChunkList old_list = list_of(old_path);
  const ChunkList new_list = list_of(new_path);
  const std::size_t published = publish_new_chunks(folder / "site", new_list, old_list, new_path);
  const std::string new_md5 = *get_md5(new_path.string());
  fs::remove(new_path);
  pid_t server = 0;
  const int port = serve(folder / "site", server);
  const std::string base_url = "http://127.0.0.1:" + std::to_string(port) + "/key/";

  const std::string md5sum = "md5sum '" + old_path.string() + "' > /dev/null";
  if (std::system(md5sum.c_str()) != 0) throw std::runtime_error("md5sum failed");  // warms the cache
  const double md5sum_s = best_of_3([&] {
    if (std::system(md5sum.c_str()) != 0) throw std::runtime_error("md5sum failed");
  });
  const double md5sum_cpu = best_cpu;
  const double get_md5_s = best_of_3([&] { (void)get_md5(old_path.string()); });
  const double get_md5_cpu = best_cpu;

  // The digests alone, in memory, by the pieces the rebuild hands them:
  // SHA-256 by SHA-NI runs at about 2 GB/s, without it at about 0.8.
  double sha256_mib_s = 0, md5_mib_s = 0;
  {
    const std::string piece = test::noise_bytes(mib, 3);
    constexpr std::size_t pieces = 256;
    sha256_mib_s = pieces / best_of_3([&] {
                     Sha256 sha;
                     for (std::size_t i = 0; i < pieces; ++i) sha.update(piece);
                     (void)sha.finish_hex();
                   });
    md5_mib_s = pieces / best_of_3([&] {
                  Md5 md5;
                  for (std::size_t i = 0; i < pieces; ++i) md5.update(piece);
                  (void)md5.finish_hex();
                });
  }

  const double before = peak_rss_mib();
  HttpClient http;
  ChunkedPlan same, changed;
  const double plan_same = best_of_3([&] { same = plan_chunked_download(old_list, old_path.string()); });
  const double plan_same_cpu = best_cpu;
  const double plan_changed =
      best_of_3([&] { changed = plan_chunked_download(new_list, old_path.string()); });
  const double plan_changed_cpu = best_cpu;
  const auto nothing = [](std::string_view) {};
  const double assemble_same =
      best_of_3([&] { (void)assemble_chunked_file(http, base_url, same, old_path.string(), nothing); });
  const double assemble_same_cpu = best_cpu;
  std::string rebuilt_md5;
  const double assemble_changed = best_of_3(
      [&] { rebuilt_md5 = assemble_chunked_file(http, base_url, changed, old_path.string(), nothing); });
  const double assemble_changed_cpu = best_cpu;
  if (rebuilt_md5 != new_md5) {
    std::fprintf(stderr, "the rebuilt file's MD5 %s is not the new file's %s\n", rebuilt_md5.c_str(),
                 new_md5.c_str());
    return 1;
  }

  ManifestEntry entry{.hash = new_md5, .size = DeclaredSize(new_list.size)};
  entry.chunk_list = sha256_hex(chunk_list_text(new_list));
  double install_s = 1e30, install_cpu = 0;
  for (int round = 0; round < 3; ++round) {
    fs::copy_file(old_path, work, fs::copy_options::overwrite_existing);
    (void)get_md5(work.string());  // the copy read once, as a player's old copy is by the check phase
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    if (!install_chunked_download(http, base_url, entry, work.string())) {
      std::fprintf(stderr, "the chunked road did not apply\n");
      return 1;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (wall < install_s) {
      install_s = wall;
      install_cpu = cpu_seconds() - cpu;
    }
    if (*get_md5(work.string()) != new_md5) {
      std::fprintf(stderr, "the installed file is not the new file\n");
      return 1;
    }
  }
  const double peak = peak_rss_mib();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(folder);

  std::printf("warm cache, best of 3 rounds; %zu chunks, %zu of them new in the second release\n",
              new_list.chunks.size(), published);
  std::printf("  (wall time; processor time over every thread in brackets)\n");
  std::printf("  md5sum                    %7.3f s (%.3f)\n", md5sum_s, md5sum_cpu);
  std::printf("  get_md5                   %7.3f s (%.3f)   %5.2f x md5sum\n", get_md5_s, get_md5_cpu,
              get_md5_s / md5sum_s);
  std::printf("  digests in memory         SHA-256 %.0f MiB/s, MD5 %.0f MiB/s\n", sha256_mib_s, md5_mib_s);
  const auto row = [&](const char* label, double plan, double plan_cpu, double assemble,
                       double assemble_cpu) {
    std::printf(
        "  %-25s plan %6.3f s (%.3f) + assemble %6.3f s (%.3f) = %6.3f s   %5.2f x md5sum (target 1.5)\n",
        label, plan, plan_cpu, assemble, assemble_cpu, plan + assemble, (plan + assemble) / md5sum_s);
  };
  row("nothing to fetch", plan_same, plan_same_cpu, assemble_same, assemble_same_cpu);
  row("8 MiB rewritten, fetched", plan_changed, plan_changed_cpu, assemble_changed, assemble_changed_cpu);
  std::printf("  %-25s %7.3f s (%.3f)   %5.2f x md5sum (list, cut, assembly into the file, rename)\n",
              "install", install_s, install_cpu, install_s / md5sum_s);
  std::printf("  peak RSS %.1f MiB, %.1f MiB before the first rebuild: %+.1f MiB\n", peak, before,
              peak - before);
  return 0;
}
