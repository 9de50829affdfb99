// Makes a very large config.json and settles the configuration over it, as
// the development build does at start:
//
//   config_bench members DIR COUNT    writes DIR/config.json: COUNT unknown
//                                     members, a game_name override last
//   config_bench brackets DIR COUNT   writes DIR/config.json: a game_name
//                                     override, then COUNT opening brackets
//                                     and as many closing ones
//   config_bench settle DIR           settles with DIR as the program folder
//                                     and prints the time and the outcome
//
// bench/config_bench.sh runs the settle step under /usr/bin/time for its
// peak memory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: config_bench members|brackets DIR COUNT | config_bench settle DIR\n");
  return 64;
}

void write_members(const std::filesystem::path& file, unsigned long count) {
  std::ofstream out(file, std::ios::binary);
  out << "{\"updater_ui\": {\"game_name\": \"Early\"},\n";
  char line[64];
  for (unsigned long i = 0; i < count; ++i) {
    const int n = std::snprintf(line, sizeof line, "\"member_%07lu\": %lu,\n", i, i % 1000);
    out.write(line, n);
  }
  out << "\"updater_ui\": {\"game_name\": \"Bench\"}}\n";
}

void write_brackets(const std::filesystem::path& file, unsigned long count) {
  std::ofstream out(file, std::ios::binary);
  out << "{\"updater_ui\": {\"game_name\": \"Bench\"}, \"deep\": ";
  const std::string open(1 << 20, '['), close(1 << 20, ']');
  for (unsigned long left = count; left > 0;) {
    const unsigned long n = left < open.size() ? left : open.size();
    out.write(open.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  for (unsigned long left = count; left > 0;) {
    const unsigned long n = left < close.size() ? left : close.size();
    out.write(close.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  out << "}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  const std::filesystem::path dir = argv[2];
  if (mode == "members" || mode == "brackets") {
    if (argc != 4) return usage();
    const unsigned long count = std::strtoul(argv[3], nullptr, 10);
    std::filesystem::create_directories(dir);
    if (mode == "members") {
      write_members(dir / "config.json", count);
    } else {
      write_brackets(dir / "config.json", count);
    }
    return 0;
  }
  if (mode != "settle" || argc != 3) return usage();

  updater::StartContext start;
  start.mode = updater::RunMode::Development;
  start.program_dir = std::filesystem::absolute(dir).string();
  start.working_dir = start.program_dir;
  const auto begin = std::chrono::steady_clock::now();
  const updater::Config settled = updater::settle_configuration(start);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
  std::printf("settled in %.3f s, game name \"%s\"\n", took.count(), settled.GAME_NAME.c_str());
  return 0;
}
