/*
 * Turns the text of TeX logs and tool logs into short error messages. ErrorScan reads a log line
 * by line: line() first shows the line to the errors still waiting for context, then queues an
 * error the line itself starts, and settle() moves finished errors from the front of the queue to
 * the kept list until take() ends the scan. The functions for tool logs work on a whole text
 * instead: error_line_of() picks one telling line by fixed forms first and by keywords second. The
 * bibliography and conversion messages are built around a line picked from the tool's output.
 */
#include "logdiag.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "family.h"
#include "lines.h"
#include "sys.h"
#include "text.h"

namespace vornd::auth {

namespace {

using lines::trim;
using lines::trim_start;

// word_test() looks for each entry with a space on both sides in lower-cased text, so entries must
// be lower case, with single spaces inside and no punctuation except an apostrophe.
constexpr std::array<std::string_view, 19> kKeywords = {
    "error",  "errors",    "fatal",    "fail",    "failed",  "failure", "can't",
    "cannot", "couldn't",  "could not", "unable", "not found", "no such", "denied",
    "illegal", "out of memory", "killed", "aborted", "abort"};

// Prefixes compared with the lower-cased, trimmed line, so entries must be lower case too. A
// trailing space is part of the match: "info - " needs it, while "warning" also covers "warnings"
// and "warning--".
constexpr std::array<std::string_view, 15> kBenign = {
    "this is ",  "the top-level auxiliary file:", "the style file:", "database file #", "info - ",
    "warn - ",   "debug - ",  "trace - ", "warning", "scanning ", "sorting ", "generating ",
    "output written", "transcript written", "usage:"};

// Changes only ASCII letters, so the length stays the same and the bytes of multi-byte UTF-8
// characters are left alone, whatever the locale.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// An empty view is not a number, which matters for "file::message", where nothing stands between
// the colons.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives nothing unless the whole view is one number that fits N: "12a" fails because characters
// remain, and 4294967296 fails for a 32-bit N instead of wrapping.
template <class N>
std::optional<N> parse_num(std::string_view digits) {
    N v{};
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return v;
}

// The line number of an "l.<digits>" line (TeX's context line).
std::optional<std::uint32_t> context_line_number(std::string_view line) {
    // Compiled once, on first use. The line must begin with "l." in its first column: "l.42 \foo"
    // gives 42, and an indented one gives nothing.
    static const RE2 re("^l\\.([0-9]+)");
    std::string digits;
    if (!RE2::PartialMatch(line, re, &digits)) return std::nullopt;
    return parse_num<std::uint32_t>(digits);
}

bool starts_ws(std::string_view s) { return lines::ws_prefix_len(s) > 0; }

// UTF-8 character ending `s`, or "" when empty.
std::string_view last_char(std::string_view s) {
    if (s.empty()) return {};
    // Steps back over UTF-8 continuation bytes (binary 10xxxxxx) to the byte that starts the
    // character.
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return s.substr(i);
}
std::string_view first_char(std::string_view s) {
    if (s.empty()) return {};
    std::size_t n = 1;
    while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
    return s.substr(0, n);
}

// Takes a whole character rather than a byte, because the curly quotes are several bytes long in
// UTF-8.
bool is_open_quote(std::string_view c) { return c == "\"" || c == "'" || c == "`" || c == "\u2018"; }
bool is_close_quote(std::string_view c) { return is_open_quote(c) || c == "\u2019"; }

// Tells whether a word ends a quotation, looking past punctuation after the mark: for "file'," the
// comma is dropped and the apostrophe found. A one-byte word never closes, so a lone quote mark
// opens a quotation.
bool closes_quote(std::string_view w) {
    if (w.size() < 2) return false;
    while (!w.empty()) {
        char c = w.back();
        bool ascii_punct = (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
                           (c >= '{' && c <= '~');
        // The quote characters lie within the punctuation ranges, so they have to stop the loop
        // here or they would be stripped as well.
        if (!ascii_punct || c == '"' || c == '\'' || c == '`') break;
        w.remove_suffix(1);
    }
    return is_close_quote(last_char(w));
}

// Bytes that word_test() keeps at the edge of a word. The apostrophe stays for words such as
// "can't", and bytes from 0x80 up stay so that no UTF-8 character is cut apart.
bool keepable(unsigned char c) {
    return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'';
}

// Looks for a keyword outside quotations, so a quoted file name such as 'error.tex' does not
// count. The line "Error: can't open "no such file"" leaves the buffer " error can't open ", which
// matches "error" but not "no such". The spaces around each word keep "terror" from matching
// "error".
bool word_test(std::string_view trimmed) {
    std::string buf = " ";
    bool quoted = false;
    for (std::string_view w : lines::words(trimmed)) {
        if (!quoted) {
            if (is_open_quote(first_char(w))) {
                // A word that opens and closes its own quotation is skipped alone. Otherwise words
                // are skipped up to the closing one, or to the end of the line when none closes
                // it.
                if (!closes_quote(w)) quoted = true;
                continue;
            }
            std::size_t b = 0, e = w.size();
            while (b < e && !keepable(static_cast<unsigned char>(w[b]))) ++b;
            while (e > b && !keepable(static_cast<unsigned char>(w[e - 1]))) --e;
            // A word of pure punctuation adds nothing, so "not -- found" still reads as "not
            // found".
            if (b < e) buf += ascii_lower(w.substr(b, e - b)) + " ";
        } else if (closes_quote(w)) {
            quoted = false;
        }
    }
    return std::any_of(kKeywords.begin(), kKeywords.end(),
                       [&](std::string_view k) { return buf.find(" " + std::string(k) + " ") != std::string::npos; });
}

// Cuts to at most max bytes without splitting a UTF-8 character: when the first byte left out is a
// continuation byte, the cut moves back to the start of that character.
std::string cut_bytes(std::string_view s, std::size_t max) {
    std::size_t n = std::min(max, s.size());
    while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n));
}

}  // namespace

