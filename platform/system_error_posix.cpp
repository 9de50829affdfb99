#include <system_error>

#include "platform/system_error.hpp"

namespace updater::platform {

std::string system_error_text(SystemErrorCode code) {
  // The standard library's words for errno are the C library's, taken in a
  // way that is safe on every thread.
  std::string text = std::generic_category().message(code);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "system error " + std::to_string(code) : text;
}

}  // namespace updater::platform
