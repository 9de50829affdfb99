#include "engine/window_port.hpp"

#include <utility>

namespace updater {

void WindowPort::update_ui(std::optional<std::string> text, std::optional<std::int64_t> prog_val,
                           std::optional<std::int64_t> prog_max) {
  if (text && !text->empty()) post_status(std::move(*text));
  if (prog_max && *prog_max != 0) post_progress_maximum(*prog_max);
  if (prog_val) post_progress_value(*prog_val);
}

}  // namespace updater
