#include "cli/console_port.hpp"

#include <utility>

namespace updater::cli {

ConsolePort::ConsolePort(std::string client, std::ostream& out, std::ostream& err)
    : client_(std::move(client)), out_(out), err_(err) {}

void ConsolePort::post_status(std::string text) { out_ << text << std::endl; }

void ConsolePort::post_progress_maximum(std::int64_t maximum) { maximum_ = maximum; }

void ConsolePort::post_progress_value(std::int64_t value) {
  err_ << "progress " << value << "/" << maximum_ << std::endl;
}

void ConsolePort::post_error_dialog(std::string title, std::string text) {
  err_ << title << ": " << text << std::endl;
}

}  // namespace updater::cli
