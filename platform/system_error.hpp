// The system's own words for one of its error codes, as UTF-8 text. POSIX
// in system_error_posix.cpp, Windows in system_error_win.cpp.
#pragma once

#include <string>

namespace updater::platform {

#ifdef _WIN32
using SystemErrorCode = unsigned long;  // as GetLastError gives it
#else
using SystemErrorCode = int;  // an errno value
#endif

// The text without its line end and closing full stop, so that a caller
// can go on after it; "system error {code}" where the system has none.
std::string system_error_text(SystemErrorCode code);

}  // namespace updater::platform
