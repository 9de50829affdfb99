// Figures of the download engine, printed, never asserted:
//
//   download_bench digest [LARGE_MIB] [SMALL_FILES]
//     get_md5 over a tree of large files and over SMALL_FILES files of
//     4 KiB, against md5sum over the same files in the same run, warm cache.
//   download_bench download-one text|random [MIB]
//     the peak memory of one compressed download of a file of MIB MiB
//     (256 by default), text-like or random, against the process's peak
//     before it (target: 64 MiB above, whatever the size), beside the sum of
//     the compressed and the decoded size. One download per process, so that
//     the peak is that download's own.
//
// The server of the download runs in a child process, which also makes the
// files, so that the figures of this process hold only the download itself.
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "engine/digest.hpp"
#include "engine/download.hpp"
#include "engine/http.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_rss_mib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void write_file(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Log-like lines of words: compress to roughly a quarter.
std::string text_like(std::size_t size, std::mt19937_64& rng) {
  static const char* const words[] = {"player", "zone",  "loaded", "texture", "mesh",   "sound",
                                      "quest",  "npc",   "spawn",  "ok",      "failed", "retry",
                                      "cache",  "frame", "level",  "shader",  "map",    "item"};
  std::string out;
  out.reserve(size + 128);
  while (out.size() < size) {
    out += std::to_string(rng() % 100000);
    for (int i = 0; i < 8; ++i) {
      out += ' ';
      out += words[rng() % (sizeof words / sizeof *words)];
    }
    out += '\n';
  }
  out.resize(size);
  return out;
}

std::string random_bytes(std::size_t size, std::mt19937_64& rng) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

std::string gzip(const std::string& data) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// --- digest ----------------------------------------------------------------

double time_get_md5(const std::vector<std::string>& files) {
  const auto start = Clock::now();
  std::size_t digested = 0;
  for (const auto& f : files) digested += updater::get_md5(f).has_value();
  const double elapsed = seconds_since(start);
  if (digested != files.size()) throw std::runtime_error("a file gave no digest");
  return elapsed;
}

double time_md5sum(const fs::path& list) {
  const std::string command = "xargs -0 -a '" + list.string() + "' md5sum > /dev/null";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("md5sum failed");
  return seconds_since(start);
}

void compare(const char* label, const std::vector<std::string>& files, const fs::path& list, double mib) {
  std::ofstream out(list, std::ios::binary);
  for (const auto& f : files) out << f << '\0';
  out.close();
  time_md5sum(list);  // warms the cache
  time_get_md5(files);
  double best_ours = 1e30, best_theirs = 1e30;
  for (int round = 0; round < 3; ++round) {
    best_theirs = std::min(best_theirs, time_md5sum(list));
    best_ours = std::min(best_ours, time_get_md5(files));
  }
  std::printf(
      "%-26s get_md5 %8.3f s (%8.1f MiB/s)   md5sum %8.3f s (%8.1f MiB/s)   get_md5/md5sum time %.3f\n",
      label, best_ours, mib / best_ours, best_theirs, mib / best_theirs, best_ours / best_theirs);
}

