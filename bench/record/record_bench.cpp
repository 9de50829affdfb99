// Prints what the record of installed files costs a run over a manifest of
// many files: the record's size, its write (synced, then renamed), its read,
// the comparison that spares an unchanged record its write, and the removal
// pass when nothing was dropped and when a hundredth of the files were.
//
//   record_bench FOLDER FILES...
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "engine/digest.hpp"
#include "engine/install_record.hpp"
#include "engine/removed_files.hpp"

using namespace updater;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

InstallRecord numbered(std::size_t files, std::size_t from) {
  InstallRecord record;
  for (std::size_t i = from; i < from + files; ++i)
    record.files.push_back({"folder " + std::to_string(i % 100) + "/file-" + std::to_string(i) + ".pak",
                            get_md5_bytes(std::to_string(i))});
  return record;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: record_bench FOLDER FILES...\n", stderr);
    return 64;
  }
  const std::string folder = argv[1];
  Config c = builtin_config();
  StartContext start;
  start.mode = RunMode::Development;
  start.program_dir = folder;
  start.working_dir = folder;
  derive_paths(c, start);
  install_configuration(c);

  for (int arg = 2; arg < argc; ++arg) {
    const std::size_t files = std::stoul(argv[arg]);
    const InstallRecord record = numbered(files, 0);
    const std::string path = install_record_path();

    auto started = Clock::now();
    write_install_record(path, record);
    const double write_ms = ms_since(started);

    started = Clock::now();
    const std::optional<InstallRecord> back = read_install_record(path);
    const double read_ms = ms_since(started);

    started = Clock::now();
    const bool same = back && *back == record;
    const double compare_ms = ms_since(started);

    started = Clock::now();
    remove_unlisted_files(*back, listing_of(record), updater_own_files(), [](const std::string&) {});
    const double nothing_dropped_ms = ms_since(started);

    // A hundredth of the files dropped by the next listing, each on disk
    // with its recorded content, so that each is judged and removed.
    const std::size_t dropped = files / 100;
    InstallRecord next = numbered(files - dropped, dropped);
    for (std::size_t i = 0; i < dropped; ++i) {
      const std::filesystem::path file = std::filesystem::path(folder) / record.files[i].path;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << std::to_string(i);
    }
    std::size_t removed = 0;
    started = Clock::now();
    remove_unlisted_files(*back, listing_of(next), updater_own_files(),
                          [&removed](const std::string&) { ++removed; });
    const double dropped_ms = ms_since(started);

    std::printf(
        "%7zu files: record %5.1f MiB, write and sync %6.0f ms, read %6.0f ms, compare %5.1f ms (%s), "
        "removal "
        "pass %5.0f ms with none dropped, %5.0f ms for %zu dropped (%zu removed)\n",
        files, static_cast<double>(std::filesystem::file_size(path)) / 1048576.0, write_ms, read_ms,
        compare_ms, same ? "same" : "DIFFERS", nothing_dropped_ms, dropped_ms, dropped, removed);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  return 0;
}
