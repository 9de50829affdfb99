#include "config/ini.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "platform/utf8.hpp"

namespace updater::ini {

namespace {

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// The length in bytes of the white-space character that starts at
// `text[i]`, or 0. White space is what Unicode classes as such: a hand-edited
// file may hold a no-break or an ideographic space as well as a blank. Line
// feed and carriage return never reach here, they end lines.
std::size_t white_length(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) -> unsigned char {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  const unsigned char b0 = at(0);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D) || (b0 >= 0x1C && b0 <= 0x1F)) return 1;
  if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (b0 == 0xE2 && at(1) == 0x80) {
    const unsigned char b2 = at(2);
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)
      return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_length(text, begin);
    if (n == 0) break;
    begin += n;
  }
  // Forward again, remembering where the last character that is not white
  // space ends: the bytes of a character cannot be read backwards safely.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const std::size_t n = white_length(text, i);
    if (n == 0) {
      const std::size_t length = platform::utf8_sequence_length(text, i);
      i += length == 0 ? 1 : length;
      end = i;
    } else {
      i += n;
    }
  }
  return text.substr(begin, end - begin);
}

// The number of white-space characters (not bytes) that start the line.
std::size_t indentation(std::string_view line) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size(); ++count) {
    const std::size_t n = white_length(line, i);
    if (n == 0) break;
    i += n;
  }
  return count;
}

// Runs of upper-case code points that map to lower case by one offset:
// `count` code points from `first`, `stride` apart, each plus `offset`.
// Sorted and without overlap. U+0130, whose lower case is two code points,
// is handled on its own.
struct CaseRun {
  char32_t first;
  std::uint16_t count;
  std::int32_t offset;
  std::uint8_t stride;
};

