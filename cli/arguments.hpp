// The program's arguments as UTF-8 text, the form in which every path of
// the updater travels.
#pragma once

#include <string>
#include <vector>

namespace updater::cli {

// The arguments after the program's name. On Windows they are taken from
// the wide command line, since `argv` holds them in the ANSI code page.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace updater::cli
