#include "cli/console_port.hpp"

#include <string>
#include <utility>

namespace updater::cli {

ConsolePort::ConsolePort(std::string client, std::ostream& out, std::ostream& err)
    : client_(std::move(client)), out_(out), err_(err) {}

// Each line leaves in one write and is flushed at once, so that a reader of
// a pipe sees every line as soon as it is posted.
void ConsolePort::write_line(std::ostream& stream, std::string line) {
  line.push_back('\n');
  stream.write(line.data(), static_cast<std::streamsize>(line.size()));
  stream.flush();
}

void ConsolePort::post_status(std::string text) { write_line(out_, std::move(text)); }

void ConsolePort::post_progress_maximum(std::int64_t maximum) { maximum_ = maximum; }

void ConsolePort::post_progress_value(std::int64_t value) {
  write_line(err_, "progress " + std::to_string(value) + "/" + std::to_string(maximum_));
}

void ConsolePort::post_error_dialog(std::string title, std::string text) {
  write_line(err_, title + ": " + text);
}

}  // namespace updater::cli