constexpr CaseRun lower_case_runs[] = {
    {0x0041, 26, 32, 1},    {0x00C0, 23, 32, 1},    {0x00D8, 7, 32, 1},     {0x0100, 24, 1, 2},
    {0x0132, 3, 1, 2},      {0x0139, 8, 1, 2},      {0x014A, 23, 1, 2},     {0x0178, 1, -121, 1},
    {0x0179, 3, 1, 2},      {0x0181, 1, 210, 1},    {0x0182, 2, 1, 2},      {0x0186, 1, 206, 1},
    {0x0187, 1, 1, 1},      {0x0189, 2, 205, 1},    {0x018B, 1, 1, 1},      {0x018E, 1, 79, 1},
    {0x018F, 1, 202, 1},    {0x0190, 1, 203, 1},    {0x0191, 1, 1, 1},      {0x0193, 1, 205, 1},
    {0x0194, 1, 207, 1},    {0x0196, 1, 211, 1},    {0x0197, 1, 209, 1},    {0x0198, 1, 1, 1},
    {0x019C, 1, 211, 1},    {0x019D, 1, 213, 1},    {0x019F, 1, 214, 1},    {0x01A0, 3, 1, 2},
    {0x01A6, 1, 218, 1},    {0x01A7, 1, 1, 1},      {0x01A9, 1, 218, 1},    {0x01AC, 1, 1, 1},
    {0x01AE, 1, 218, 1},    {0x01AF, 1, 1, 1},      {0x01B1, 2, 217, 1},    {0x01B3, 2, 1, 2},
    {0x01B7, 1, 219, 1},    {0x01B8, 1, 1, 1},      {0x01BC, 1, 1, 1},      {0x01C4, 1, 2, 1},
    {0x01C5, 1, 1, 1},      {0x01C7, 1, 2, 1},      {0x01C8, 1, 1, 1},      {0x01CA, 1, 2, 1},
    {0x01CB, 9, 1, 2},      {0x01DE, 9, 1, 2},      {0x01F1, 1, 2, 1},      {0x01F2, 2, 1, 2},
    {0x01F6, 1, -97, 1},    {0x01F7, 1, -56, 1},    {0x01F8, 20, 1, 2},     {0x0220, 1, -130, 1},
    {0x0222, 9, 1, 2},      {0x023A, 1, 10795, 1},  {0x023B, 1, 1, 1},      {0x023D, 1, -163, 1},
    {0x023E, 1, 10792, 1},  {0x0241, 1, 1, 1},      {0x0243, 1, -195, 1},   {0x0244, 1, 69, 1},
    {0x0245, 1, 71, 1},     {0x0246, 5, 1, 2},      {0x0370, 2, 1, 2},      {0x0376, 1, 1, 1},
    {0x037F, 1, 116, 1},    {0x0386, 1, 38, 1},     {0x0388, 3, 37, 1},     {0x038C, 1, 64, 1},
    {0x038E, 2, 63, 1},     {0x0391, 17, 32, 1},    {0x03A3, 9, 32, 1},     {0x03CF, 1, 8, 1},
    {0x03D8, 12, 1, 2},     {0x03F4, 1, -60, 1},    {0x03F7, 1, 1, 1},      {0x03F9, 1, -7, 1},
    {0x03FA, 1, 1, 1},      {0x03FD, 3, -130, 1},   {0x0400, 16, 80, 1},    {0x0410, 32, 32, 1},
    {0x0460, 17, 1, 2},     {0x048A, 27, 1, 2},     {0x04C0, 1, 15, 1},     {0x04C1, 7, 1, 2},
    {0x04D0, 48, 1, 2},     {0x0531, 38, 48, 1},    {0x10A0, 38, 7264, 1},  {0x10C7, 1, 7264, 1},
    {0x10CD, 1, 7264, 1},   {0x13A0, 80, 38864, 1}, {0x13F0, 6, 8, 1},      {0x1C90, 43, -3008, 1},
    {0x1CBD, 3, -3008, 1},  {0x1E00, 75, 1, 2},     {0x1E9E, 1, -7615, 1},  {0x1EA0, 48, 1, 2},
    {0x1F08, 8, -8, 1},     {0x1F18, 6, -8, 1},     {0x1F28, 8, -8, 1},     {0x1F38, 8, -8, 1},
    {0x1F48, 6, -8, 1},     {0x1F59, 4, -8, 2},     {0x1F68, 8, -8, 1},     {0x1F88, 8, -8, 1},
    {0x1F98, 8, -8, 1},     {0x1FA8, 8, -8, 1},     {0x1FB8, 2, -8, 1},     {0x1FBA, 2, -74, 1},
    {0x1FBC, 1, -9, 1},     {0x1FC8, 4, -86, 1},    {0x1FCC, 1, -9, 1},     {0x1FD8, 2, -8, 1},
    {0x1FDA, 2, -100, 1},   {0x1FE8, 2, -8, 1},     {0x1FEA, 2, -112, 1},   {0x1FEC, 1, -7, 1},
    {0x1FF8, 2, -128, 1},   {0x1FFA, 2, -126, 1},   {0x1FFC, 1, -9, 1},     {0x2126, 1, -7517, 1},
    {0x212A, 1, -8383, 1},  {0x212B, 1, -8262, 1},  {0x2132, 1, 28, 1},     {0x2160, 16, 16, 1},
    {0x2183, 1, 1, 1},      {0x24B6, 26, 26, 1},    {0x2C00, 48, 48, 1},    {0x2C60, 1, 1, 1},
    {0x2C62, 1, -10743, 1}, {0x2C63, 1, -3814, 1},  {0x2C64, 1, -10727, 1}, {0x2C67, 3, 1, 2},
    {0x2C6D, 1, -10780, 1}, {0x2C6E, 1, -10749, 1}, {0x2C6F, 1, -10783, 1}, {0x2C70, 1, -10782, 1},
    {0x2C72, 1, 1, 1},      {0x2C75, 1, 1, 1},      {0x2C7E, 2, -10815, 1}, {0x2C80, 50, 1, 2},
    {0x2CEB, 2, 1, 2},      {0x2CF2, 1, 1, 1},      {0xA640, 23, 1, 2},     {0xA680, 14, 1, 2},
    {0xA722, 7, 1, 2},      {0xA732, 31, 1, 2},     {0xA779, 2, 1, 2},      {0xA77D, 1, -35332, 1},
    {0xA77E, 5, 1, 2},      {0xA78B, 1, 1, 1},      {0xA78D, 1, -42280, 1}, {0xA790, 2, 1, 2},
    {0xA796, 10, 1, 2},     {0xA7AA, 1, -42308, 1}, {0xA7AB, 1, -42319, 1}, {0xA7AC, 1, -42315, 1},
    {0xA7AD, 1, -42305, 1}, {0xA7AE, 1, -42308, 1}, {0xA7B0, 1, -42258, 1}, {0xA7B1, 1, -42282, 1},
    {0xA7B2, 1, -42261, 1}, {0xA7B3, 1, 928, 1},    {0xA7B4, 8, 1, 2},      {0xA7C4, 1, -48, 1},
    {0xA7C5, 1, -42307, 1}, {0xA7C6, 1, -35384, 1}, {0xA7C7, 2, 1, 2},      {0xA7D0, 1, 1, 1},
    {0xA7D6, 2, 1, 2},      {0xA7F5, 1, 1, 1},      {0xFF21, 26, 32, 1},    {0x10400, 40, 40, 1},
    {0x104B0, 36, 40, 1},   {0x10570, 11, 39, 1},   {0x1057C, 15, 39, 1},   {0x1058C, 7, 39, 1},
    {0x10594, 2, 39, 1},    {0x10C80, 51, 64, 1},   {0x118A0, 32, 32, 1},   {0x16E40, 32, 32, 1},
    {0x1E900, 34, 34, 1},
};

