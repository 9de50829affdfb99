#include "engine/pack.hpp"

#include <exception>
#include <initializer_list>
#include <set>
#include <string>

#include "config/json.hpp"
#include "config/json_document.hpp"
#include "engine/sha256.hpp"

namespace updater {
namespace {

[[noreturn]] void refuse(const std::string& fault) { throw PackError("pack: " + fault); }

void expect_members(const ordered_json& object, const std::string& what,
                    std::initializer_list<const char*> names) {
  if (const std::optional<std::string> fault = exact_members_fault(object, what, names)) refuse(*fault);
}

std::uint64_t whole_number(const ordered_json& value, const std::string& what) {
  if (!value.is_number_unsigned()) refuse(what + " is not a whole number");
  return value.get<std::uint64_t>();
}

}  // namespace

PackIndex::PackIndex(std::vector<PackObject> objects, std::vector<std::uint64_t> offsets)
    : objects_(std::move(objects)), offsets_(std::move(offsets)) {
  for (std::size_t i = 0; i < objects_.size(); ++i) places_.emplace(objects_[i].sha256, i);
}

std::optional<std::size_t> PackIndex::find(std::string_view sha256) const {
  const auto place = places_.find(sha256);
  if (place == places_.end()) return std::nullopt;
  return place->second;
}

std::string pack_index_text(const std::vector<PackObject>& objects) {
  ordered_json items = ordered_json::array();
  for (const PackObject& object : objects) {
    ordered_json item = ordered_json::object();
    item["sha256"] = object.sha256;
    item["stored"] = storage_name(object.storage);
    item["length"] = object.length;
    item["stored_length"] = object.stored_length;
    items.push_back(std::move(item));
  }
  ordered_json index = ordered_json::object();
  index["format"] = 1;
  index["objects"] = std::move(items);
  return index.dump() + "\n";
}

PackIndex read_pack_index(std::string_view line, std::uint64_t pack_size) {
  ordered_json index;
  try {
    index = parse_json_keeping_order(line);
  } catch (const std::exception& e) {
    refuse(std::string("the index is not JSON: ") + e.what());
  }
  expect_members(index, "the index", {"format", "objects"});
  if (whole_number(index["format"], "\"format\"") != 1) refuse("unknown format");
  const ordered_json& objects = index["objects"];
  if (!objects.is_array()) refuse("\"objects\" is not an array");

  std::vector<PackObject> read;
  std::vector<std::uint64_t> offsets;
  read.reserve(objects.size());
  offsets.reserve(objects.size());
  std::set<std::string> names;
  std::uint64_t next = std::uint64_t{line.size()} + 1;
  if (next > pack_size) refuse("the index ends past the pack's end");
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const std::string what = "object " + std::to_string(i);
    const ordered_json& item = objects[i];
    expect_members(item, what, {"sha256", "stored", "length", "stored_length"});
    PackObject object;
    if (!item["sha256"].is_string() || !is_sha256_text(item["sha256"].get_ref<const std::string&>())) {
      refuse(what + " has no SHA-256 of 64 lowercase hexadecimal digits");
    }
    object.sha256 = item["sha256"].get<std::string>();
    if (!names.insert(object.sha256).second) refuse(what + " is named twice");
    const std::optional<ChunkStorage> storage = read_storage(item["stored"]);
    if (!storage) refuse(what + " is stored in an unknown form");
    object.storage = *storage;
    object.length = whole_number(item["length"], what + " \"length\"");
    object.stored_length = whole_number(item["stored_length"], what + " \"stored_length\"");
    if (!stored_length_fits(object.storage, object.length, object.stored_length))
      refuse(what + " has a stored length of " + std::to_string(object.stored_length));
    if (object.stored_length > pack_size - next) refuse(what + " ends past the pack's end");
    offsets.push_back(next);
    next += object.stored_length;
    read.push_back(std::move(object));
  }
  if (next != pack_size) {
    refuse("the objects end at " + std::to_string(next) + ", not at the pack's end, " +
           std::to_string(pack_size));
  }
  return PackIndex(std::move(read), std::move(offsets));
}

std::string pack_path(std::string_view sha256) {
  return std::string(chunk_store_folder) + "/packs/" + std::string(sha256) + ".pack";
}

}  // namespace updater
