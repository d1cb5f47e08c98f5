// What the job keeps of a pass's TeX log: the facts its phases read from it, gathered in
// one read of the file in bounded pieces (lines::for_each_line), never the text itself. A
// document can make its log as long as it likes (a loop that prints, \tracingall in a
// long document), and the job must hold no more of it than one piece and one line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filelines.h"
#include "outcome.h"

namespace vornd::auth {

// A log line "Package biblatex Warning: File 'x.bbl' is wrong format version - expected 3.2."
struct WrongFormat {
    std::string file, expected;
    bool operator==(const WrongFormat&) const = default;
};
// Nothing when the line is no such warning, or names no expected version and keep_empty
// is false.
std::optional<WrongFormat> wrong_format(std::string_view line, bool keep_empty);

struct LogFacts {
    std::vector<TexError> errors;            // as ErrorScan finds them
    std::vector<std::string> openouts;       // the \openout names, in order of first appearance
    std::vector<WrongFormat> wrong_formats;  // each distinct biblatex wrong-format warning, in order
    // The page count of the last "Output written on" line for each extension. The engine
    // prints its line after everything the document prints, so a document that prints the
    // same words (\message) cannot stand in for it.
    std::optional<std::uint64_t> xdv_pages, dvi_pages, pdf_pages;
    bool dvi_mode_refused = false;                                 // "not allowed in DVI mode"
    bool luatex85 = false;                                         // luatex85 was loaded
    bool no_pages = false;                                         // "No pages of output."
    bool rerun = false;                                            // "Rerun to get" or "Rerun LaTeX"
    bool please_rerun = false;                                     // "Please (re)run"
    bool citation_undefined = false;                               // "Citation ... undefined" on one line

    // The page count of the "Output written on" line for an output extension.
    std::optional<std::uint64_t> written(std::string_view ext) const;
    bool operator==(const LogFacts&) const = default;
};

// The facts of a log file; none when it cannot be read (as of an empty log).
LogFacts read_log_facts(const std::filesystem::path& log, const lines::FileLines& how = {});

}  // namespace vornd::auth
