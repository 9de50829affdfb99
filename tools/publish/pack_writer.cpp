#include "tools/publish/pack_writer.hpp"

#include <exception>
#include <filesystem>

#include "config/failure.hpp"
#include "engine/atomic_write.hpp"
#include "engine/gzip.hpp"
#include "engine/sha256.hpp"
#include "platform/file_read.hpp"
#include "platform/regular_file.hpp"

namespace updater::publish {
namespace {

namespace fs = std::filesystem;

// Pieces in which a pack is read back.
constexpr std::size_t read_piece = std::size_t{1} << 20;

// The longest index line that is looked for: far more than a pack of the
// largest size limit holds for its objects.
constexpr std::uint64_t longest_index_line = std::uint64_t{64} << 20;

// The object's stored bytes, checked; throws Failure when they are not.
std::string checked_bytes(const PackInput& input) {
  const std::optional<std::string> bytes =
      platform::read_regular_file(input.path, static_cast<std::size_t>(input.object.stored_length));
  if (!bytes) throw Failure(input.path + ": cannot read it into a pack");
  if (!holds_object(*bytes, input.object))
    throw Failure(input.path + ": does not hold the object " + input.object.sha256 +
                  " that a pack takes from it");
  return *bytes;
}

// The SHA-256 of the regular file at `path`, when it is one of `size` bytes.
std::optional<std::string> sha256_of_file(const std::string& path, std::uint64_t size) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || fs::file_size(path, ec) != size)
    return std::nullopt;
  std::optional<platform::RegularFile> file = platform::RegularFile::open_regular(path);
  if (!file) return std::nullopt;
  Sha256 digest;
  std::string piece(read_piece, '\0');
  std::uint64_t seen = 0;
  while (true) {
    const std::optional<std::size_t> got = file->read(piece.data(), piece.size());
    if (!got) return std::nullopt;
    if (*got == 0) break;
    seen += *got;
    digest.update(std::string_view(piece.data(), *got));
  }
  if (seen != size) return std::nullopt;
  return digest.finish_hex();
}

}  // namespace

bool holds_object(std::string_view stored, const PackObject& object) {
  if (stored.size() != object.stored_length) return false;
  if (object.storage == ChunkStorage::Plain)
    return stored.size() == object.length && sha256_hex(stored) == object.sha256;
  try {
    const std::string decoded = gunzip(stored, static_cast<std::size_t>(object.length));
    return decoded.size() == object.length && sha256_hex(decoded) == object.sha256;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::vector<std::size_t>> split_into_packs(const std::vector<PackObject>& objects,
                                                       std::uint64_t limit) {
  const std::uint64_t empty_index = pack_index_text({}).size();
  std::vector<std::vector<std::size_t>> packs;
  std::vector<std::size_t> current;
  std::uint64_t size = empty_index;  // of the pack `current` makes
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Each object adds its item to the index, a comma after the first,
    // and its stored bytes.
    const std::uint64_t item = pack_index_text({objects[i]}).size() - empty_index;
    const std::uint64_t alone = empty_index + item + objects[i].stored_length;
    if (alone > limit) continue;
    const std::uint64_t grown = size + item + (current.empty() ? 0 : 1) + objects[i].stored_length;
    if (!current.empty() && grown > limit) {
      packs.push_back(std::move(current));
      current.clear();
      size = alone;
    } else {
      size = grown;
    }
    current.push_back(i);
  }
  if (!current.empty()) packs.push_back(std::move(current));
  return packs;
}

std::vector<WrittenPack> write_packs(const std::string& client_folder, const std::vector<PackInput>& inputs,
                                     std::uint64_t limit) {
  std::vector<PackObject> objects;
  objects.reserve(inputs.size());
  for (const PackInput& input : inputs) objects.push_back(input.object);
  std::vector<WrittenPack> written;
  for (const std::vector<std::size_t>& members : split_into_packs(objects, limit)) {
    WrittenPack pack;
    for (const std::size_t i : members) pack.objects.push_back(objects[i]);
    const std::string index = pack_index_text(pack.objects);
    Sha256 named;
    named.update(index);
    pack.size = index.size();
    for (const std::size_t i : members) {
      const std::string bytes = checked_bytes(inputs[i]);
      named.update(bytes);
      pack.size += bytes.size();
    }
    pack.sha256 = named.finish_hex();
    const fs::path target = fs::path(client_folder) / pack_path(pack.sha256);
    // A pack that the store holds already, whole, stays as it is.
    if (sha256_of_file(target.native(), pack.size) != pack.sha256) {
      fs::create_directories(target.parent_path());
      AtomicInstall install(target.native());
      Sha256 again;
      install.write(index);
      again.update(index);
      for (const std::size_t i : members) {
        const std::string bytes = checked_bytes(inputs[i]);
        install.write(bytes);
        again.update(bytes);
      }
      if (again.finish_hex() != pack.sha256)
        throw Failure(pack_path(pack.sha256) + ": its objects changed while it was written");
      install.commit();
    }
    written.push_back(std::move(pack));
  }
  return written;
}

std::optional<PackIndex> read_pack_file_index(const std::string& path, std::uint64_t size) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || fs::file_size(path, ec) != size)
    return std::nullopt;
  std::optional<platform::RegularFile> file = platform::RegularFile::open_regular(path);
  if (!file) return std::nullopt;
  std::string line;
  std::string piece(std::size_t{64} << 10, '\0');
  while (true) {
    const std::optional<std::size_t> got = file->read(piece.data(), piece.size());
    if (!got) return std::nullopt;
    if (*got == 0) throw PackError("pack: no index line");
    const std::string_view fresh(piece.data(), *got);
    const std::size_t end = fresh.find('\n');
    line.append(fresh.substr(0, end));
    if (end != std::string_view::npos) break;
    if (line.size() > longest_index_line) throw PackError("pack: no index line");
  }
  return read_pack_index(line, size);
}

}  // namespace updater::publish
