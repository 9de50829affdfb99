#include "config/json_document.hpp"

#include <cstddef>
#include <functional>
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
// which it builds only once an object has grown past a few members. With a
// filter it holds only the members that the filter keeps: a skipped member's
// value is read and checked, and dropped as it goes by.
class OrderedBuilder {
 public:
  explicit OrderedBuilder(const JsonMemberFilter* keep) : keep_(keep) {}

  bool null() { return skipped() || put(ordered_json(nullptr)); }
  bool boolean(bool value) { return skipped() || put(ordered_json(value)); }
  bool number_integer(ordered_json::number_integer_t value) { return skipped() || put(ordered_json(value)); }
  bool number_unsigned(ordered_json::number_unsigned_t value) {
    return skipped() || put(ordered_json(value));
  }
  bool number_float(ordered_json::number_float_t value, const ordered_json::string_t&) {
    return skipped() || put(ordered_json(value));
  }
  bool string(ordered_json::string_t& value) { return skipped() || put(ordered_json(std::move(value))); }
  bool binary(ordered_json::binary_t& value) {
    return skipped() || put(ordered_json::binary(std::move(value)));
  }

  bool start_object(std::size_t) { return open(ordered_json::object()); }
  bool key(ordered_json::string_t& name) {
    if (skip_depth_ > 0) return true;
    Frame& frame = stack_.back();
    if (frame.keep == JsonKeep::members) {
      member_keep_ = ask(name);
      if (member_keep_ == JsonKeep::nothing) {
        skip_next_ = true;
        return true;
      }
    }
    frame.key = std::move(name);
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
    // `members` only for an object whose members the filter decides about;
    // the frames below such a frame are all of that kind, and their keys
    // name the path down to it.
    JsonKeep keep;
  };

  // A scalar that belongs to a skipped member, or lies inside one.
  bool skipped() {
    if (skip_depth_ > 0) return true;
    if (!skip_next_) return false;
    skip_next_ = false;
    return true;
  }

  JsonKeep ask(std::string_view name) {
    path_.clear();
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) path_.push_back(stack_[i].key);
    path_.push_back(name);
    return (*keep_)(path_);
  }

  // A document that the updater reads is a few levels deep. A text of
  // nothing but opening brackets would otherwise cost memory many times its
  // own size. Skipped containers count: the bound holds for the whole text.
  bool open(ordered_json container) {
    if (stack_.size() + skip_depth_ >= MAX_JSON_NESTING) {
      error_ = "the document nests deeper than " + std::to_string(MAX_JSON_NESTING) + " levels";
      return false;
    }
    if (skip_depth_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    JsonKeep keep = JsonKeep::whole;
    if (stack_.empty()) {
      if (keep_ != nullptr) keep = JsonKeep::members;
    } else if (stack_.back().keep == JsonKeep::members) {
      keep = member_keep_;
    }
    // Only objects are filtered; an array is kept with all it holds.
    if (container.is_array()) keep = JsonKeep::whole;
    stack_.push_back(Frame{std::move(container), {}, std::nullopt, keep});
    return true;
  }

  bool end_container() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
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

  const JsonMemberFilter* keep_;
  std::vector<Frame> stack_;
  ordered_json root_;
  std::string error_;
  // The filter's answer for the member whose value comes next.
  JsonKeep member_keep_ = JsonKeep::whole;
  // The next value belongs to a skipped member.
  bool skip_next_ = false;
  // How many containers of a skipped value are open.
  std::size_t skip_depth_ = 0;
  std::vector<std::string_view> path_;
};

ordered_json parse(std::string_view text, const JsonMemberFilter* keep) {
  OrderedBuilder builder(keep);
  if (!ordered_json::sax_parse(text.begin(), text.end(), &builder)) {
    throw std::invalid_argument(builder.error());
  }
  return builder.take_result();
}

}  // namespace

ordered_json parse_json_keeping_order(std::string_view text) { return parse(text, nullptr); }

ordered_json parse_json_keeping_order(std::string_view text, const JsonMemberFilter& keep) {
  return parse(text, &keep);
}

}  // namespace updater