std::string read_log_lossy(const std::filesystem::path& p) {
    auto r = sys::read_file(p);
    if (!r) return {};
    return text::lossy_utf8(*r);
}

std::optional<FileLineError> split_file_line_error(std::string_view line) {
    std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos || c1 == 0) return std::nullopt;
    std::string_view file = line.substr(0, c1);
    // Without a dot or slash the first part is not taken for a file name, so "Note:12: text" is no
    // error while "./main.tex:12: text" is one.
    if (file.find_first_of("./") == std::string_view::npos) return std::nullopt;
    std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return std::nullopt;
    std::string_view num = line.substr(c1 + 1, c2 - c1 - 1);
    if (!all_digits(num)) return std::nullopt;
    auto n = parse_num<std::uint32_t>(num);
    if (!n) return std::nullopt;
    std::string_view msg = trim(line.substr(c2 + 1));
    if (msg.empty()) return std::nullopt;
    return FileLineError{std::string(file), *n, std::string(msg)};
}

void ErrorScan::line(std::string_view line) {
    // Must come before this line queues its own error, or a new error would spend one of its
    // look-ahead lines on the line that started it.
    look_back(line);
    if (auto fle = split_file_line_error(line)) {
        const std::string& m = fle->message;
        bool glue = false;
        if (m.size() >= 13) {
            // Such a message is not recorded at all. Returning here skips no settling, as
            // look_back() has already done it for this line.
            if (m.starts_with("ignored error")) return;
            // Only the form without a closing period has to wait for context; with the period the
            // error is finished at once.
            glue = m.starts_with("Infinite glue shrinkage found in box being") && !lines::trim_end(m).ends_with('.');
        }
        TexError e{m, std::move(fle->file), fle->line, true};
        pending_.push_back(Pending{std::move(e), glue ? Pending::GlueContext : Pending::Done, glue ? 3u : 0u});
    } else if (line.starts_with("! ")) {
        TexError e{std::string(trim(line.substr(2))), std::nullopt, std::nullopt, true};
        // The count includes the 15th line after the error: look_back() tests a line for a number
        // before it lowers the count. An error that finds none is still kept, without a line
        // number.
        pending_.push_back(Pending{std::move(e), Pending::LineNumber, 15});
    }
    settle();
}

// The lines an earlier error looks ahead to: a "! " error takes the number of the first
// context line within 15 lines; a glue error counts only with a context line within 3.
void ErrorScan::look_back(std::string_view line) {
    // Accepts "l.<digit>" or a "<...> " context line. It is tested after leading white space is
    // dropped, whereas the number of a "! " error is read only from the first column.
    static const RE2 ctx("^(l\\.[0-9]|<.*> )");
    for (auto& p : pending_) {
        if (p.wants == Pending::LineNumber) {
            if (auto n = context_line_number(line)) {
                p.error.line = n;
                p.wants = Pending::Done;
            } else if (--p.lines_left == 0) {
                p.wants = Pending::Done;
            }
        } else if (p.wants == Pending::GlueContext) {
            if (RE2::PartialMatch(trim_start(line), ctx))
                p.wants = Pending::Done;
            else if (--p.lines_left == 0)
                p.wants = Pending::Dropped;
        }
    }
    settle();
}

