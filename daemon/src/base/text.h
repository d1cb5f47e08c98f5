// Text forms used in log lines, error contexts and messages:
//   quoted("a\"b")          -> "a\"b" (between double quotes; backslash, quote and control
//                              characters escaped; bytes that are not UTF-8 as \xNN)
//   duration_text(61.5 s)   -> 61.5s   (also 2s, 150ms, 1.5µs, 0ns)
//   ms_text(15000 ms)       -> 15s     (whole seconds; otherwise in ms: 250ms, 1500ms)
//   size_text(64 << 20)     -> 64 MiB  (whole GiB or MiB; otherwise in bytes: 1000 bytes)
//   set_text / list_text    -> {"a", "b"} / ["a", "b"] (elements quoted)
//   option_text             -> Some("x") / None
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornd::text {

std::string quoted(std::string_view s);
std::string quoted(const std::filesystem::path& p);
inline std::string quoted(const char* s) { return quoted(std::string_view(s)); }
inline std::string quoted(const std::string& s) { return quoted(std::string_view(s)); }

std::string duration_text(std::chrono::nanoseconds d);
template <class Rep, class Period>
std::string duration_text(std::chrono::duration<Rep, Period> d) {
    return duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
std::string ms_text(std::chrono::milliseconds d);
// A bound in bytes as the user is told it.
std::string size_text(std::uint64_t bytes);

// Joins the quoted form of each element between the brackets, separated by ", ".
template <class Range>
std::string list_text(const Range& items, char open = '[', char close = ']') {
    std::string out(1, open);
    bool first = true;
    for (const auto& it : items) {
        if (!first) out += ", ";
        first = false;
        out += quoted(it);
    }
    out += close;
    return out;
}
template <class Range>
std::string set_text(const Range& items) {
    return list_text(items, '{', '}');
}

// "Some(" + inner + ")" or "None"; text values are quoted, numbers written as they are.
std::string option_text(const std::optional<std::string>& v);
std::string option_text(const std::optional<std::filesystem::path>& v);
template <class N>
    requires std::is_arithmetic_v<N>
std::string option_text(const std::optional<N>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// The bytes taken as UTF-8, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Offset of the first byte that starts no valid UTF-8 sequence; nothing when the bytes
// are valid UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
// Length of the valid UTF-8 sequence that starts at bytes[i], 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

}  // namespace vornd::text
