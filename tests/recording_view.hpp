// A window without a toolkit, for tests of the window's rules: a view that
// records every operation as one line of text and keeps what a real window
// would show, and an event loop that the test turns by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ui/window_rules.hpp"

namespace updater::test {

inline std::string control_name(Control control) {
  switch (control) {
    case Control::Update:
      return "update";
    case Control::Play:
      return "play";
    case Control::Selector:
      return "selector";
  }
  return "?";
}

// Called on the test's thread only, as a view is called on the UI thread.
class RecordingView final : public WindowView {
 public:
  // "title: {t}", "selector: {a}, {b} showing {s}", "status: {t}",
  // "range: {min}..{max}", "value: {v}", "fill: {f}", "enable {control}",
  // "disable {control}", "error box: {title} | {text}", "close".
  std::vector<std::string> events;

  std::string title;
  std::vector<std::string> entries;
  std::string shown;
  std::string status;
  int minimum = 0;
  int maximum = 0;
  int value = 0;
  std::optional<int> fill;  // drawn between two values, until a value or range is set
  std::map<Control, bool> enabled;
  // The control with the focus, which a real toolkit takes from a control
  // as it is disabled; and every control that the focus was given, in order.
  std::optional<Control> focus;
  std::vector<Control> focus_given;
  bool closed = false;
  // When set, setting the status text fails.
  bool status_fails = false;

  bool is_enabled(Control control) const {
    const auto found = enabled.find(control);
    return found != enabled.end() && found->second;
  }

  std::vector<std::string> error_boxes() const {
    std::vector<std::string> out;
    for (const std::string& event : events) {
      if (event.starts_with("error box: ")) out.push_back(event.substr(11));
    }
    return out;
  }

  void set_title(const std::string& text) override {
    title = text;
    events.push_back("title: " + text);
  }
  void set_selector(const std::vector<std::string>& names, const std::string& name) override {
    entries = names;
    shown = name;
    std::string line = "selector: ";
    for (std::size_t i = 0; i < names.size(); ++i) line += (i ? ", " : "") + names[i];
    events.push_back(line + " showing " + name);
  }
  void set_status_text(const std::string& text) override {
    if (status_fails) throw std::runtime_error("the status line is gone");
    status = text;
    events.push_back("status: " + text);
  }
  void set_progress_range(int low, int high) override {
    fill.reset();
    minimum = low;
    maximum = high;
    events.push_back("range: " + std::to_string(low) + ".." + std::to_string(high));
  }
  void set_progress_value(int shown_value) override {
    fill.reset();
    value = shown_value;
    events.push_back("value: " + std::to_string(shown_value));
  }
  void set_progress_fill(int drawn) override {
    fill = drawn;
    events.push_back("fill: " + std::to_string(drawn));
  }
  void set_enabled(Control control, bool on) override {
    enabled[control] = on;
    if (!on && focus == control) focus.reset();
    events.push_back((on ? "enable " : "disable ") + control_name(control));
  }
  std::optional<Control> focused() const override { return focus; }
  void set_focus(Control control) override {
    if (!is_enabled(control)) throw std::logic_error("focus given to a disabled control");
    focus = control;
    focus_given.push_back(control);
  }
  void show_error_box(const std::string& box_title, const std::string& text) override {
    events.push_back("error box: " + box_title + " | " + text);
  }
  void close() override {
    closed = true;
    events.push_back("close");
  }
};

// The test's thread is the UI thread: posted tasks wait until the test runs
// them, and a worker's read waits until the test turns the loop.
class ManualUiThread final : public UiThread {
 public:
  ManualUiThread() : ui_thread_(std::this_thread::get_id()) {}

  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    changed_.notify_all();
  }

  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    delayed_.emplace_back(delay, std::move(task));
  }

  void run_and_wait(const std::function<void()>& read) override {
    if (std::this_thread::get_id() == ui_thread_) {
      read();
      return;
    }
    bool done = false;
    post([&] {
      read();
      std::lock_guard lock(mutex_);
      done = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done; });
  }

  // Runs the tasks posted so far, and those that they post, in order; the
  // number run.
  std::size_t run_pending() {
    std::size_t ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return ran;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
      ++ran;
    }
  }

  // Turns the loop until `done` holds; false after a minute, which only a
  // broken build takes.
  bool run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      if (run_pending() == 0) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
      }
    }
    run_pending();
    return true;
  }

  // The delays of the delayed tasks not yet run, in posting order.
  std::vector<std::chrono::milliseconds> delays() const {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& entry : delayed_) out.push_back(entry.first);
    return out;
  }

  // Lets every delay pass: runs the delayed tasks.
  void run_delayed() {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> due;
    {
      std::lock_guard lock(mutex_);
      due.swap(delayed_);
    }
    for (auto& entry : due) entry.second();
  }

 private:
  const std::thread::id ui_thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> delayed_;
};

}  // namespace updater::test