// Keeps the settled errors at the front, in log order: an error with a file is dropped
// when an equal one is kept already, one without when it repeats the last kept message.
void ErrorScan::settle() {
    // Stops at the first error that still waits, even if later ones are finished. That is what
    // keeps the log order: a finished file error behind a waiting "! " error stays queued until
    // the front one settles.
    while (!pending_.empty() &&
           (pending_.front().wants == Pending::Done || pending_.front().wants == Pending::Dropped)) {
        Pending p = std::move(pending_.front());
        pending_.pop_front();
        // Errors past the bound are still taken off the queue, so the queue does not grow once the
        // list is full.
        if (p.wants == Pending::Dropped || kept_.size() == kMaxErrors) continue;
        TexError& e = p.error;
        bool dup = false;
        if (e.file) {
            dup = std::any_of(kept_.begin(), kept_.end(), [&](const TexError& k) {
                return k.file == e.file && k.line == e.line && k.message == e.message;
            });
        } else {
            dup = !kept_.empty() && kept_.back().message == e.message;
        }
        if (!dup) kept_.push_back(std::move(e));
    }
}

std::vector<TexError> ErrorScan::take() {
    // The log ends: a "! " error keeps the line it has, a glue error without context goes.
    for (auto& p : pending_) p.wants = p.wants == Pending::GlueContext ? Pending::Dropped : Pending::Done;
    // No error is waiting any more, so this empties the queue completely.
    settle();
    // Hands the list over and leaves the scan without it, so call this once, after the last line.
    return std::move(kept_);
}

// Recognises a line that merely counts errors, warnings or messages. "(There were 2 error
// messages)" loses its parentheses and "there were ", and "2 error messages" holds a number and
// known words only, so it is true. "2 errors in main.tex" is false because of "in", and "error"
// alone is false for lack of a number.
bool counts_errors(std::string_view line) {
    std::string s = ascii_lower(trim(line));
    std::string_view v = s;
    while (!v.empty() && v.front() == '(') v.remove_prefix(1);
    while (!v.empty() && v.back() == ')') v.remove_suffix(1);
    if (v.starts_with("info - ")) v.remove_prefix(7);
    if (v.starts_with("there was "))
        v.remove_prefix(10);
    else if (v.starts_with("there were "))
        v.remove_prefix(11);
    std::vector<std::string_view> ws;
    for (std::string_view w : lines::words(v)) {
        std::size_t start = 0;
        // Splits at colons as well, so "errors:2" gives "errors" and "2". Running i up to the size
        // flushes the last piece, and empty pieces are left out.
        for (std::size_t i = 0; i <= w.size(); ++i) {
            if (i == w.size() || w[i] == ':') {
                if (i > start) ws.push_back(w.substr(start, i - start));
                start = i + 1;
            }
        }
    }
    static constexpr std::string_view kOk[] = {"error", "errors", "warning", "warnings", "message", "messages"};
    bool digits = false;
    for (auto w : ws) {
        if (all_digits(w)) {
            digits = true;
            continue;
        }
        if (std::find(std::begin(kOk), std::end(kOk), w) == std::end(kOk)) return false;
    }
    return digits;
}

