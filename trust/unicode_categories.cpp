#include "trust/unicode_categories.hpp"

#include <algorithm>
#include <iterator>

namespace updater {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange escaped_ranges[] = {
#include "trust/unicode_categories.inc"
};

}  // namespace

bool in_escaped_category(char32_t code_point) noexcept {
  if (code_point <= 0x7F) return false;
  const auto* it = std::upper_bound(std::begin(escaped_ranges), std::end(escaped_ranges), code_point,
                                    [](char32_t value, const CodePointRange& r) { return value < r.first; });
  if (it == std::begin(escaped_ranges)) return false;
  return code_point <= std::prev(it)->last;
}

}  // namespace updater
