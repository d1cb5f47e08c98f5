// A text file read line by line in pieces of a fixed size, for logs a document can make as
// long as it likes (an authoritative pass that prints in a loop leaves a log of hundreds
// of MB): the reader holds one piece and the line it is in, never the file.
//
// Each line is the one lines::split gives from text::lossy_utf8 of the whole file: split
// at LF, a CR just before the LF dropped, no empty line after a final LF, invalid UTF-8
// replaced by U+FFFD. An LF never falls inside a UTF-8 sequence, so replacing line by line
// replaces the same bytes as replacing the whole text. A line longer than max_line keeps
// its first max_line bytes (cut between two characters) and loses the rest: TeX wraps
// its log lines at max_print_line, so only a file no engine wrote can have such a line.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace vornd::lines {

struct FileLines {
    static constexpr std::size_t kChunk = std::size_t{1} << 20;
    static constexpr std::size_t kMaxLine = std::size_t{1} << 20;

    std::size_t chunk = kChunk;
    std::size_t max_line = kMaxLine;
    // Whether text after the last LF is left out: a log still being written may end in
    // half a line.
    bool whole_lines_only = false;
    // Whether lines come as bytes, invalid UTF-8 and all, for a reader that judges it.
    bool raw = false;
};

// Calls fn with each line of the file in order. False when the file cannot be opened or
// a read fails (the lines before the failure have been given).
bool for_each_line(const std::filesystem::path& file, const std::function<void(std::string_view)>& fn,
                   const FileLines& how = {});

}  // namespace vornd::lines
