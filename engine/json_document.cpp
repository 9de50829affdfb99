#include "engine/json_document.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace updater {

namespace {

using ordered_json = nlohmann::ordered_json;
using Members = ordered_json::object_t::Container;

// The reader's own object type looks a name up by a linear search at every
// insertion, which makes a large manifest quadratic. This builder appends
// members itself and finds an earlier occurrence of a name through an index,
// which it builds only once an object has grown past a few members.
class OrderedBuilder {
 public:
  bool null() { return put(ordered_json(nullptr)); }
  bool boolean(bool value) { return put(ordered_json(value)); }
  bool number_integer(ordered_json::number_integer_t value) { return put(ordered_json(value)); }
  bool number_unsigned(ordered_json::number_unsigned_t value) { return put(ordered_json(value)); }
  bool number_float(ordered_json::number_float_t value, const ordered_json::string_t&) {
    return put(ordered_json(value));
  }
  bool string(ordered_json::string_t& value) { return put(ordered_json(std::move(value))); }
  bool binary(ordered_json::binary_t& value) { return put(ordered_json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(ordered_json::object()); }
  bool key(ordered_json::string_t& name) {
    stack_.back().key = std::move(name);
    return true;
  }
  bool end_object() { return end_container(); }
  bool start_array(std::size_t) { return open(ordered_json::array()); }
  bool end_array() { return end_container(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  ordered_json take_result() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  static constexpr std::size_t index_threshold = 16;

  struct Frame {
    ordered_json value;
    ordered_json::string_t key;
    std::optional<std::unordered_map<std::string, std::size_t>> index;
  };

  // A published document is a few levels deep. A text of nothing but
  // opening brackets would otherwise cost memory many times its own size.
  bool open(ordered_json container) {
    if (stack_.size() >= MAX_JSON_NESTING) {
      error_ = "the document nests deeper than " + std::to_string(MAX_JSON_NESTING) + " levels";
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}, std::nullopt});
    return true;
  }

  bool end_container() {
    ordered_json value = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(value));
  }

  bool put(ordered_json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& frame = stack_.back();
    if (frame.value.is_array()) {
      frame.value.get_ref<ordered_json::array_t&>().push_back(std::move(value));
      return true;
    }
    Members& members = frame.value.get_ref<ordered_json::object_t&>();
    if (const auto earlier = find(frame, members)) {
      members[*earlier].second = std::move(value);
      return true;
    }
    if (frame.index) frame.index->emplace(frame.key, members.size());
    members.emplace_back(std::move(frame.key), std::move(value));
    if (!frame.index && members.size() >= index_threshold) {
      frame.index.emplace();
      frame.index->reserve(2 * index_threshold);
      for (std::size_t i = 0; i < members.size(); ++i) frame.index->emplace(members[i].first, i);
    }
    return true;
  }

  static std::optional<std::size_t> find(const Frame& frame, const Members& members) {
    if (frame.index) {
      const auto it = frame.index->find(frame.key);
      if (it == frame.index->end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == frame.key) return i;
    }
    return std::nullopt;
  }

  std::vector<Frame> stack_;
  ordered_json root_;
  std::string error_;
};

}  // namespace

ordered_json parse_json_keeping_order(std::string_view text) {
  OrderedBuilder builder;
  if (!ordered_json::sax_parse(text.begin(), text.end(), &builder)) {
    throw std::invalid_argument(builder.error());
  }
  return builder.take_result();
}

}  // namespace updater