int digest_bench(std::size_t large_mib, std::size_t small_files) {
  const fs::path root = fs::temp_directory_path() / ("download-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "large");
  fs::create_directories(root / "small");
  std::mt19937_64 rng(2026);
  std::vector<std::string> large, small;
  const std::size_t large_count = 4;
  for (std::size_t i = 0; i < large_count; ++i) {
    const fs::path p = root / "large" / ("big" + std::to_string(i) + ".bin");
    write_file(p, random_bytes(large_mib / large_count << 20, rng));
    large.push_back(p.string());
  }
  for (std::size_t i = 0; i < small_files; ++i) {
    const fs::path folder = root / "small" / std::to_string(i / 1000);
    if (i % 1000 == 0) fs::create_directories(folder);
    const fs::path p = folder / ("f" + std::to_string(i) + ".dat");
    write_file(p, random_bytes(4096, rng));
    small.push_back(p.string());
  }
  std::printf("warm cache, best of 3 rounds\n");
  compare(("large: 4 x " + std::to_string(large_mib / large_count) + " MiB").c_str(), large,
          root / "large.list", static_cast<double>(large_mib));
  compare(("small: " + std::to_string(small_files) + " x 4 KiB").c_str(), small, root / "small.list",
          static_cast<double>(small_files) * 4096 / (1 << 20));
  fs::remove_all(root);
  return 0;
}

// --- download --------------------------------------------------------------

struct Published {
  int port = 0;
  std::string hash, compressed_hash;
  std::size_t size = 0, compressed_size = 0;
};

// Makes the file and its compressed copy and serves the copy only, so that a
// fallback to the plain file would fail. Runs in the child.
[[noreturn]] void serve(bool random, std::size_t mib, int report_fd) {
  std::mt19937_64 rng(7);
  std::string copy;
  Published published;
  {
    const std::string data = random ? random_bytes(mib << 20, rng) : text_like(mib << 20, rng);
    copy = gzip(data);
    published.hash = updater::get_md5_bytes(data);
    published.size = data.size();
  }
  published.compressed_hash = updater::get_md5_bytes(copy);
  published.compressed_size = copy.size();

  httplib::Server server;
  server.Get("/key/big.bin.gz", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(copy, "application/octet-stream");
  });
  published.port = server.bind_to_any_port("127.0.0.1");
  const std::string line = std::to_string(published.port) + " " + published.hash + " " +
                           published.compressed_hash + " " + std::to_string(published.size) + " " +
                           std::to_string(published.compressed_size) + "\n";
  if (write(report_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
  close(report_fd);
  server.listen_after_bind();
  _exit(0);
}

int download_once(bool random, std::size_t mib) {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    serve(random, mib, fds[1]);
  }
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  Published p;
  char hash[64], compressed_hash[64];
  if (std::sscanf(line.c_str(), "%d %63s %63s %zu %zu", &p.port, hash, compressed_hash, &p.size,
                  &p.compressed_size) != 5) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }

  const fs::path folder = fs::temp_directory_path() / ("download-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const double before = peak_rss_mib();
  const updater::ManifestEntry entry{.hash = hash,
                                     .size = updater::DeclaredSize(p.size),
                                     .compressed = true,
                                     .compressed_hash = compressed_hash};
  updater::HttpClient http;
  const auto start = Clock::now();
  int status = 0;
  try {
    updater::_download_file(http, "http://127.0.0.1:" + std::to_string(p.port) + "/key/", "big.bin", entry,
                            (folder / "big.bin").string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download failed: %s\n", e.what());
    status = 1;
  }
  const double elapsed = seconds_since(start);
  const double peak = peak_rss_mib();
  const double compressed_mib = static_cast<double>(p.compressed_size) / (1 << 20);
  const double decoded_mib = static_cast<double>(p.size) / (1 << 20);
  const double sum = compressed_mib + decoded_mib;
  // The body streams to its temporary file as it arrives: the download's
  // peak stays within 64 MiB of the process's own before it, whatever the
  // file's size.
  std::printf(
      "%-7s compressed %7.1f MiB + decoded %6.1f MiB = %7.1f MiB; peak RSS %7.1f MiB (%.1f before); "
      "above it %+6.1f MiB; target 64 MiB: %s; %.2f s\n",
      random ? "random" : "text", compressed_mib, decoded_mib, sum, peak, before, peak - before,
      peak - before <= 64 ? "met" : "NOT MET", elapsed);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  fs::remove_all(folder);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  updater::install_configuration(updater::builtin_config());
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "digest") {
    return digest_bench(argc > 2 ? std::stoul(argv[2]) : 1024, argc > 3 ? std::stoul(argv[3]) : 20000);
  }
  if (mode == "download-one") {  // one download per process, so that the peak is its own
    return download_once(std::string(argc > 2 ? argv[2] : "") == "random",
                         argc > 3 ? std::stoul(argv[3]) : 256);
  }
  std::fprintf(stderr, "usage: %s digest [LARGE_MIB] [SMALL_FILES] | download-one text|random [MIB]\n",
               argv[0]);
  return 2;
}
