#include "config/json_document.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace updater {

namespace {

using ordered_json = nlohmann::ordered_json;
using Members = ordered_json::object_t::Container;
using PendingMember = std::pair<ordered_json::string_t, ordered_json>;

// Finds the earlier member of the same name among the members of one object
// read so far: an open-addressing table of their positions, each slot one
// word, the names themselves staying where the members are.
class NameIndex {
 public:
  bool built() const { return !slots_.empty(); }

  // Indexes every member in `members` [start, start + count).
  void build(const std::deque<PendingMember>& members, std::size_t start, std::size_t count) {
    std::size_t size = 64;
    while (size * 3 < count * 4 + 4) size *= 2;
    rebuild(members, start, count, size);
  }

  std::optional<std::size_t> find(const std::deque<PendingMember>& members, std::size_t start,
                                  std::string_view name) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(name) & mask;; at = (at + 1) & mask) {
      const std::size_t slot = slots_[at];
      if (slot == 0) return std::nullopt;
      if (members[start + slot - 1].first == name) return slot - 1;
    }
  }

  // Adds the newest of the object's `count` members, whose name is not in
  // the table yet. The table is kept at most three quarters full.
  void add(const std::deque<PendingMember>& members, std::size_t start, std::size_t count) {
    if (count * 4 > slots_.size() * 3) rebuild(members, start, count - 1, slots_.size() * 2);
    insert(members[start + count - 1].first, count - 1);
  }

 private:
  static std::size_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

  void rebuild(const std::deque<PendingMember>& members, std::size_t start, std::size_t count,
               std::size_t size) {
    slots_.assign(size, 0);
    for (std::size_t i = 0; i < count; ++i) insert(members[start + i].first, i);
  }

  void insert(std::string_view name, std::size_t position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash(name) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = position + 1;
  }

  // A member's position + 1; 0 marks a free slot.
  std::vector<std::size_t> slots_;
};

