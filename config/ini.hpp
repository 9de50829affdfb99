// The reader of the settings file's INI dialect. It is strict where a
// hand-edited file is ambiguous: anything it cannot read with certainty makes
// the whole file unparseable, and the caller falls back to its defaults.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater::ini {

// The section whose keys count for every other section that lacks them.
inline constexpr std::string_view default_section = "DEFAULT";

// How deep "%(name)s" references may nest, the value that is read counting
// as the first level.
inline constexpr int max_interpolation_depth = 10;

// A cap on the work of one expansion (characters produced plus references
// followed). Without it ten levels of repeated references can ask for more
// text than any machine holds; no usable value comes near it.
inline constexpr std::size_t max_expansion_work = std::size_t{1} << 20;

struct Lookup {
  enum class Status {
    Found,
    NoSection,
    NoKey,
    Unreadable,  // a "%" that is neither "%%" nor a reference to a key, or nesting too deep
  };
  Status status = Status::NoKey;
  std::string value;  // the expanded value when found
};

class Document {
 public:
  // Nothing when the bytes are not well-formed UTF-8 or break a rule of
  // the dialect.
  static std::optional<Document> parse(std::string_view bytes);

  bool has_section(std::string_view section) const;

  // The value as it stands in the file (continuation lines joined), looked
  // up in `section` and then in DEFAULT. `key` is matched in lower case.
  std::optional<std::string> raw_value(std::string_view section, std::string_view key) const;

  // The value with "%%" and "%(name)s" expanded.
  Lookup value(std::string_view section, std::string_view key) const;

  // The sections other than DEFAULT, and the keys that stand in one section
  // itself (those of DEFAULT not included), each in sorted order.
  std::vector<std::string> section_names() const;
  std::vector<std::string> keys(std::string_view section) const;

 private:
  using Keys = std::map<std::string, std::string, std::less<>>;
  const Keys* find_section(std::string_view section) const;

  Keys defaults_;
  std::map<std::string, Keys, std::less<>> sections_;
};

// The key in lower case, by the case mappings of Unicode; a byte that is
// not part of well-formed UTF-8 stays as it is.
std::string fold_key(std::string_view key);

}  // namespace updater::ini
