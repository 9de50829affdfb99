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

// How far the file of the current step has come, for a bar that draws
// between two steps: in parts of `step_parts`, 0 at the step's value and
// `step_parts` at the next. Postings are paced to at most one per
// `step_progress_interval`, which keeps them off the download's path.
inline constexpr std::int64_t step_parts = 1000;
inline constexpr std::chrono::milliseconds step_progress_interval{100};

// The part of a step that `done` of `total` bytes make, from 0 to
// `step_parts`, rounded down (for a total beyond 2^54 bytes, to within a
// part); `step_parts` only once `done` reaches `total`; 0 when nothing is
// known of the total.
std::int64_t step_part(std::uint64_t done, std::uint64_t total) noexcept;

// Decides which parts of the steps are posted: a part is posted only when
// it lies beyond the last one posted in its step, so the bar never moves
// back within a step (a compressed copy that gives way leaves it where it
// got to until the plain file passes it), and only once
// `step_progress_interval` has passed since the step began and since the
// last posting. A file that takes less than that posts nothing.
class StepProgressPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // A step begins at `now`.
  void begin_step(Clock::time_point now) noexcept;
  // The part to post at `now`, or nothing.
  std::optional<std::int64_t> pass(std::int64_t part, Clock::time_point now) noexcept;

 private:
  std::int64_t posted_ = 0;  // in this step
  Clock::time_point since_{};
};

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

  // How far the current step has come, in parts of `step_parts`: the bar
  // may draw that far on from the value last posted, towards the next. It
  // changes no value or maximum, and a later value or maximum draws as
  // posted again. A front-end without such a bar ignores it.
  virtual void post_step_progress(std::int64_t /*parts*/) {}

 protected:
  virtual void post_status(std::string text) = 0;
  virtual void post_progress_maximum(std::int64_t maximum) = 0;
  virtual void post_progress_value(std::int64_t value) = 0;
};

}  // namespace updater
