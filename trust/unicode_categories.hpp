// The characters above U+007F that a quoted value writes as escapes: those
// of the general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs of the
// Unicode 16.0 character database.
#pragma once

namespace updater {

// True for a code point above U+007F in one of those categories; false for
// every other value, ASCII included.
bool in_escaped_category(char32_t code_point) noexcept;

}  // namespace updater
