#include "cli/console_text.hpp"

namespace updater::cli {

void write_text(std::ostream& stream, std::string_view text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream.flush();
}

void prepare_standard_streams() {}

}  // namespace updater::cli