// Makes two passes over the text. The first looks for forms that surely mark an error, so such a
// line wins even when a line with a mere keyword stands earlier; only then does the second judge
// lines by their words.
std::optional<std::string> error_line_of(std::string_view text) {
    const auto ls = lines::split(text);
    std::optional<std::string_view> prev;
    for (std::size_t i = 0; i < ls.size(); ++i) {
        std::string_view t = trim(ls[i]);
        if (t.empty()) continue;
        if (t.starts_with("ERROR - ") || t.starts_with("FATAL - ")) return std::string(t);
        if (t.starts_with("!! ")) {
            std::string out(t);
            // Folds the indented lines that follow into the message, one space between them, up to
            // the first line that is blank or not indented.
            for (std::size_t k = i + 1; k < ls.size(); ++k) {
                std::string_view raw = ls[k];
                if (raw.empty() || !starts_ws(raw) || trim(raw).empty()) break;
                out += " ";
                out += trim(raw);
            }
            return out;
        }
        std::size_t a = t.find("---line ");
        std::size_t b = t.find("---while reading file ");
        // npos is the largest value of its type, so the minimum is the position of whichever
        // marker is present, and npos only when neither is.
        std::size_t pos = std::min(a, b);
        if (pos != std::string_view::npos) {
            // A marker inside the line means the message stands before it on the same line. A
            // marker at the very start means the message is the last non-blank line before it. A
            // candidate that starts with "Warning--" is passed over and the search goes on.
            std::optional<std::string_view> cand = pos > 0 ? std::optional<std::string_view>(t) : prev;
            if (cand && !cand->starts_with("Warning--")) return std::string(*cand);
        }
        prev = t;
    }
    bool warn_block = false;
    for (std::string_view raw : ls) {
        std::string_view t = trim(raw);
        if (t.size() >= 10 && t.starts_with("## Warning")) {
            warn_block = true;
            continue;
        }
        // Indented lines and lines starting with "--" belong to the warning above them, so an
        // "error" in them is not taken. An empty line or an ordinary one ends the block.
        if (warn_block && (starts_ws(raw) || t.starts_with("--"))) continue;
        if (t.empty()) {
            warn_block = false;
            continue;
        }
        warn_block = false;
        std::string low = ascii_lower(t);
        if (std::any_of(kBenign.begin(), kBenign.end(), [&](std::string_view p) { return low.starts_with(p); }))
            continue;
        // A summary such as "2 errors" would pass the keyword test without naming any cause.
        if (counts_errors(t)) continue;
        if (word_test(t)) return std::string(t);
    }
    return std::nullopt;
}

std::optional<std::string> tool_error_line(const std::filesystem::path& log) {
    return error_line_of(read_log_lossy(log));
}

std::string tool_excerpt(const std::filesystem::path& log) {
    // The excerpt is at most the last 1200 bytes of the last 12 lines, so the file's last
    // 64 KiB give the same: when the excerpt's first line starts before them, its lines
    // run longer than 1200 bytes and the cut falls inside the tail.
    auto tail = sys::read_file_tail(log, 64 * 1024);
    const std::string text = tail ? text::lossy_utf8(*tail) : std::string();
    const auto ls = lines::split(text);
    std::size_t from = ls.size() > 12 ? ls.size() - 12 : 0;
    std::string out;
    for (std::size_t i = from; i < ls.size(); ++i) {
        if (i > from) out += '\n';
        out += ls[i];
    }
    if (out.size() > 1200) {
        // Moves the start forward to a character boundary, so the excerpt may come out slightly
        // shorter than 1200 bytes.
        std::size_t start = out.size() - 1200;
        while (start < out.size() && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) ++start;
        out.erase(0, start);
    }
    if (trim(out).empty()) return "<no tool output captured>";
    return out;
}

// Shortens a path to its last part and keeps an opening quote or parenthesis: "'/usr/share/x.bst'"
// becomes a quote, an ellipsis and "/x.bst'". With fewer than two separators, as in
// "refs/main.bib", the token is returned unchanged.
std::string short_path(std::string_view token) {
    std::size_t seps = std::count_if(token.begin(), token.end(), [](char c) { return c == '/' || c == '\\'; });
    if (seps < 2) return std::string(token);
    std::size_t lead = 0;
    while (lead < token.size() && std::string_view("\"'(`").find(token[lead]) != std::string_view::npos) ++lead;
    std::size_t last = token.find_last_of("/\\");
    return std::string(token.substr(0, lead)) + "\u2026" + std::string(token.substr(last));
}

const char* bbl_note(BblAfterFailure b) {
    // With no default branch, a compiler that checks enum switches can point out an enumerator
    // added later.
    switch (b) {
        case BblAfterFailure::Kept: return "the previous bibliography was used \u2014 citations may be stale or unresolved.";
        case BblAfterFailure::Shipped: return "the project's own .bbl was used \u2014 citations may be stale or unresolved.";
        case BblAfterFailure::None: return "no bibliography was produced \u2014 citations are unresolved.";
        case BblAfterFailure::Emptied:
            return "it left an empty bibliography file, so the reference list is empty and citations are unresolved.";
        case BblAfterFailure::Replaced: return "its partial output replaced the bibliography \u2014 citations may be missing.";
    }
    return "";
}

