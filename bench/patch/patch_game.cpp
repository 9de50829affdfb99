// Writes one release of the patch bench's game into a folder, the same
// bytes on every run for the same seed:
//
//   patch_game FOLDER RELEASE [SCALE [SEED]]
//
// Release 1 holds data/world.pak (1 GiB / SCALE of bytes as random as
// noise), data/text.pak (512 MiB / SCALE of text-like lines, which compress
// well) and 200 small files below small/, each under 1 MiB / SCALE, half of
// them noise and half text. Releases 2, 3 and 4 each change about 1 % of
// the game elsewhere: eight scattered regions of world.pak of 1 MiB / SCALE
// rewritten, 4 MiB / SCALE inserted into text.pak (so that everything after
// the insertion shifts), 20 small files rewritten, 5 removed and 5 added.
// Release 5 is release 4 with every byte of world.pak new. Every byte comes
// from a counter-based generator, so any release is written directly,
// without the ones before it; FOLDER must not exist yet.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr int small_files = 200;
constexpr int last_change = 4;  // release 5 only rewrites world.pak

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "patch_game: %s\n", what.c_str());
  std::exit(1);
}

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// The key of one stream of bytes: the seed and what the stream is for.
std::uint64_t key_of(std::uint64_t seed, std::uint64_t what) {
  return mix(seed * 0x9e3779b97f4a7c15u + what);
}

// Byte `at` onwards of the noise stream `key`, into `out`: byte i of the
// stream is byte i % 8 of the i / 8-th word, so any stretch can be written
// on its own.
void fill_noise(std::uint64_t key, std::uint64_t at, char* out, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const std::uint64_t word = mix(key + ((at + done) / 8 + 1) * 0x9e3779b97f4a7c15u);
    for (std::uint64_t b = (at + done) % 8; b < 8 && done < length; ++b, ++done)
      out[done] = static_cast<char>(word >> (8 * b));
  }
}

// Text-like lines made of words picked by a noise stream, read in order.
class TextStream {
 public:
  explicit TextStream(std::uint64_t key) : key_(key) {}

  void read(char* out, std::size_t length) {
    static constexpr const char* words[] = {"sword", "shield ", "lantern", "of the ", "north", "gate\n",
                                            "map_",  "42",      "tile=",   "quest ",  "\t",    "river"};
    std::size_t done = 0;
    while (done < length) {
      if (left_ == 0) {
        if (picks_left_ == 0) {
          picks_ = mix(key_ + ++word_ * 0x9e3779b97f4a7c15u);
          picks_left_ = 8;
        }
        current_ = words[(picks_ & 0xff) % 12];
        picks_ >>= 8;
        --picks_left_;
        left_ = std::strlen(current_);
      }
      const std::size_t take = std::min(left_, length - done);
      std::memcpy(out + done, current_ + std::strlen(current_) - left_, take);
      left_ -= take;
      done += take;
    }
  }

 private:
  std::uint64_t key_;
  std::uint64_t word_ = 0;
  std::uint64_t picks_ = 0;
  int picks_left_ = 0;
  const char* current_ = "";
  std::size_t left_ = 0;
};

class Output {
 public:
  explicit Output(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) fail(path.string() + ": " + std::strerror(errno));
    path_ = path.string();
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    if (::close(fd_) != 0) fail(path_ + ": " + std::strerror(errno));
  }

  void write(const char* data, std::size_t length) {
    while (length > 0) {
      const ssize_t n = ::write(fd_, data, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail(path_ + ": " + std::strerror(errno));
      data += n;
      length -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_ = -1;
  std::string path_;
};

struct Game {
  std::uint64_t seed;
  std::uint64_t scale;
  std::uint64_t noise_size() const { return 1024 * mib / scale; }
  std::uint64_t text_size() const { return 512 * mib / scale; }
  std::uint64_t region() const { return mib / scale; }
  std::uint64_t insertion() const { return 4 * mib / scale; }
};

// Where release `r` rewrites its `i`-th region of world.pak: one in each
// eighth of the file, each release at another place within it.
std::uint64_t region_at(const Game& game, int r, int i) {
  const std::uint64_t slot = game.noise_size() / 8;
  return static_cast<std::uint64_t>(i) * slot +
         (static_cast<std::uint64_t>(r) * 7 + 3) * slot / 32 % (slot - game.region());
}

void write_world(const Game& game, int release, const std::filesystem::path& path) {
  Output out(path);
  const std::uint64_t base = key_of(game.seed, release >= 5 ? 5 : 1);
  std::vector<char> buffer(mib);
  for (std::uint64_t at = 0; at < game.noise_size(); at += buffer.size()) {
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), game.noise_size() - at));
    fill_noise(base, at, buffer.data(), length);
    for (int r = 2; release < 5 && r <= release; ++r) {
      for (int i = 0; i < 8; ++i) {
        const std::uint64_t from = std::max(at, region_at(game, r, i));
        const std::uint64_t to = std::min(at + length, region_at(game, r, i) + game.region());
        if (from < to)
          fill_noise(key_of(game.seed, 10 * r + i + 100), from - region_at(game, r, i),
                     buffer.data() + (from - at), static_cast<std::size_t>(to - from));
      }
    }
    out.write(buffer.data(), length);
  }
}

