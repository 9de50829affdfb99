// The operations that a front-end offers to the update engine. The engine
// runs on a worker thread and reaches the window only through these; a
// front-end carries each one out on its UI thread, in the order of posting.
// The engine therefore knows nothing of the toolkit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace updater {

enum class ControlChange {
  EnablePlay,      // "Play" enabled
  EnableUpdate,    // "Check for Updates" enabled
  EnableSelector,  // the selector enabled, read-only: picked from, not typed in
};

class WindowPort {
 public:
  virtual ~WindowPort() = default;

  // Posts a status text when it is given and not empty, a progress maximum
  // when given and not zero, and a progress value whenever given, zero
  // included, in that order.
  void update_ui(std::optional<std::string> text = std::nullopt,
                 std::optional<std::int64_t> prog_val = std::nullopt,
                 std::optional<std::int64_t> prog_max = std::nullopt);

  // The client-version name shown in the selector, answered by the UI thread.
  virtual std::string selected_client() = 0;
  // The progress bar's current maximum, answered by the UI thread.
  virtual std::int64_t progress_maximum() = 0;

  virtual void post_control_change(ControlChange change) = 0;
  // The text is fixed when the task is posted.
  virtual void post_error_dialog(std::string title, std::string text) = 0;
  virtual void post_close_after(std::chrono::milliseconds delay) = 0;

 protected:
  virtual void post_status(std::string text) = 0;
  virtual void post_progress_maximum(std::int64_t maximum) = 0;
  virtual void post_progress_value(std::int64_t value) = 0;
};

}  // namespace updater
