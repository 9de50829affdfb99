// Text for the console front-end's standard output and error.
#pragma once

#include <ostream>
#include <string_view>

namespace updater::cli {

// Writes `text`, UTF-8, to `stream` and flushes it, so that a reader sees it
// at once. Where `stream` is std::cout or std::cerr and that stream is a
// Windows console, the text goes to the console as UTF-16 (WriteConsoleW),
// which shows every character whatever the console's code page; anywhere
// else, redirected to a file or a pipe, the UTF-8 bytes go as they are.
void write_text(std::ostream& stream, std::string_view text);

}  // namespace updater::cli
