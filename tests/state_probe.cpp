// A program that the lock and record tests start and kill: it holds the
// folder lock, or rewrites a record without end, until it is killed.
//
//   state_probe lock LOCK_FILE READY_FILE
//       takes the lock, then makes READY_FILE and waits to be killed;
//       exits 3 when another holder has the lock
//   state_probe records RECORD_FILE READY_FILE FILES
//       writes two records of FILES entries each by turns, making
//       READY_FILE after the first write
//   state_probe pack FOLDER CLIENT_URL SHA256 SIZE READY_FILE
//       fetches the pack named SHA256 of SIZE bytes from the client folder
//       at CLIENT_URL into FOLDER, making READY_FILE once its first bytes
//       have arrived, and waits to be killed
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "engine/install_record.hpp"
#include "engine/pack_fetch.hpp"
#include "platform/folder_lock.hpp"
#include "tests/support/record_fixture.hpp"

namespace {

void make_ready_file(const std::string& path) { std::ofstream(path, std::ios::binary) << "ready\n"; }

[[noreturn]] void wait_to_be_killed() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "lock" && argc == 4) {
      std::optional<updater::platform::FolderLock> lock = updater::platform::FolderLock::try_lock(argv[2]);
      if (!lock) return 3;
      make_ready_file(argv[3]);
      wait_to_be_killed();
    }
    if (mode == "records" && argc == 5) {
      const std::size_t files = std::stoul(argv[4]);
      const updater::InstallRecord first = updater::test::numbered_record(files, 'a');
      const updater::InstallRecord second = updater::test::numbered_record(files, 'b');
      updater::write_install_record(argv[2], first);
      make_ready_file(argv[3]);
      for (;;) {
        updater::write_install_record(argv[2], second);
        updater::write_install_record(argv[2], first);
      }
    }
    if (mode == "pack" && argc == 7) {
      updater::FetchedPacks packs(argv[2]);
      updater::HttpClient http;
      const std::string ready = argv[6];
      bool made = false;
      packs.fetch(http, argv[3], {argv[4], std::stoull(argv[5]), 2, 1, 1}, std::int64_t{1} << 30,
                  [&](std::uint64_t) {
                    if (!made) make_ready_file(ready);
                    made = true;
                  });
      wait_to_be_killed();
    }
    std::fputs(
        "usage: state_probe lock LOCK READY | records RECORD READY FILES | pack FOLDER URL SHA256 SIZE "
        "READY\n",
        stderr);
    return 64;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "state_probe: %s\n", failure.what());
    return 1;
  }
}
