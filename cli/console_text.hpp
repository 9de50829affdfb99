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

// Settles the standard streams before the first line. On Windows the C
// runtime writes an unbuffered stream (standard error, and standard output
// on a character device such as NUL) one byte per write, asking the system
// at each byte whether the handle is a console; every line is flushed whole
// by write_text, so with a buffer it leaves in one write. Elsewhere nothing
// changes.
void prepare_standard_streams();

}  // namespace updater::cli
