#include "engine/updater_manifest.hpp"

#include <type_traits>
#include <utility>

#include "config/config.hpp"
#include "config/failure.hpp"
#include "config/json.hpp"
#include "engine/manifest_entry.hpp"

namespace updater {
namespace {

// Finds how the document writes the value of its top-level "version" member,
// for the one case where the parsed value has lost it: an integer too large
// for 64 bits, which the JSON reader holds as a float. A name given twice
// counts with its later value, as in the parsed document.
class VersionLexeme : public nlohmann::json_sax<ordered_json> {
 public:
  // The text of the last top-level "version" value when it was a number that
  // the reader held as a float; nothing for any other value.
  std::optional<std::string> lexeme;

  bool null() override { return value(std::nullopt); }
  bool boolean(bool) override { return value(std::nullopt); }
  bool number_integer(number_integer_t) override { return value(std::nullopt); }
  bool number_unsigned(number_unsigned_t) override { return value(std::nullopt); }
  bool number_float(number_float_t, const string_t& text) override { return value(text); }
  bool string(string_t&) override { return value(std::nullopt); }
  bool binary(binary_t&) override { return value(std::nullopt); }
  bool start_object(std::size_t) override {
    value(std::nullopt);
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value(std::nullopt);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) pending_ = name == "version";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value(std::optional<std::string> text) {
    if (depth_ == 1 && pending_) {
      lexeme = std::move(text);
      pending_ = false;
    }
    return true;
  }

  int depth_ = 0;
  bool pending_ = false;
};

// A number written without fraction and without exponent.
bool written_as_integer(std::string_view text) {
  return !text.empty() && text.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

AnnouncedVersion::AnnouncedVersion(std::int64_t number) {
  std::visit(
      [&](auto n) {
        if constexpr (!std::is_same_v<decltype(n), double>) value_.emplace<decltype(n)>(n);
      },
      json_integer(number));
}

AnnouncedVersion AnnouncedVersion::from_json(const ordered_json* version, std::string_view document_bytes) {
  AnnouncedVersion announced;
  if (version == nullptr) return announced;
  const std::optional<JsonNumber> number = json_number(*version);
  if (!number) return announced;
  std::visit(
      [&](auto n) {
        if constexpr (!std::is_same_v<decltype(n), double>) {
          announced.value_.emplace<decltype(n)>(n);
        } else {
          VersionLexeme finder;
          ordered_json::sax_parse(document_bytes.begin(), document_bytes.end(), &finder);
          // Written as an integer, it lies beyond what 64 bits hold: above
          // every running version when positive, below it when negative.
          if (finder.lexeme && written_as_integer(*finder.lexeme) && !finder.lexeme->starts_with('-')) {
            announced.value_.emplace<Beyond64Bits>(Beyond64Bits{std::move(*finder.lexeme)});
          }
        }
      },
      *number);
  return announced;
}

std::optional<std::string> AnnouncedVersion::newer_than(std::int64_t running) const {
  if (const auto* flag = std::get_if<bool>(&value_)) {
    const std::int64_t n = *flag ? 1 : 0;
    return n > running ? std::optional(std::to_string(n)) : std::nullopt;
  }
  if (const auto* n = std::get_if<std::uint64_t>(&value_)) {
    const bool newer = running < 0 || *n > static_cast<std::uint64_t>(running);
    return newer ? std::optional(std::to_string(*n)) : std::nullopt;
  }
  if (const auto* n = std::get_if<std::int64_t>(&value_)) {
    return *n > running ? std::optional(std::to_string(*n)) : std::nullopt;
  }
  if (const auto* beyond = std::get_if<Beyond64Bits>(&value_)) return beyond->digits;
  return std::nullopt;
}

bool AnnouncedVersion::is_whole_number() const noexcept {
  return std::holds_alternative<std::int64_t>(value_) || std::holds_alternative<std::uint64_t>(value_);
}

std::optional<ordered_json> AnnouncedVersion::to_json() const {
  if (const auto* flag = std::get_if<bool>(&value_)) return ordered_json(*flag);
  if (const auto* n = std::get_if<std::uint64_t>(&value_)) return ordered_json(*n);
  if (const auto* n = std::get_if<std::int64_t>(&value_)) return ordered_json(*n);
  // The JSON value holds no integer beyond 64 bits.
  return std::nullopt;
}

UpdaterManifest UpdaterManifest::parse(const std::string& name, const ordered_json& document,
                                       std::string_view document_bytes) {
  if (!document.is_object()) throw Failure(name + " is not a JSON object but " + json_kind(document));

  UpdaterManifest typed;
  typed.version = AnnouncedVersion::from_json(json_member(document, "version"), document_bytes);
  if (const ordered_json* filename = json_member(document, "filename")) {
    typed.filename = filename->is_string() ? std::optional(filename->get<std::string>()) : std::nullopt;
  }
  if (const ordered_json* hash = json_member(document, "hash")) {
    typed.has_hash = json_truth(*hash);
    if (hash->is_string()) typed.hash = hash->get<std::string>();
  }
  return typed;
}

ordered_json UpdaterManifest::to_json() const {
  ordered_json document = ordered_json::object();
  if (auto number = version.to_json()) document["version"] = std::move(*number);
  document["filename"] = filename ? ordered_json(*filename) : ordered_json(nullptr);
  if (hash) {
    document["hash"] = *hash;
  } else if (has_hash) {
    document["hash"] = true;
  }
  return document;
}

bool UpdaterManifest::hash_is_digest() const noexcept { return hash.has_value() && is_digest_text(*hash); }

}  // namespace updater
