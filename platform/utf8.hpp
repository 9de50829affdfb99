// Well-formedness of UTF-8 text: no overlong forms, no surrogates, nothing
// above U+10FFFF. Documents, config.json and signature files are all read
// through these rules.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace updater::platform {

// The length of the well-formed sequence that starts at `text[i]`, or 0 when
// none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept;

bool is_well_formed_utf8(std::string_view text) noexcept;

// The code point of the well-formed sequence of `length` bytes at `text[i]`,
// `length` being what utf8_sequence_length gave for it.
char32_t decode_utf8_sequence(std::string_view text, std::size_t i, std::size_t length) noexcept;

// Appends the UTF-8 form of `code_point` (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

// `text` without every byte that is not part of a well-formed sequence.
std::string drop_ill_formed_utf8(std::string_view text);

// A path given as UTF-8 text, and a path as UTF-8 text, on every system
// (the narrow forms of std::filesystem::path are in the system's code page
// on Windows).
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_from_path(const std::filesystem::path& path);

#ifdef _WIN32
// UTF-8 text of the program and UTF-16 text of the Windows API (utf8_win.cpp).

// For a name that the system is to find: nothing when `text` is not
// well-formed UTF-8, which names no file.
std::optional<std::wstring> utf16_from_utf8(std::string_view text);
// The same where such a name is a failure of the caller: std::system_error
// with ERROR_NO_UNICODE_TRANSLATION, naming the text.
std::wstring utf16_from_utf8_or_throw(std::string_view text);
// For text that is shown or sent on: ill-formed UTF-8 becomes U+FFFD.
std::wstring utf16_from_utf8_replacing(std::string_view text);
// An unpaired surrogate becomes U+FFFD.
std::string utf8_from_utf16(std::wstring_view text);
#endif

}  // namespace updater::platform
