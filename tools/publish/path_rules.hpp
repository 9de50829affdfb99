// Which names a client folder can carry. The updater refuses some manifest
// paths outright and cannot install others; the publishing tool refuses
// them before anything is written, so that a deployment never ships a
// manifest that stops every player's update run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace updater::publish {

// Why `rel_path` cannot be a manifest path, or nothing when it can. The
// reasons are short phrases ("holds a backslash") that the caller puts
// after the name. Pure: looks at the text only.
std::optional<std::string> manifest_path_problem(std::string_view rel_path);

// Why `rel_path` cannot be created on a Windows disk, where the updater
// mostly runs, or nothing when it can: a component with a control character
// or one of <>"|?*, a component ending in a space or a dot (Windows drops
// them), or a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, also
// with an extension).
std::optional<std::string> windows_name_problem(std::string_view rel_path);

// What a common web server in its default configuration does with a game
// file at `rel_path` that it refuses to serve, naming the server and the
// setting, or nothing when it serves it: lighttpd denies names ending in
// "~" and ".inc" (url.access-deny) and will not serve ".php", ".pl" and
// ".fcgi" as files (static-file.exclude-extensions); apache2 denies names
// beginning with ".ht". Pure: looks at the text only.
std::optional<std::string> served_name_warning(std::string_view rel_path);

// The key under which two names meet on a disk that ignores letter case
// (letters folded by Unicode's lower-case mappings).
std::string case_folded(std::string_view text);

// A name as messages show it: in single quotes, control characters (and,
// in a name that is not UTF-8, every byte above 0x7f) written as \xNN.
std::string shown_name(std::string_view name);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace updater::publish
