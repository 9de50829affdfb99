#include "tools/publish/chunk_store.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

#include "config/config.hpp"
#include "engine/atomic_write.hpp"
#include "engine/chunker.hpp"
#include "engine/gzip.hpp"
#include "engine/sha256.hpp"
#include "platform/file_read.hpp"
#include "platform/regular_file.hpp"
#include "tools/publish/gzip_copy.hpp"

namespace updater::publish {
namespace {

namespace fs = std::filesystem;

// Pieces in which a file is read and cut.
constexpr std::size_t read_piece = std::size_t{1} << 20;

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The bytes of `chunk` as the store holds it, when they decode to the
// chunk's own bytes; nothing otherwise.
bool holds(const std::string& path, const ChunkRef& chunk) {
  const std::optional<std::string> stored = platform::read_regular_file(path, chunk.length);
  if (!stored) return false;
  try {
    if (chunk.storage == ChunkStorage::Plain)
      return stored->size() == chunk.length && sha256_hex(*stored) == chunk.sha256;
    if (stored->size() >= chunk.length) return false;
    const std::string decoded = gunzip(*stored, chunk.length);
    return decoded.size() == chunk.length && sha256_hex(decoded) == chunk.sha256;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool is_chunk_store_path(std::string_view rel_path) {
  const std::string_view first = rel_path.substr(0, rel_path.find('/'));
  return lowered(first) == chunk_store_folder;
}

ChunkStore::ChunkStore(std::string client_folder) : client_folder_(std::move(client_folder)) {}

StoredFile ChunkStore::add_file(const std::string& source, const ChunkParameters& parameters,
                                bool try_gzip) const {
  std::optional<platform::RegularFile> file = platform::RegularFile::open_regular(source);
  if (!file) throw Failure(source + ": cannot read the file");
  StoredFile stored;
  stored.list.parameters = parameters;
  Chunker chunker(parameters);
  std::string pending;  // the bytes after the last cut
  std::string piece(read_piece, '\0');
  std::vector<std::uint64_t> ends;
  std::uint64_t pending_start = 0;

  const auto store_chunk = [&](std::string_view bytes) {
    ChunkRef chunk{pending_start, bytes.size(), sha256_hex(bytes), ChunkStorage::Plain, bytes.size()};
    ChunkRef packed = chunk;
    packed.storage = ChunkStorage::Gzip;
    const fs::path plain_path = fs::path(client_folder_) / chunk_object_path(chunk);
    const fs::path packed_path = fs::path(client_folder_) / chunk_object_path(packed);
    if (holds(plain_path.native(), chunk)) {
      stored.list.chunks.push_back(std::move(chunk));
      return;
    }
    if (const auto length = platform::read_regular_file(packed_path.native(), chunk.length)) {
      packed.stored_length = length->size();
      if (holds(packed_path.native(), packed)) {
        stored.list.chunks.push_back(std::move(packed));
        return;
      }
    }
    std::string gz = try_gzip ? block_gzip_bytes(bytes, 1) : std::string();
    const bool pays = try_gzip && gz.size() + bytes.size() / 32 <= bytes.size() && !bytes.empty();
    fs::create_directories(plain_path.parent_path());
    if (pays) {
      packed.stored_length = gz.size();
      _atomic_write(packed_path.native(), gz);
      ++stored.new_chunks;
      stored.new_bytes += gz.size();
      stored.list.chunks.push_back(std::move(packed));
    } else {
      _atomic_write(plain_path.native(), bytes);
      ++stored.new_chunks;
      stored.new_bytes += bytes.size();
      stored.list.chunks.push_back(std::move(chunk));
    }
  };

  while (true) {
    const std::optional<std::size_t> got = file->read(piece.data(), piece.size());
    if (!got) throw Failure(source + ": cannot read the file");
    if (*got == 0) break;
    const std::string_view fresh(piece.data(), *got);
    ends.clear();
    chunker.feed(fresh, ends);
    std::size_t used = 0;  // of `fresh`
    for (const std::uint64_t end : ends) {
      const std::uint64_t length = end - pending_start;
      const std::size_t from_fresh = static_cast<std::size_t>(length - pending.size());
      pending.append(fresh.substr(used, from_fresh));
      used += from_fresh;
      store_chunk(pending);
      pending_start = end;
      pending.clear();
    }
    pending.append(fresh.substr(used));
    stored.list.size += *got;
  }
  if (chunker.finish()) store_chunk(pending);

  const std::string text = chunk_list_text(stored.list);
  stored.list_sha256 = sha256_hex(text);
  const fs::path list_path = fs::path(client_folder_) / chunk_list_path(stored.list_sha256);
  if (platform::read_regular_file(list_path.native(), text.size()) != text) {
    fs::create_directories(list_path.parent_path());
    _atomic_write(list_path.native(), text);
  }
  return stored;
}

bool ChunkStore::holds_list(const std::string& list_sha256) const {
  if (!is_sha256_text(list_sha256)) return false;
  const std::optional<std::string> text =
      platform::read_regular_file((fs::path(client_folder_) / chunk_list_path(list_sha256)).native());
  if (!text || sha256_hex(*text) != list_sha256) return false;
  // A prune stopped half-way may have left a list without all its chunks.
  try {
    const ChunkList list = read_chunk_list(*text, ordered_json::parse(*text).at("size").get<std::uint64_t>());
    for (const ChunkRef& chunk : list.chunks) {
      std::error_code ec;
      const fs::path path = fs::path(client_folder_) / chunk_object_path(chunk);
      if (!fs::is_regular_file(fs::symlink_status(path, ec)) ||
          fs::file_size(path, ec) != chunk.stored_length)
        return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

ChunkList ChunkStore::verify_list(const std::string& list_sha256, std::uint64_t file_size) const {
  if (!is_sha256_text(list_sha256)) throw Failure("chunk list name " + list_sha256 + " is no SHA-256");
  const std::string list_rel = chunk_list_path(list_sha256);
  const std::optional<std::string> text = platform::read_regular_file(
      (fs::path(client_folder_) / list_rel).native(), chunk_list_text_bound(file_size));
  if (!text) throw Failure(list_rel + ": missing from the chunk store");
  if (sha256_hex(*text) != list_sha256) throw Failure(list_rel + ": does not match its name");
  ChunkList list;
  try {
    list = read_chunk_list(*text, file_size);
  } catch (const ChunkListError& e) {
    throw Failure(list_rel + ": " + e.what());
  }
  for (const ChunkRef& chunk : list.chunks) {
    const std::string rel = chunk_object_path(chunk);
    const fs::path path = fs::path(client_folder_) / rel;
    const std::optional<std::string> bytes = platform::read_regular_file(path.native(), chunk.stored_length);
    if (!bytes) throw Failure(rel + ": missing from the chunk store");
    if (bytes->size() != chunk.stored_length) throw Failure(rel + ": not the length that its list gives");
    if (!holds(path.native(), chunk)) throw Failure(rel + ": does not hold the chunk of its name");
  }
  return list;
}

std::set<std::string> ChunkStore::objects_used(const std::set<std::string>& list_names) const {
  std::set<std::string> used;
  for (const std::string& name : list_names) {
    const std::string list_rel = chunk_list_path(name);
    const std::optional<std::string> text =
        platform::read_regular_file((fs::path(client_folder_) / list_rel).native());
    if (!text || sha256_hex(*text) != name) throw Failure(list_rel + ": missing from the chunk store");
    ChunkList list;
    try {
      // Any size: the list says its own, and its text is its name's.
      const ordered_json document = ordered_json::parse(*text);
      list = read_chunk_list(*text, document.at("size").get<std::uint64_t>());
    } catch (const std::exception& e) {
      throw Failure(list_rel + ": " + e.what());
    }
    used.insert(list_rel);
    for (const ChunkRef& chunk : list.chunks) used.insert(chunk_object_path(chunk));
  }
  return used;
}

std::vector<std::string> ChunkStore::prune(const std::set<std::string>& used) const {
  std::vector<std::string> removed;
  const fs::path client(client_folder_);
  const fs::path store = client / chunk_store_folder;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(store, ec))) return removed;
  std::vector<fs::path> folders;
  std::vector<fs::path> unused;
  // A link to a folder is not a folder here: it is listed as an entry of
  // its own and removed, and nothing behind it is looked at.
  for (fs::recursive_directory_iterator it(store, fs::directory_options::none), end; it != end; ++it) {
    if (fs::is_directory(it->symlink_status())) {
      folders.push_back(it->path());
    } else if (!used.contains(it->path().lexically_relative(client).generic_string())) {
      unused.push_back(it->path());
    }
  }
  for (const fs::path& path : unused) {
    fs::remove(path);
    removed.push_back(path.lexically_relative(client).generic_string());
  }
  // Deepest first, so that a folder emptied of folders goes too.
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
  for (const fs::path& folder : folders) {
    if (fs::is_empty(folder, ec)) fs::remove(folder, ec);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace updater::publish
