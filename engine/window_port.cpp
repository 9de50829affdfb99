#include "engine/window_port.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace updater {

void WindowPort::update_ui(std::optional<std::string> text, std::optional<std::int64_t> prog_val,
                           std::optional<std::int64_t> prog_max) {
  if (text && !text->empty()) post_status(std::move(*text));
  if (prog_max && *prog_max != 0) post_progress_maximum(*prog_max);
  if (prog_val) post_progress_value(*prog_val);
}

std::int64_t step_part(std::uint64_t done, std::uint64_t total) noexcept {
  if (total == 0) return 0;
  if (done >= total) return step_parts;
  // done < total, so the quotient stays below step_parts. A total too large
  // to multiply is divided first instead, which loses nothing that shows.
  constexpr auto parts = static_cast<std::uint64_t>(step_parts);
  if (total <= std::numeric_limits<std::uint64_t>::max() / parts)
    return static_cast<std::int64_t>(done * parts / total);
  return std::min(static_cast<std::int64_t>(done / (total / parts)), step_parts - 1);
}

void StepProgressPacer::begin_step(Clock::time_point now) noexcept {
  posted_ = 0;
  since_ = now;
}

std::optional<std::int64_t> StepProgressPacer::pass(std::int64_t part, Clock::time_point now) noexcept {
  part = std::clamp<std::int64_t>(part, 0, step_parts);
  if (part <= posted_ || now - since_ < step_progress_interval) return std::nullopt;
  posted_ = part;
  since_ = now;
  return part;
}

}  // namespace updater
