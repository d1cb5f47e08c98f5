// Text helpers for logs and auxiliary files: splitting into lines (LF, with an optional
// CR before it dropped; no empty last line after a final LF) and trimming Unicode white
// space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vornd::lines {

std::vector<std::string_view> split(std::string_view text);

// Length of the Unicode white-space character at the start of `s` (0 when none).
std::size_t ws_prefix_len(std::string_view s);
// Length of the Unicode white-space character ending `s` (0 when none).
std::size_t ws_suffix_len(std::string_view s);

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Splits at runs of Unicode white space; no empty words.
std::vector<std::string_view> words(std::string_view s);

}  // namespace vornd::lines
