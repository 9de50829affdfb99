// The window of the console front-end: statuses on standard output, one a
// line, in the order of posting; progress and the security dialog's message
// on standard error. Everything is carried out at once on the run's thread,
// which is the only thread there is.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "engine/window_port.hpp"

namespace updater::cli {

class ConsolePort final : public WindowPort {
 public:
  ConsolePort(std::string client, std::ostream& out, std::ostream& err);

  std::string selected_client() override { return client_; }
  std::int64_t progress_maximum() override { return maximum_; }

  void post_control_change(ControlChange) override {}
  void post_error_dialog(std::string title, std::string text) override;
  void post_close_after(std::chrono::milliseconds) override {}

 protected:
  void post_status(std::string text) override;
  void post_progress_maximum(std::int64_t maximum) override;
  void post_progress_value(std::int64_t value) override;

 private:
  void write_line(std::ostream& stream, std::string_view text);
  // Writes line_, which ends in a line feed.
  void flush_line(std::ostream& stream);

  std::string client_;
  std::ostream& out_;
  std::ostream& err_;
  // A bar that no run has touched yet holds 100, as the window's does.
  std::int64_t maximum_ = 100;
  std::string line_;
};

}  // namespace updater::cli
