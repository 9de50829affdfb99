// The order-keeping document reader against the JSON library's own reader on
// arbitrary bytes: both accept or both refuse every input that nests no deeper
// than max_json_nesting and holds no zero byte (which the reader refuses
// anywhere, and the library takes for the end of the text), an accepted
// input gives the same value and the same text (member order and repeated
// names included), and a refusal carries the same description. Deeper inputs are refused, never read. Read
// with a member filter, every input is accepted or refused as without one, with the same description, and an
// accepted one gives what the filter selects of the unfiltered value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/json_document.hpp"

namespace {

using ordered_json = nlohmann::ordered_json;

void require(bool property) {
  if (!property) std::abort();
}

std::size_t nesting(const ordered_json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& element : value) {
    const std::size_t depth = nesting(element);
    if (depth > deepest) deepest = depth;
  }
  return deepest + 1;
}

// How deeply the brackets of `text` nest outside its strings, valid JSON or not.
std::size_t text_nesting(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Keeps a member whose name begins with "a" whole, decides about the members
// of one that begins with "s", and skips every other.
updater::JsonKeep keep_by_first_letter(std::span<const std::string_view> path) {
  const std::string_view name = path.back();
  if (name.starts_with('a')) return updater::JsonKeep::Whole;
  if (name.starts_with('s')) return updater::JsonKeep::Members;
  return updater::JsonKeep::Nothing;
}

// What the filter selects of a value read without it.
ordered_json selected(const ordered_json& value, std::vector<std::string_view>& path) {
  if (!value.is_object()) return value;
  ordered_json kept = ordered_json::object();
  for (const auto& [name, member] : value.items()) {
    path.push_back(name);
    switch (keep_by_first_letter(path)) {
      case updater::JsonKeep::Nothing:
        break;
      case updater::JsonKeep::Whole:
        kept[name] = member;
        break;
      case updater::JsonKeep::Members:
        kept[name] = selected(member, path);
        break;
    }
    path.pop_back();
  }
  return kept;
}

void check_filtered(std::string_view text, bool accepts, const std::string& error,
                    const ordered_json& actual) {
  static const updater::JsonMemberFilter filter = keep_by_first_letter;
  bool filtered_accepts = true;
  std::string filtered_error;
  ordered_json filtered;
  try {
    filtered = updater::parse_json_keeping_order(text, filter);
  } catch (const std::invalid_argument& refusal) {
    filtered_accepts = false;
    filtered_error = refusal.what();
  }
  require(filtered_accepts == accepts);
  if (!accepts) {
    require(filtered_error == error);
    return;
  }
  std::vector<std::string_view> path;
  const ordered_json expected = selected(actual, path);
  require(filtered == expected);
  require(filtered.dump() == expected.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  bool library_accepts = true;
  std::string library_error;
  ordered_json expected;
  try {
    expected = ordered_json::parse(text);
  } catch (const ordered_json::exception& error) {
    library_accepts = false;
    library_error = error.what();
  }

  bool accepts = true;
  std::string error;
  ordered_json actual;
  try {
    actual = updater::parse_json_keeping_order(text);
  } catch (const std::invalid_argument& refusal) {
    accepts = false;
    error = refusal.what();
  }

  if (accepts) {
    require(library_accepts);
    require(nesting(actual) <= updater::max_json_nesting);
    require(actual == expected);
    require(actual.dump() == expected.dump());
  } else if (library_accepts) {
    // Only a document too deep for the reader may be refused here, or one
    // with a zero byte, which the library takes for the end of the text.
    require(nesting(expected) > updater::max_json_nesting || text.find('\0') != std::string_view::npos);
  } else if (text_nesting(text) <= updater::max_json_nesting) {
    // Past that depth the reader stops at the bracket too many, where the
    // library may find another fault further on.
    require(error == library_error);
  }
  check_filtered(text, accepts, error, actual);
  return 0;
}