// The reader's own object type looks a name up by a linear search at every
// insertion, which makes a large manifest quadratic, and its members cannot
// be moved when their vector grows: each growth would copy every member
// with all it holds. This builder collects the members of the objects being
// read in one deque, which grows without moving anything, finds an earlier
// occurrence of a name through an index once an object has grown past a few
// members, and moves each completed object's members into a vector of
// exactly their number. Names and text values are copied out of the
// reader's buffer, which then keeps its room for the next token, and each
// copy takes no more room than it needs. With a filter it holds only the
// members that the filter keeps: a skipped member's value is read and
// checked, and dropped as it goes by.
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
  bool string(ordered_json::string_t& value) {
    return skipped() || put(ordered_json(static_cast<const ordered_json::string_t&>(value)));
  }
  bool binary(ordered_json::binary_t& value) {
    return skipped() || put(ordered_json::binary(std::move(value)));
  }

  bool start_object(std::size_t) { return open(true); }
  bool key(ordered_json::string_t& name) {
    if (skip_depth_ > 0) return true;
    Frame& frame = stack_.back();
    if (frame.keep == JsonKeep::Members) {
      member_keep_ = ask(name);
      if (member_keep_ == JsonKeep::Nothing) {
        skip_next_ = true;
        return true;
      }
    }
    frame.key = ordered_json::string_t(name);
    return true;
  }
  bool end_object() { return end_container(); }
  bool start_array(std::size_t) { return open(false); }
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
    // An array's elements; an object's members wait in pending_.
    ordered_json array;
    bool is_object = false;
    // Where this object's members begin in pending_.
    std::size_t start = 0;
    ordered_json::string_t key;
    NameIndex index;
    // `Members` only for an object whose members the filter decides about;
    // the frames below such a frame are all of that kind, and their keys
    // name the path down to it.
    JsonKeep keep = JsonKeep::Whole;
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
  bool open(bool is_object) {
    if (stack_.size() + skip_depth_ >= max_json_nesting) {
      error_ = "the document nests deeper than " + std::to_string(max_json_nesting) + " levels";
      return false;
    }
    if (skip_depth_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    JsonKeep keep = JsonKeep::Whole;
    if (stack_.empty()) {
      if (keep_ != nullptr) keep = JsonKeep::Members;
    } else if (stack_.back().keep == JsonKeep::Members) {
      keep = member_keep_;
    }
    // Only objects are filtered; an array is kept with all it holds.
    Frame& frame = stack_.emplace_back();
    frame.is_object = is_object;
    if (is_object) {
      frame.start = pending_.size();
      frame.keep = keep;
    } else {
      frame.array = ordered_json::array();
    }
    return true;
  }

  bool end_container() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    ordered_json value;
    if (stack_.back().is_object) {
      // The object is complete: its names are looked up no more.
      stack_.back().index = NameIndex();
      value = take_members(stack_.back().start);
    } else {
      value = std::move(stack_.back().array);
    }
    stack_.pop_back();
    return put(std::move(value));
  }

  // The object whose members are pending_ [start, end), which leave pending_.
  ordered_json take_members(std::size_t start) {
    ordered_json object = ordered_json::object();
    Members& members = object.get_ref<ordered_json::object_t&>();
    members.reserve(pending_.size() - start);
    if (start == 0) {
      // The outermost object, a manifest's list of files: the deque's pieces
      // are given back as they empty, so that its members are not held twice.
      while (!pending_.empty()) {
        members.emplace_back(std::move(pending_.front().first), std::move(pending_.front().second));
        pending_.pop_front();
      }
      return object;
    }
    for (std::size_t i = start; i < pending_.size(); ++i) {
      members.emplace_back(std::move(pending_[i].first), std::move(pending_[i].second));
    }
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(start), pending_.end());
    return object;
  }

  bool put(ordered_json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& frame = stack_.back();
    if (!frame.is_object) {
      frame.array.get_ref<ordered_json::array_t&>().push_back(std::move(value));
      return true;
    }
    const std::size_t count = pending_.size() - frame.start;
    if (const auto earlier = find(frame, count)) {
      pending_[frame.start + *earlier].second = std::move(value);
      return true;
    }
    pending_.emplace_back(std::move(frame.key), std::move(value));
    if (frame.index.built()) {
      frame.index.add(pending_, frame.start, count + 1);
    } else if (count + 1 >= index_threshold) {
      frame.index.build(pending_, frame.start, count + 1);
    }
    return true;
  }

  // The position of the member named frame.key among the `count` members of
  // the frame's object read so far.
  std::optional<std::size_t> find(const Frame& frame, std::size_t count) const {
    if (frame.index.built()) return frame.index.find(pending_, frame.start, frame.key);
    for (std::size_t i = 0; i < count; ++i) {
      if (pending_[frame.start + i].first == frame.key) return i;
    }
    return std::nullopt;
  }

  const JsonMemberFilter* keep_;
  std::vector<Frame> stack_;
  // The members of every object being read, outer objects' first.
  std::deque<PendingMember> pending_;
  ordered_json root_;
  std::string error_;
  // The filter's answer for the member whose value comes next.
  JsonKeep member_keep_ = JsonKeep::Whole;
  // The next value belongs to a skipped member.
  bool skip_next_ = false;
  // How many containers of a skipped value are open.
  std::size_t skip_depth_ = 0;
  std::vector<std::string_view> path_;
};

// The reader takes a zero byte outside a string for the end of the text, so
// that a complete value followed by one would pass with whatever comes after
// it unread. Inside a string it is refused already; a text that parsed whole
// holds one only where the reader stopped.
[[noreturn]] void refuse_zero_byte(std::string_view text, std::size_t at) {
  const std::string_view before = text.substr(0, at);
  const std::size_t line_start = before.rfind('\n');
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  throw std::invalid_argument("[json.exception.parse_error.101] parse error at line " + std::to_string(line) +
                              ", column " + std::to_string(column) +
                              ": syntax error while parsing value - a zero byte, which JSON allows nowhere");
}

ordered_json parse(std::string_view text, const JsonMemberFilter* keep) {
  OrderedBuilder builder(keep);
  if (!ordered_json::sax_parse(text.begin(), text.end(), &builder)) {
    throw std::invalid_argument(builder.error());
  }
  if (const std::size_t zero = text.find('\0'); zero != std::string_view::npos) refuse_zero_byte(text, zero);
  return builder.take_result();
}

}  // namespace

ordered_json parse_json_keeping_order(std::string_view text) { return parse(text, nullptr); }

ordered_json parse_json_keeping_order(std::string_view text, const JsonMemberFilter& keep) {
  return parse(text, &keep);
}

}  // namespace updater
