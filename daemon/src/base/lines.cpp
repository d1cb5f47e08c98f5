/*
 * Cuts text into lines or words and trims white space, returning views into the caller's bytes, so
 * that text must outlive the results. Trimming and word splitting decode one UTF-8 character at a
 * time, test its code point against a fixed set, and move by its byte length. Line splitting
 * searches raw bytes without decoding.
 */
#include "lines.h"

#include <cstdint>

namespace vornd::lines {

namespace {
bool is_ws_cp(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}
// Decodes the (assumed valid) UTF-8 character starting at s[i]; returns its length.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A character cut off by the end of the text counts as one byte of non-space, so no read
    // passes the end and callers still advance.
    if (i + n > s.size()) {
        cp = 0xFFFD;
        return 1;
    }
    // The lead byte's payload bits come first, then six per following byte: E2 80 83 gives 0x2,
    // 0x80, 0x2003.
    cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    return n;
}
}  // namespace

std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        // A CR goes only with the LF after it: "a\r" at the end of the text keeps its CR.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::size_t ws_prefix_len(std::string_view s) {
    if (s.empty()) return 0;
    std::uint32_t cp;
    std::size_t n = decode(s, 0, cp);
    return is_ws_cp(cp) ? n : 0;
}

std::size_t ws_suffix_len(std::string_view s) {
    if (s.empty()) return 0;
    std::size_t i = s.size() - 1;
    std::size_t back = 0;
    while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        --i;
        ++back;
    }
    std::uint32_t cp;
    std::size_t n = decode(s, i, cp);
    // The character must end exactly at the end of `s`; after "a", a stray 0x80 gives 1 != 2, so
    // nothing is trimmed.
    if (i + n != s.size()) return 0;
    return is_ws_cp(cp) ? n : 0;
}

std::string_view trim_start(std::string_view s) {
    while (std::size_t n = ws_prefix_len(s)) s.remove_prefix(n);
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (std::size_t n = ws_suffix_len(s)) s.remove_suffix(n);
    return s;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        std::size_t n = ws_prefix_len(s.substr(i));
        if (n) {
            // `start` is npos between words, so a run of spaces adds no empty word.
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
            i += n;
        } else {
            if (start == std::string_view::npos) start = i;
            std::uint32_t cp;
            i += decode(s, i, cp);
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

}  // namespace vornd::lines
