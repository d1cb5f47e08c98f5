// Reading what tlmgr and the other tree tools print: package failures, repository
// failures, revision skew, and the line of a long log worth showing.
#include <array>

#include <re2/re2.h>

#include "pkg.h"
#include "sys.h"
#include "text.h"

namespace vornd::pkg {

namespace {

// Lines split at line feeds, a carriage return before the feed dropped.
template <class F>
void each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        const bool last = nl == std::string_view::npos;
        std::string_view line = text.substr(start, (last ? text.size() : nl) - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Text ending in a line feed leaves an empty rest, which is not a line: "a\n\nb\n" gives
        // "a", "" and "b", and empty text gives no call at all.
        if (last && line.empty()) break;
        f(line);
        if (last) break;
        start = nl + 1;
    }
}

// The result points into the caller's text, so it must not outlive it.
std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool ends_with(std::string_view s, std::string_view e) { return s.size() >= e.size() && s.substr(s.size() - e.size()) == e; }

// Moves i forward to the start of a UTF-8 character.
std::size_t char_boundary(std::string_view s, std::size_t i) {
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

// Changes ASCII letters only, so the bytes of UTF-8 characters pass through unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Matched as substrings with exact case; one hit is enough for looks_like_repo_failure.
constexpr std::array<std::string_view, 13> kRepoFailureTexts = {
    "Cannot load TeX Live database", "cannot setup TLPDB", "Cannot determine type of tlpdb",
    "download did not succeed", "Unable to download", "no revision number found",
    "does not match the release of the installation", "cross release updates are only supported",
    "you need to update tlmgr itself", "updates for tlmgr itself are present", "Could not resolve host",
    "Connection refused", "certificate",
};

// Must stay lower case, as failure_text compares them with a lowered copy of each line.
constexpr std::array<std::string_view, 5> kTellingWords = {"error", "unexpected", "failed", "cannot", "not found"};

}  // namespace

// Sorts two kinds of lines into the sets: "install: package NAME not present in repository." and
// the TLPDB::_install_data failures, whose package name is taken from the archive file at the end.
// Other lines are ignored.
Failures Failures::of(std::string_view output) {
    Failures f;
    constexpr std::string_view kNotPresent = " not present in repository.";
    constexpr std::string_view kInstallData = "TLPDB::_install_data: ";
    each_line(output, [&](std::string_view line) {
        if (auto p = line.find("install: package "); p != std::string_view::npos) {
            // 17 is the length of "install: package ".
            std::string_view rest = line.substr(p + 17);
            if (rest.size() >= kNotPresent.size() && ends_with(rest, kNotPresent))
                f.not_in_repository.insert(std::string(trim(rest.substr(0, rest.size() - kNotPresent.size()))));
            return;
        }
        auto p = line.find(kInstallData);
        if (p == std::string_view::npos) return;
        std::string_view rest = line.substr(p + kInstallData.size());
        const bool download = rest.find("downloading did not succeed") != std::string_view::npos;
        // For a failure whose line names no usable archive: the flags keep it from being lost,
        // though no package can be blamed.
        auto unattributed = [&] {
            f.unattributed = true;
            if (download) f.unattributed_download = true;
        };
        // The last " for " is the one before the archive. "downloading did not succeed for
        // archive/foo.x86_64-linux.tar.xz" gives the name foo.x86_64-linux and the stripped name
        // foo, and both enter `failed` and `download_failed`.
        auto for_at = rest.rfind(" for ");
        if (for_at == std::string_view::npos) return unattributed();
        std::string_view file = trim(rest.substr(for_at + 5));
        if (auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) file = file.substr(slash + 1);
        if (!ends_with(file, ".tar.xz")) return unattributed();
        file.remove_suffix(7);
        bool container = false;
        // At most one of these endings is removed: foo.doc becomes foo and marks a documentation
        // or source archive, whose failed download stays out of `main_download_failed`.
        for (std::string_view c : {std::string_view(".doc"), std::string_view(".source")})
            if (!container && ends_with(file, c)) {
                file.remove_suffix(c.size());
                container = true;
            }
        if (file.empty()) return unattributed();
        const std::string name(file), stripped(strip_arch_suffix(file));
        f.failed.insert(name);
        f.failed.insert(stripped);
        if (download) {
            f.download_failed.insert(name);
            f.download_failed.insert(stripped);
            if (!container) f.main_download_failed.insert(name);
        }
    });
    return f;
}

// Removes the last dotted part only if it looks like a platform, with a hyphen and otherwise just
// lower-case letters, digits and underscores. foo.x86_64-linux gives foo, while foo.bar has no
// hyphen and is kept whole. The result points into `name`.
std::string_view strip_arch_suffix(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return name;
    std::string_view suffix = name.substr(dot + 1);
    if (suffix.find('-') == std::string_view::npos) return name;
    for (char c : suffix)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return name;
    return name.substr(0, dot);
}

// Keeps at most `bound` bytes from the end, not counting the "…" put in front of a shortened text.
// The cut moves forward to a character start: "héllo" is 6 bytes, so with bound 4 it falls inside
// the é, moves on by one and gives "…llo".
std::string tail_of(std::string_view t, std::size_t bound) {
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (t.size() <= bound) return std::string(t);
    return "…" + std::string(t.substr(char_boundary(t, t.size() - bound)));
}

// A long log often names its cause far above the end, so the first telling line is put before the
// tail, unless the tail already contains it.
std::string failure_text(std::string_view t, std::size_t bound) {
    std::string tail = tail_of(t, bound);
    std::optional<std::string_view> telling;
    each_line(t, [&](std::string_view line) {
        // each_line cannot be stopped early, so later lines are passed over once one is found.
        if (telling) return;
        line = trim(line);
        const std::string low = lower(line);
        // This general notice contains "error" and would otherwise be chosen ahead of the line
        // that names the cause.
        if (low.find("an error has occurred") != std::string::npos) return;
        for (auto w : kTellingWords)
            if (low.find(w) != std::string::npos) {
                telling = line;
                return;
            }
    });
    if (!telling || tail.find(*telling) != std::string::npos) return tail;
    std::string line(*telling);
    if (line.size() > 300) {
        // Moves back to a character start, so at most 300 bytes remain and no UTF-8 character is
        // split. line[300] exists because the line is longer than that.
        std::size_t cut = 300;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line = line.substr(0, cut) + "…";
    }
    return line + " … " + tail;
}

// `extra` is added after the shortening, so it is kept whole and may take the result past `bound`.
std::string failure_text_with(std::string_view t, std::size_t bound, const std::optional<std::string>& extra) {
    std::string out = failure_text(t, bound);
    if (extra) out += " (" + *extra + ")";
    return out;
}

bool looks_like_repo_failure(std::string_view t) {
    for (auto s : kRepoFailureTexts)
        if (t.find(s) != std::string_view::npos) return true;
    return false;
}

bool looks_like_revision_skew(std::string_view t) { return t.find("please use a different mirror") != std::string_view::npos; }

bool looks_like_usermode_switch(std::string_view t) { return t.find("switching to user mode") != std::string_view::npos; }

std::string revision_skew_message(std::string_view t) {
    // Compiled once, on the first call, and shared by later ones. It accepts both "rev 123" and
    // "revision 123".
    static const RE2 re(R"(rev(?:ision)?\s+(\d+))");
    if (!re.ok()) std::abort();
    std::vector<std::string> numbers;
    // FindAndConsume moves this view past each match, so the second round finds the next number.
    // Revisions 70123 and 70200 give " (revisions 70123 vs 70200)"; with no number the message
    // goes without that part.
    re2::StringPiece input(t.data(), t.size());
    std::string digits;
    while (numbers.size() < 2 && RE2::FindAndConsume(&input, re, &digits)) numbers.push_back(digits);
    std::string revisions;
    if (numbers.size() == 1) revisions = " (revision " + numbers[0] + ")";
    if (numbers.size() == 2) revisions = " (revisions " + numbers[0] + " vs " + numbers[1] + ")";
    return "TL revision skew between the managed tree and the pinned repository" + revisions +
           ": tlmgr refuses the stale pairing. Operator fix: re-pin the snapshot mirror and re-bootstrap the mode-A "
           "tree so both come from the same sealed snapshot. Auto-install stays enabled. tlmgr said: " +
           tail_of(t, 300);
}

std::string read_log(const fs::path& p) {
    auto r = sys::read_file(p);
    return r ? std::move(r).value() : std::string();
}

// The postaction_repair part appears only when a repair was tried, as "Repaired" or as "Failed"
// with its message.
std::string run_text(const auth::ToolRun& r) {
    std::string out = "ToolRun { exit_code: " + text::option_text(r.exit_code) +
                      ", timed_out: " + (r.timed_out ? "true" : "false") + ", killed: " + (r.killed ? "true" : "false") +
                      ", ms: " + std::to_string(r.ms) + ", tripped: " + text::option_text(r.tripped);
    if (r.postaction_repair) out += ", postaction_repair: " + std::string(r.postaction_repair->ok() ? "Repaired" : "Failed(" + text::quoted(r.postaction_repair->error().message()) + ")");
    return out + " }";
}

// Wraps the form above in Ok(...), or gives the quoted error report in Err(...) when there is no
// run to describe.
std::string run_text(const Result<auth::ToolRun>& r) {
    if (r) return "Ok(" + run_text(*r) + ")";
    return "Err(" + text::quoted(r.error().report()) + ")";
}

}  // namespace vornd::pkg
