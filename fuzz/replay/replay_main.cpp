// The entry of a fuzz target's replay program: every file of the folders
// given, in name order, is passed once to LLVMFuzzerTestOneInput, after
// LLVMFuzzerInitialize where the target has one. A folder without a file is
// a mistake in the build, not a pass.
//
//   fuzz_<name>_replay FOLDER...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_read.hpp"
#include "platform/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER...\n", argv[0]);
    return 64;
  }
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    std::filesystem::directory_iterator it(argv[i], error), end;
    if (error) {
      std::fprintf(stderr, "cannot list %s: %s\n", argv[i], error.message().c_str());
      return 1;
    }
    const std::size_t before = inputs.size();
    for (; it != end; it.increment(error)) {
      if (it->is_regular_file()) inputs.push_back(it->path());
    }
    if (error || inputs.size() == before) {
      std::fprintf(stderr, "no inputs in %s\n", argv[i]);
      return 1;
    }
  }
  std::sort(inputs.begin(), inputs.end());

  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  for (const std::filesystem::path& input : inputs) {
    const std::optional<std::string> bytes =
        updater::platform::read_regular_file(updater::platform::utf8_from_path(input));
    if (!bytes) {
      std::fprintf(stderr, "cannot read %s\n", input.c_str());
      return 1;
    }
    std::printf("%s (%zu bytes)\n", input.filename().c_str(), bytes->size());
    std::fflush(stdout);
    // A copy of its own, as the fuzzer hands it: a read past its end is seen.
    const std::vector<std::uint8_t> data(bytes->begin(), bytes->end());
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
