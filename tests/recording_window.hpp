// A window for tests of the update run: it records every posting as one
// line of text, in the order of posting, and answers the two reads as the
// real window would.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/window_port.hpp"

namespace updater::test {

class RecordingWindow final : public WindowPort {
 public:
  explicit RecordingWindow(std::string client, std::int64_t maximum = 100)
      : client_(std::move(client)), maximum_(maximum) {}

  // "status: {text}", "maximum: {n}", "value: {n}", "control: {change}",
  // "dialog: {title} | {text}", "close after: {ms} ms".
  std::vector<std::string> events;
  // The progress within a step, kept apart from `events`: each as the parts
  // posted and the number of events posted before it.
  struct StepProgress {
    std::size_t after_events;
    std::int64_t parts;
  };
  std::vector<StepProgress> step_progress;

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const std::string& event : events) {
      if (event.starts_with("status: ")) out.push_back(event.substr(8));
    }
    return out;
  }

  std::string selected_client() override { return client_; }
  std::int64_t progress_maximum() override { return maximum_; }

  void post_control_change(ControlChange change) override {
    switch (change) {
      case ControlChange::EnablePlay:
        events.push_back("control: EnablePlay");
        break;
      case ControlChange::EnableUpdate:
        events.push_back("control: EnableUpdate");
        break;
      case ControlChange::EnableSelector:
        events.push_back("control: EnableSelector");
        break;
    }
  }
  void post_error_dialog(std::string title, std::string text) override {
    events.push_back("dialog: " + title + " | " + text);
  }
  void post_close_after(std::chrono::milliseconds delay) override {
    events.push_back("close after: " + std::to_string(delay.count()) + " ms");
  }
  void post_step_progress(std::int64_t parts) override { step_progress.push_back({events.size(), parts}); }

 protected:
  void post_status(std::string text) override { events.push_back("status: " + text); }
  void post_progress_maximum(std::int64_t maximum) override {
    maximum_ = maximum;
    events.push_back("maximum: " + std::to_string(maximum));
  }
  void post_progress_value(std::int64_t value) override {
    events.push_back("value: " + std::to_string(value));
  }

 private:
  std::string client_;
  std::int64_t maximum_;
};

}  // namespace updater::test
