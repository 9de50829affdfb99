#include "cli/console_port.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "cli/console_text.hpp"

namespace updater::cli {

ConsolePort::ConsolePort(std::string client, std::ostream& out, std::ostream& err)
    : client_(std::move(client)), out_(out), err_(err) {}

// Each line leaves in one write and is flushed at once, so that a reader of
// a pipe sees every line as soon as it is posted. The line is put together
// in a buffer that is kept from one line to the next.
void ConsolePort::write_line(std::ostream& stream, std::string_view text) {
  line_.assign(text);
  line_.push_back('\n');
  flush_line(stream);
}

void ConsolePort::flush_line(std::ostream& stream) { write_text(stream, line_); }

void ConsolePort::post_status(std::string text) { write_line(out_, text); }

void ConsolePort::post_progress_maximum(std::int64_t maximum) { maximum_ = maximum; }

void ConsolePort::post_progress_value(std::int64_t value) {
  char digits[24];
  line_.assign("progress ");
  line_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  line_.push_back('/');
  line_.append(digits, std::to_chars(digits, digits + sizeof digits, maximum_).ptr);
  line_.push_back('\n');
  flush_line(err_);
}

void ConsolePort::post_error_dialog(std::string title, std::string text) {
  write_line(err_, title + ": " + text);
}

}  // namespace updater::cli