char32_t to_lower(char32_t c) {
  const auto* run = std::upper_bound(std::begin(lower_case_runs), std::end(lower_case_runs), c,
                                     [](char32_t value, const CaseRun& r) { return value < r.first; });
  if (run == std::begin(lower_case_runs)) return c;
  --run;
  const char32_t distance = c - run->first;
  if (distance % run->stride != 0 || distance / run->stride >= run->count) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + run->offset);
}

// Lines end at LF, at CR LF and at a lone CR.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool is_comment(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank_or_tab(line[i])) ++i;
  return i < line.size() && (line[i] == '#' || line[i] == ';');
}

// The section name of a header line: after spaces and tabs a "[", then at
// least one character before the last "]" of the line.
std::optional<std::string_view> header_name(std::string_view line) {
  std::size_t open = 0;
  while (open < line.size() && is_blank_or_tab(line[open])) ++open;
  if (open >= line.size() || line[open] != '[') return std::nullopt;
  const std::size_t close = line.rfind(']');
  if (close == std::string_view::npos || close <= open + 1) return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

// A value being collected: its lines so far, blank lines included, so that
// blank lines count only when a continuation follows them.
struct OpenValue {
  std::string* target = nullptr;
  std::size_t key_indent = 0;
  std::size_t pending_blank_lines = 0;
};

class Expander {
 public:
  Expander(const std::map<std::string, std::string, std::less<>>* section,
           const std::map<std::string, std::string, std::less<>>& defaults)
      : section_(section), defaults_(defaults) {}

  bool expand(std::string_view text, int depth, std::string& out) {
    if (depth > max_interpolation_depth) return false;
    while (!text.empty()) {
      const std::size_t percent = text.find('%');
      if (percent == std::string_view::npos) return append(text, out);
      if (!append(text.substr(0, percent), out)) return false;
      text.remove_prefix(percent);
      if (text.size() >= 2 && text[1] == '%') {
        if (!append("%", out)) return false;
        text.remove_prefix(2);
        continue;
      }
      if (text.size() < 2 || text[1] != '(') return false;
      const std::size_t close = text.find(')', 2);
      if (close == std::string_view::npos || close == 2 || close + 1 >= text.size() ||
          text[close + 1] != 's') {
        return false;
      }
      const std::string name = fold_key(text.substr(2, close - 2));
      text.remove_prefix(close + 2);
      if (++work_ > max_expansion_work) return false;
      const std::string* replacement = find(name);
      if (replacement == nullptr) return false;
      if (replacement->find('%') == std::string::npos) {
        if (!append(*replacement, out)) return false;
      } else if (!expand(*replacement, depth + 1, out)) {
        return false;
      }
    }
    return true;
  }

 private:
  bool append(std::string_view text, std::string& out) {
    work_ += text.size();
    if (work_ > max_expansion_work) return false;
    out += text;
    return true;
  }

  const std::string* find(std::string_view key) const {
    if (section_ != nullptr) {
      if (auto it = section_->find(key); it != section_->end()) return &it->second;
    }
    if (auto it = defaults_.find(key); it != defaults_.end()) return &it->second;
    return nullptr;
  }

  const std::map<std::string, std::string, std::less<>>* section_;
  const std::map<std::string, std::string, std::less<>>& defaults_;
  std::size_t work_ = 0;
};

}  // namespace