// Tells three cases apart by how the excerpt starts: the tool could not be started, biber was not
// run, or the tool ran and failed. The first two return early, because the excerpt already states
// the cause and there is no exit code to report.
TexError bib_failure_error(const BibToolFailure& f) {
    const std::string note = bbl_note(f.bbl);
    const std::string& ex = f.log_excerpt;
    // Has to match the start of the excerpt to the letter, including the final space. If the
    // wording differs, the failure is reported as an ordinary one with an exit code.
    const std::string started = f.tool + " could not be started: ";
    TexError e;
    if (ex.starts_with(started)) {
        e.message = f.tool + " could not be started while rebuilding the bibliography for '" + f.unit + "' (" +
                    std::string(trim(std::string_view(ex).substr(started.size()))) + "); " + note;
        return e;
    }
    if (ex.starts_with("biber was not run: ")) {
        e.message = ex + "; " + note + " Compile again to build the bibliography.";
        return e;
    }
    std::string detail;
    // A line picked beforehand comes first, then one found in the excerpt. Failing both, the loop
    // below runs to the end without a break, so the last non-blank line that is no error count
    // remains.
    if (f.telling_line) {
        detail = *f.telling_line;
    } else if (auto l = error_line_of(ex)) {
        detail = *l;
    } else {
        for (std::string_view raw : lines::split(ex)) {
            std::string_view t = trim(raw);
            if (!t.empty() && !counts_errors(t)) detail = std::string(t);
        }
    }
    // A long detail first has its paths shortened, which keeps the words, and is cut only if it
    // still exceeds 300 bytes. A detail of up to 300 bytes keeps its full paths.
    if (detail.size() > 300) {
        std::string joined;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= detail.size(); ++i) {
            if (i == detail.size() || detail[i] == ' ') {
                // Testing start rather than joined puts a space back for each one found, so runs
                // of spaces survive.
                if (start > 0) joined += ' ';
                joined += short_path(std::string_view(detail).substr(start, i - start));
                start = i + 1;
            }
        }
        detail = joined.size() > 300 ? cut_bytes(joined, 300) + "\u2026" : joined;
    }
    std::string code = f.exit_code ? std::to_string(*f.exit_code) : "?";
    e.message = f.tool + " failed (exit " + code + ") while rebuilding the bibliography for '" + f.unit + "'; " +
                note + " " + detail;
    return e;
}

TexError convert_failure_error(const std::string& tool, std::optional<std::int32_t> exit_code,
                               const std::string& note, std::string_view log) {
    const auto ls = lines::split(log);
    std::string pick;
    // Searches from the end, so the last line that mentions an error wins. This is a plain
    // substring test, unlike word_test(), so "errors:" matches too.
    for (auto it = ls.rbegin(); it != ls.rend(); ++it) {
        std::string_view t = trim(*it);
        if (t.empty()) continue;
        if (t.find("fatal:") != std::string_view::npos || ascii_lower(t).find("error") != std::string::npos) {
            pick = std::string(t);
            break;
        }
    }
    // No line names an error, so the last non-blank one stands in. For a blank log pick stays
    // empty and the message ends after the note.
    if (pick.empty()) {
        for (auto it = ls.rbegin(); it != ls.rend(); ++it) {
            std::string_view t = trim(*it);
            if (!t.empty()) {
                pick = std::string(t);
                break;
            }
        }
    }
    TexError e;
    e.message = tool + " failed (exit " + (exit_code ? std::to_string(*exit_code) : "?") +
                ") while converting the compiled document to PDF; " + note + " " + pick;
    return e;
}

// For ext "xdv" the marker is ".xdv (", so "Output written on main.xdv (12 pages" gives 12. A line
// for another extension gives nothing, as does one with no digit right after the parenthesis.
std::optional<std::uint64_t> output_written_on(std::string_view line, std::string_view ext) {
    if (line.find("Output written on") == std::string_view::npos) return std::nullopt;
    const std::string marker = "." + std::string(ext) + " (";
    std::size_t at = line.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t d = at + marker.size(), e = d;
    while (e < line.size() && line[e] >= '0' && line[e] <= '9') ++e;
    if (e == d) return std::nullopt;
    return parse_num<std::uint64_t>(line.substr(d, e - d));
}

}  // namespace vornd::auth
