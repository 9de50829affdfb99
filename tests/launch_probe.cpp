// A stand-in for the game in the Windows tests: it waits in its working
// directory for a file named "go", then writes its working directory and its
// argument count to "probe.txt" there (through a rename, so that a reader
// never sees half of it).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

int main(int argc, char**) {
  namespace fs = std::filesystem;
  for (int i = 0; i < 1200 && !fs::exists("go"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::ofstream out("probe.part", std::ios::binary);
    const std::u8string cwd = fs::current_path().u8string();
    out.write(reinterpret_cast<const char*>(cwd.data()), static_cast<std::streamsize>(cwd.size()));
    out << '\n' << argc << '\n';
  }
  std::error_code error;
  fs::rename("probe.part", "probe.txt", error);
  return error ? 1 : 0;
}