void write_text(const Game& game, int release, const std::filesystem::path& path) {
  Output out(path);
  // Each release inserts at another place of the first release's text,
  // release 2 in the middle.
  struct Insertion {
    std::uint64_t at;
    int release;
  };
  std::vector<Insertion> insertions;
  const std::uint64_t places[] = {0, 0, game.text_size() / 2, game.text_size() / 3, game.text_size() * 2 / 3};
  for (int r = 2; r <= std::min(release, last_change); ++r) insertions.push_back({places[r], r});
  std::sort(insertions.begin(), insertions.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  TextStream text(key_of(game.seed, 2));
  std::vector<char> buffer(mib);
  std::uint64_t at = 0;
  auto copy = [&](TextStream& from, std::uint64_t length) {
    while (length > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length));
      from.read(buffer.data(), n);
      out.write(buffer.data(), n);
      length -= n;
    }
  };
  for (const Insertion& insertion : insertions) {
    copy(text, insertion.at - at);
    at = insertion.at;
    TextStream inserted(key_of(game.seed, 200 + static_cast<std::uint64_t>(insertion.release)));
    copy(inserted, game.insertion());
  }
  copy(text, game.text_size() - at);
}

// The small files of a release: for each file its number and the release
// that last wrote it.
std::vector<std::pair<int, int>> small_files_of(const Game& game, int release) {
  std::vector<std::pair<int, int>> files;
  for (int i = 0; i < small_files; ++i) files.push_back({i, 1});
  for (int r = 2; r <= std::min(release, last_change); ++r) {
    // A shuffle of the files there are, by a stream of this release: the
    // first five go, the next twenty are rewritten.
    const std::uint64_t key = key_of(game.seed, 300 + static_cast<std::uint64_t>(r));
    for (std::size_t i = files.size() - 1; i > 0; --i) std::swap(files[i], files[mix(key + i) % (i + 1)]);
    files.erase(files.begin(), files.begin() + 5);
    for (int i = 0; i < 20; ++i) files[static_cast<std::size_t>(i)].second = r;
    for (int i = 0; i < 5; ++i) files.push_back({small_files + (r - 2) * 5 + i, r});
    std::sort(files.begin(), files.end());
  }
  return files;
}

void write_small(const Game& game, int number, int version, const std::filesystem::path& path) {
  Output out(path);
  const std::uint64_t size = std::max<std::uint64_t>(
      64,
      (4096 + mix(key_of(game.seed, 400) + static_cast<std::uint64_t>(number)) % (1020 * 1024)) / game.scale);
  const std::uint64_t key =
      key_of(game.seed, 1000 + static_cast<std::uint64_t>(number) * 16 + static_cast<std::uint64_t>(version));
  std::vector<char> buffer(static_cast<std::size_t>(size));
  if (number % 2 == 0) {
    TextStream(key).read(buffer.data(), buffer.size());
  } else {
    fill_noise(key, 0, buffer.data(), buffer.size());
  }
  out.write(buffer.data(), buffer.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) fail("usage: patch_game FOLDER RELEASE [SCALE [SEED]]");
  const std::filesystem::path folder = argv[1];
  const int release = std::atoi(argv[2]);
  const Game game{argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 2027,
                  argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1};
  if (release < 1 || release > 5) fail("RELEASE is 1 to 5");
  if (game.scale < 1 || game.scale > 64 || (game.scale & (game.scale - 1)) != 0)
    fail("SCALE is a power of two from 1 to 64");
  if (std::filesystem::exists(folder)) fail(folder.string() + " exists already");
  write_world(game, release, folder / "data" / "world.pak");
  write_text(game, release, folder / "data" / "text.pak");
  for (const auto& [number, version] : small_files_of(game, release)) {
    char name[64];
    std::snprintf(name, sizeof name, "d%02d/file%03d.dat", number % 10, number);
    write_small(game, number, version, folder / "small" / name);
  }
  return 0;
}
