#include "engine/chunk_list.hpp"

#include <exception>
#include <initializer_list>
#include <string>

#include "config/config.hpp"
#include "config/json_document.hpp"
#include "engine/sha256.hpp"

namespace updater {
namespace {

[[noreturn]] void refuse(const std::string& fault) { throw ChunkListError("chunk list: " + fault); }

void expect_members(const ordered_json& object, const std::string& what,
                    std::initializer_list<const char*> names) {
  if (const std::optional<std::string> fault = exact_members_fault(object, what, names)) refuse(*fault);
}

std::uint64_t whole_number(const ordered_json& value, const std::string& what) {
  if (!value.is_number_unsigned()) refuse(what + " is not a whole number");
  return value.get<std::uint64_t>();
}

std::uint32_t parameter(const ordered_json& chunking, const char* name) {
  const std::uint64_t value = whole_number(chunking[name], std::string("\"") + name + "\"");
  if (value > UINT32_MAX) refuse("unknown chunk parameters");
  return static_cast<std::uint32_t>(value);
}

// The shortest gzip member there is: a 10-byte header, an empty block and
// the 8-byte trailer.
constexpr std::uint64_t shortest_gzip = 20;

}  // namespace

const char* storage_name(ChunkStorage storage) noexcept {
  return storage == ChunkStorage::Gzip ? "gzip" : "plain";
}

std::optional<ChunkStorage> read_storage(const ordered_json& value) {
  if (value == "plain") return ChunkStorage::Plain;
  if (value == "gzip") return ChunkStorage::Gzip;
  return std::nullopt;
}

bool stored_length_fits(ChunkStorage storage, std::uint64_t length, std::uint64_t stored_length) noexcept {
  return storage == ChunkStorage::Plain ? stored_length == length
                                        : stored_length >= shortest_gzip && stored_length < length;
}

std::string chunk_list_text(const ChunkList& list) {
  ordered_json chunking = ordered_json::object();
  chunking["cutter"] = ChunkList::cutter;
  chunking["min"] = list.parameters.min_size;
  chunking["average"] = list.parameters.average_size;
  chunking["max"] = list.parameters.max_size;
  ordered_json chunks = ordered_json::array();
  for (const ChunkRef& chunk : list.chunks) {
    ordered_json item = ordered_json::object();
    item["offset"] = chunk.offset;
    item["length"] = chunk.length;
    item["sha256"] = chunk.sha256;
    item["stored"] = storage_name(chunk.storage);
    item["stored_length"] = chunk.stored_length;
    chunks.push_back(std::move(item));
  }
  ordered_json document = ordered_json::object();
  document["chunking"] = std::move(chunking);
  document["size"] = list.size;
  document["chunks"] = std::move(chunks);
  return document.dump();
}

ChunkList read_chunk_list(std::string_view text, std::uint64_t file_size) {
  ordered_json document;
  try {
    document = parse_json_keeping_order(text);
  } catch (const std::exception& e) {
    refuse(std::string("not JSON: ") + e.what());
  }
  expect_members(document, "the list", {"chunking", "size", "chunks"});
  const ordered_json& chunking = document["chunking"];
  expect_members(chunking, "\"chunking\"", {"cutter", "min", "average", "max"});
  if (!chunking["cutter"].is_string() || chunking["cutter"].get<std::string>() != ChunkList::cutter) {
    refuse("unknown cutter");
  }
  ChunkList list;
  list.parameters = {parameter(chunking, "min"), parameter(chunking, "average"), parameter(chunking, "max")};
  if (!list.parameters.valid()) refuse("unknown chunk parameters");
  list.size = whole_number(document["size"], "\"size\"");
  if (list.size != file_size) {
    refuse("made for a file of " + std::to_string(list.size) + " bytes, not " + std::to_string(file_size));
  }
  const ordered_json& chunks = document["chunks"];
  if (!chunks.is_array()) refuse("\"chunks\" is not an array");
  // Each chunk but the last has at least the minimum: a list that claims
  // more chunks than that leaves room for cannot follow the rules.
  if (chunks.size() > file_size / list.parameters.min_size + 1)
    refuse("more chunks than the file has room for");
  list.chunks.reserve(chunks.size());
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::string what = "chunk " + std::to_string(i);
    const ordered_json& item = chunks[i];
    expect_members(item, what, {"offset", "length", "sha256", "stored", "stored_length"});
    ChunkRef chunk;
    chunk.offset = whole_number(item["offset"], what + " \"offset\"");
    chunk.length = whole_number(item["length"], what + " \"length\"");
    if (chunk.offset != next) {
      refuse(what + " starts at " + std::to_string(chunk.offset) + ", not at " + std::to_string(next));
    }
    const bool last = i + 1 == chunks.size();
    if (chunk.length > list.parameters.max_size || chunk.length == 0 ||
        (!last && chunk.length < list.parameters.min_size)) {
      refuse(what + " has a length of " + std::to_string(chunk.length) + " outside the bounds");
    }
    if (chunk.length > file_size - next) refuse(what + " ends past the file's end");
    next += chunk.length;
    if (!item["sha256"].is_string() || !is_sha256_text(item["sha256"].get_ref<const std::string&>())) {
      refuse(what + " has no SHA-256 of 64 lowercase hexadecimal digits");
    }
    chunk.sha256 = item["sha256"].get<std::string>();
    const std::optional<ChunkStorage> storage = read_storage(item["stored"]);
    if (!storage) refuse(what + " is stored in an unknown form");
    chunk.storage = *storage;
    chunk.stored_length = whole_number(item["stored_length"], what + " \"stored_length\"");
    if (!stored_length_fits(chunk.storage, chunk.length, chunk.stored_length))
      refuse(what + " has a stored length of " + std::to_string(chunk.stored_length));
    list.chunks.push_back(std::move(chunk));
  }
  if (next != file_size)
    refuse("the chunks end at " + std::to_string(next) + ", not at " + std::to_string(file_size));
  return list;
}

std::string chunk_object_path(const ChunkRef& chunk) {
  std::string path(chunk_store_folder);
  path += '/';
  path += std::string_view(chunk.sha256).substr(0, 2);
  path += '/';
  path += chunk.sha256;
  if (chunk.storage == ChunkStorage::Gzip) path += ".gz";
  return path;
}

std::string chunk_list_path(std::string_view sha256) {
  return std::string(chunk_store_folder) + "/lists/" + std::string(sha256) + ".json";
}

std::uint64_t chunk_list_text_bound(std::uint64_t file_size) noexcept {
  // A chunk's member takes well under 256 bytes, and a chunk has at least
  // the smallest minimum unless it is the last.
  constexpr std::uint64_t per_chunk = 256;
  constexpr std::uint64_t smallest_min =
      ChunkParameters::for_average(ChunkParameters::smallest_average).min_size;
  return 1024 + per_chunk * (file_size / smallest_min + 1);
}

}  // namespace updater
