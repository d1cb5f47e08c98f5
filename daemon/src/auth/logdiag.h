// Reading TeX logs and tool logs: the errors of a TeX log, the one telling line of a
// tool's log, a short excerpt of its tail, the error texts of failed bibliography tools
// and conversions, and the page count an "Output written on" line gives. Pure text
// functions: nothing here fails, an unreadable log is the empty text.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "outcome.h"

namespace vornd::auth {

// The whole file as UTF-8 (invalid sequences replaced); "" when it cannot be read.
std::string read_log_lossy(const std::filesystem::path& p);

// The errors of a TeX log read one line at a time: "! " errors with the number of their
// context line, and -file-line-error ones. What it holds besides
// the errors kept: the errors of the last 15 lines still looking ahead for their context.
// It keeps the first kMaxErrors: the engine gives up after 100 errors of its own, so only
// a document printing lines shaped like errors reaches the bound, and it may print them
// without end.
class ErrorScan {
public:
    static constexpr std::size_t kMaxErrors = 1000;

    void line(std::string_view line);
    // The errors, once the last line is read.
    std::vector<TexError> take();

private:
    struct Pending {
        TexError error;
        enum Wants { Done, Dropped, LineNumber, GlueContext } wants = Done;
        unsigned lines_left = 0;
    };
    void look_back(std::string_view line);
    void settle();

    std::deque<Pending> pending_;
    std::vector<TexError> kept_;
};

struct FileLineError {
    std::string file;
    std::uint32_t line = 0;
    std::string message;
};
// "file:line: message" as TeX's -file-line-error writes it.
std::optional<FileLineError> split_file_line_error(std::string_view line);

std::optional<std::string> error_line_of(std::string_view text);
std::optional<std::string> tool_error_line(const std::filesystem::path& log);
bool counts_errors(std::string_view line);
std::string tool_excerpt(const std::filesystem::path& log);
std::string short_path(std::string_view token);

const char* bbl_note(BblAfterFailure b);
TexError bib_failure_error(const BibToolFailure& f);
TexError convert_failure_error(const std::string& tool, std::optional<std::int32_t> exit_code,
                               const std::string& note, std::string_view log);

// The page count of one log line "Output written on <name>.<ext> (<n> pages...".
std::optional<std::uint64_t> output_written_on(std::string_view line, std::string_view ext);

}  // namespace vornd::auth
