#include "config/ini.hpp"

#include <set>
#include <utility>
#include <vector>

#include "platform/utf8.hpp"

namespace updater::ini {

namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && is_white(text[begin])) ++begin;
  std::size_t end = text.size();
  while (end > begin && is_white(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::size_t indentation(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && is_white(line[n])) ++n;
  return n;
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
  std::string folded(key);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
  if (keys == nullptr) return {Lookup::Status::no_section, {}};
  const auto raw = raw_value(section, key);
  if (!raw) return {Lookup::Status::no_key, {}};
  Expander expander(keys, defaults_);
  std::string expanded;
  if (!expander.expand(*raw, 1, expanded)) return {Lookup::Status::unreadable, {}};
  return {Lookup::Status::found, std::move(expanded)};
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
