#include "engine/manifest_entry.hpp"

#include <type_traits>
#include <utility>

#include "config/config.hpp"
#include "config/json.hpp"
#include "engine/sha256.hpp"

namespace updater {
namespace {

// Whether `value` exceeds `limit`, a limit of at least 0, without rounding
// either: a limit beyond 2^53 has no exact double.
bool exceeds(double value, std::int64_t limit) noexcept {
  if (!(value > 0)) return false;
  if (value >= 0x1p63) return true;
  // Below 2^63 the whole part is exact both as an integer and as a double.
  const auto whole = static_cast<std::int64_t>(value);
  return whole > limit || (whole == limit && value > static_cast<double>(whole));
}

std::optional<std::uint64_t> whole(const ordered_json& ref, const char* name) {
  const ordered_json* value = json_member(ref, name);
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

// The `packs` member: every pack well formed, or none at all.
std::vector<PackRef> read_pack_refs(const ordered_json& packs) {
  if (!packs.is_array()) return {};
  std::vector<PackRef> refs;
  for (const ordered_json& item : packs) {
    if (!item.is_object()) return {};
    const ordered_json* name = json_member(item, "sha256");
    if (name == nullptr || !name->is_string() || !is_sha256_text(name->get_ref<const std::string&>()))
      return {};
    const auto size = whole(item, "size");
    const auto release = whole(item, "release");
    const auto objects = whole(item, "objects");
    const auto bytes = whole(item, "bytes");
    if (!size || !release || !objects || !bytes || *bytes > *size) return {};
    refs.push_back({name->get<std::string>(), *size, *release, *objects, *bytes});
  }
  return refs;
}

}  // namespace

bool is_digest_text(std::string_view text) noexcept {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

DeclaredSize DeclaredSize::from_json(const ordered_json* size) {
  DeclaredSize declared;
  if (size == nullptr) return declared;
  if (const std::optional<JsonNumber> number = json_number(*size)) {
    std::visit([&](auto n) { declared.value_.emplace<decltype(n)>(n); }, *number);
  } else {
    declared.value_.emplace<NotANumber>();
  }
  return declared;
}

bool DeclaredSize::admitted_by(std::int64_t limit) const noexcept {
  if (limit < 0) return false;
  const auto unsigned_limit = static_cast<std::uint64_t>(limit);
  if (const auto* flag = std::get_if<bool>(&value_)) return (*flag ? 1u : 0u) <= unsigned_limit;
  if (const auto* n = std::get_if<std::uint64_t>(&value_)) return *n <= unsigned_limit;
  if (const auto* n = std::get_if<std::int64_t>(&value_)) return *n <= limit;
  if (const auto* n = std::get_if<double>(&value_)) return !exceeds(*n, limit);
  return std::holds_alternative<Absent>(value_);
}

std::optional<std::uint64_t> DeclaredSize::whole_bytes() const noexcept {
  if (std::holds_alternative<Absent>(value_)) return 0;
  if (const auto* n = std::get_if<std::uint64_t>(&value_)) return *n;
  return std::nullopt;
}

std::optional<ordered_json> DeclaredSize::to_json() const {
  return std::visit(
      [](const auto& value) -> std::optional<ordered_json> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Absent>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, NotANumber>) {
          return ordered_json(nullptr);
        } else {
          return ordered_json(value);
        }
      },
      value_);
}

ManifestEntry ManifestEntry::parse(const std::string& path, const ordered_json& entry) {
  if (!entry.is_object()) {
    throw UnusableEntry(UnusableEntry::Reason::NotAnObject,
                        "Manifest entry '" + path + "' is not a JSON object");
  }
  const ordered_json* hash = json_member(entry, "hash");
  if (hash == nullptr) {
    throw UnusableEntry(UnusableEntry::Reason::NoHash, "Manifest entry '" + path + "' has no 'hash' member");
  }
  if (!hash->is_string()) {
    throw UnusableEntry(UnusableEntry::Reason::HashNotText, "Manifest entry '" + path +
                                                                "' has a 'hash' member that is not a text (" +
                                                                std::string(hash->type_name()) + ")");
  }

  ManifestEntry typed;
  typed.hash = hash->get_ref<const std::string&>();
  typed.size = DeclaredSize::from_json(json_member(entry, "size"));
  const ordered_json* compressed = json_member(entry, "compressed");
  typed.compressed = compressed != nullptr && json_truth(*compressed);
  const ordered_json* compressed_hash = json_member(entry, "compressed_hash");
  if (compressed_hash != nullptr && compressed_hash->is_string()) {
    typed.compressed_hash = compressed_hash->get_ref<const std::string&>();
  }
  const ordered_json* chunk_list = json_member(entry, "chunk_list");
  if (chunk_list != nullptr && chunk_list->is_string())
    typed.chunk_list = chunk_list->get_ref<const std::string&>();
  const ordered_json* sha256 = json_member(entry, "sha256");
  if (sha256 != nullptr && sha256->is_string() && is_sha256_text(sha256->get_ref<const std::string&>()))
    typed.sha256 = sha256->get_ref<const std::string&>();
  if (const ordered_json* packs = json_member(entry, "packs")) typed.packs = read_pack_refs(*packs);
  return typed;
}

ordered_json ManifestEntry::to_json() const {
  ordered_json entry = ordered_json::object();
  entry["hash"] = hash;
  if (auto declared = size.to_json()) entry["size"] = std::move(*declared);
  if (compressed) entry["compressed"] = true;
  if (compressed_hash) entry["compressed_hash"] = *compressed_hash;
  if (chunk_list) entry["chunk_list"] = *chunk_list;
  if (sha256) entry["sha256"] = *sha256;
  if (!packs.empty()) {
    ordered_json refs = ordered_json::array();
    for (const PackRef& pack : packs) {
      ordered_json ref = ordered_json::object();
      ref["sha256"] = pack.sha256;
      ref["size"] = pack.size;
      ref["release"] = pack.release;
      ref["objects"] = pack.objects;
      ref["bytes"] = pack.bytes;
      refs.push_back(std::move(ref));
    }
    entry["packs"] = std::move(refs);
  }
  return entry;
}

}  // namespace updater
