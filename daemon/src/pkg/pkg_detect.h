// Missing-input detection: what a compile's texts (its TeX log, a bibliography tool's
// .blg, the font generators' missfont.log, the converter's messages) say the document was
// missing, as detection lists. Nothing here fails: an unreadable log detects nothing.
// The TeX log is read from its file line by line in bounded pieces (a document can make
// it as long as it likes); the other texts are small and come whole. The only state is
// the fixed regular expressions, compiled once per process on first use.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filelines.h"

namespace vornd::pkg_detect {

// What would cure one detection. Two needs are the same detection exactly when they are
// equal; the ordering serves sets and maps and agrees with that equality.
struct Needs {
    enum class Kind : unsigned char { File, AnyOf, Package, Babel, BitmapFont };
    Kind kind = Kind::File;
    std::string name;                     // File, Package, Babel (the option), BitmapFont
    std::vector<std::string> candidates;  // AnyOf: tried in order
    std::string pattern;                  // AnyOf: a repository search pattern

    static Needs file(std::string n) { return {Kind::File, std::move(n), {}, {}}; }
    static Needs package(std::string n) { return {Kind::Package, std::move(n), {}, {}}; }
    static Needs babel(std::string n) { return {Kind::Babel, std::move(n), {}, {}}; }
    static Needs bitmap_font(std::string n) { return {Kind::BitmapFont, std::move(n), {}, {}}; }
    static Needs any_of(std::vector<std::string> c, std::string p) {
        return {Kind::AnyOf, {}, std::move(c), std::move(p)};
    }
    friend bool operator==(const Needs&, const Needs&) = default;
    friend auto operator<=>(const Needs&, const Needs&) = default;
};

struct Detected {
    std::string evidence;
    Needs needs;
    const char* kind = "";  // the rule that found it ("style", "font", "fd", ...)

    // The name under which the item shows in logs and events.
    std::string wire_name() const;
    friend bool operator==(const Detected& a, const Detected& b) {
        return a.evidence == b.evidence && a.needs == b.needs && std::string_view(a.kind) == b.kind;
    }
};

// No two items of a list have equal needs; items keep the order they were found in.
using List = std::vector<Detected>;

// Appends unless the item names one of the document's own generated files or its needs
// are already in the list.
void push(List& list, const char* kind, std::string evidence, Needs needs);
// Appends each item whose needs are new to `into`.
void merge(List& into, const List& from);
std::vector<Needs> needs_of(const List& list);

std::string escape(std::string_view text);
std::optional<std::string> bracket_font_file(std::string_view spec);
Needs font_needs(std::string_view spec);
Needs font_needs_plain(std::string_view name);
std::optional<Needs> fd_needs(std::string_view name);

List detect_missfont(std::string_view text);
List detect_blg(std::string_view text);
List detect_bitmap_fonts_converter(std::string_view text);

// The log detections, one line at a time: each line is fed in order, then the list taken.

// Whether the log names the errors some of LogRules' rules hang on; found by a read
// before LogRules'.
struct LogFlags {
    bool tikz_err = false, pgf_err = false, undefined_cs = false;
    void line(std::string_view line);
};

// What the log says a failed compile was missing. Holds its list and the last file a
// "File:" line named.
class LogRules {
public:
    explicit LogRules(LogFlags flags) : flags_(flags) {}
    void line(std::string_view line);
    List take();

private:
    LogFlags flags_;
    List result_;
    std::optional<std::string> slot_;
};

// The hyphenation patterns and language modules the log warns are missing.
class LangRules {
public:
    void line(std::string_view line);
    List take() { return std::move(result_); }

private:
    List result_;
};

// What the log of a compile that succeeded says it was missing (font descriptions,
// bitmap fonts, language support): misses that did not stop it.
class Exit0Rules {
public:
    void line(std::string_view line);
    List take();

private:
    List result_;
    LangRules lang_;
};

// The bitmap (PK) fonts the log names, an entry possibly wrapped over lines. Holds the
// end of the stretch since the last "<".
class BitmapRules {
public:
    void line(std::string_view line);
    List take() { return std::move(result_); }

private:
    static constexpr std::size_t kStretchEnd = 64 * 1024;
    List result_;
    std::string stretch_;
};

// What the install rounds read from a TeX log, each list as its rules give it.
struct LogEvidence {
    List log, lang, exit0, bitmaps;
    bool operator==(const LogEvidence&) const = default;
};
// The log file read line by line in pieces: once for all lists but `log`, whose rules
// hang on what the whole log names (LogFlags), and once more for that one when
// log_rules is set. An unreadable log gives empty lists.
LogEvidence read_log_evidence(const std::filesystem::path& log, bool log_rules, const lines::FileLines& how = {});

}  // namespace vornd::pkg_detect
