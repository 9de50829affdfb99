// UTF-8 text of the program and UTF-16 text of the Windows API, for the
// window's texts.
#pragma once

#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace updater::win32 {

// Ill-formed UTF-8 becomes U+FFFD.
inline std::wstring widen(std::string_view text) { return platform::utf16_from_utf8_replacing(text); }

inline std::string narrow(std::wstring_view text) { return platform::utf8_from_utf16(text); }

}  // namespace updater::win32