std::string fold_key(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const std::size_t length = platform::utf8_sequence_length(key, i);
    if (length == 0) {
      folded += key[i++];
      continue;
    }
    const char32_t c = platform::decode_utf8_sequence(key, i, length);
    i += length;
    if (c == U'\u0130') {
      folded += "i\xCC\x87";  // i and a combining dot above
    } else {
      platform::append_utf8(folded, to_lower(c));
    }
  }
  return folded;
}

std::optional<Document> Document::parse(std::string_view bytes) {
  if (!platform::is_well_formed_utf8(bytes)) return std::nullopt;

  Document document;
  Keys* current = nullptr;  // nothing before the first header
  std::set<std::string, std::less<>> seen_sections;
  OpenValue open;

  for (std::string_view line : split_lines(bytes)) {
    if (trim(line).empty()) {
      if (open.target != nullptr) ++open.pending_blank_lines;
      continue;
    }
    if (is_comment(line)) continue;

    const std::size_t indent = indentation(line);
    if (open.target != nullptr && indent > open.key_indent) {
      for (; open.pending_blank_lines > 0; --open.pending_blank_lines) *open.target += '\n';
      *open.target += '\n';
      *open.target += trim(line);
      continue;
    }
    open = OpenValue{};

    if (auto name = header_name(line)) {
      if (*name == default_section) {
        current = &document.defaults_;
      } else {
        if (!seen_sections.emplace(*name).second) return std::nullopt;
        current = &document.sections_[std::string(*name)];
      }
      continue;
    }

    if (current == nullptr) return std::nullopt;
    const std::size_t separator = line.find_first_of("=:");
    if (separator == std::string_view::npos) return std::nullopt;
    std::string key = fold_key(trim(line.substr(0, separator)));
    if (key.empty()) return std::nullopt;
    auto [it, inserted] = current->emplace(std::move(key), std::string(trim(line.substr(separator + 1))));
    if (!inserted) return std::nullopt;
    open.target = &it->second;
    open.key_indent = indent;
  }
  return document;
}

const Document::Keys* Document::find_section(std::string_view section) const {
  if (section == default_section) return &defaults_;
  auto it = sections_.find(section);
  return it == sections_.end() ? nullptr : &it->second;
}

bool Document::has_section(std::string_view section) const { return find_section(section) != nullptr; }

std::optional<std::string> Document::raw_value(std::string_view section, std::string_view key) const {
  const Keys* keys = find_section(section);
  if (keys == nullptr) return std::nullopt;
  const std::string folded = fold_key(key);
  if (auto it = keys->find(folded); it != keys->end()) return it->second;
  if (auto it = defaults_.find(folded); it != defaults_.end()) return it->second;
  return std::nullopt;
}

Lookup Document::value(std::string_view section, std::string_view key) const {
  const Keys* keys = find_section(section);
  if (keys == nullptr) return {Lookup::Status::NoSection, {}};
  const auto raw = raw_value(section, key);
  if (!raw) return {Lookup::Status::NoKey, {}};
  Expander expander(keys, defaults_);
  std::string expanded;
  if (!expander.expand(*raw, 1, expanded)) return {Lookup::Status::Unreadable, {}};
  return {Lookup::Status::Found, std::move(expanded)};
}

std::vector<std::string> Document::section_names() const {
  std::vector<std::string> names;
  for (const auto& [name, keys] : sections_) names.push_back(name);
  return names;
}

std::vector<std::string> Document::keys(std::string_view section) const {
  std::vector<std::string> names;
  if (const Keys* keys = find_section(section)) {
    for (const auto& [key, value] : *keys) names.push_back(key);
  }
  return names;
}

}  // namespace updater::ini
