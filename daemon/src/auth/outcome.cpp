/*
 * Describes how a compile ended and checks what it left on disk. The JSON functions and message
 * builders turn outcome structs into fixed keys and texts. The PDF checks range from a page count
 * through qpdf, over a full read of every stream, to a look at the last bytes of the file.
 * page_drop() holds the rule for a suspicious loss of pages, and the two drop messages repeat its
 * limits in words. Restoring and removing an errored pass's snapshot both rely on
 * best_effort_snapshot_dir() for its place.
 */
#include "outcome.h"

#ifndef POINTERHOLDER_TRANSITION
// Read by the qpdf headers, so it has to be defined before they are included. The value 4 leaves
// out the old PointerHolder type in favour of std::shared_ptr.
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>
#include <system_error>

#include "family.h"
#include "fd.h"
#include "pathx.h"
#include "sys.h"
#include "text.h"

namespace vornd::auth {

// These names are written to the JSON of a bibliography failure, so changing one changes that
// output.
const char* bbl_name(BblAfterFailure b) {
    switch (b) {
        case BblAfterFailure::Kept: return "kept";
        case BblAfterFailure::Shipped: return "shipped";
        case BblAfterFailure::None: return "none";
        case BblAfterFailure::Emptied: return "emptied";
        case BblAfterFailure::Replaced: return "replaced";
    }
    return "none";
}

nlohmann::json to_json(const TexError& e) {
    nlohmann::json j = nlohmann::json::object();
    // Missing values are written as null, so the keys are present in every error object.
    j["file"] = e.file ? nlohmann::json(*e.file) : nlohmann::json(nullptr);
    j["line"] = e.line ? nlohmann::json(*e.line) : nlohmann::json(nullptr);
    j["message"] = e.message;
    j["new"] = e.is_new;
    return j;
}

nlohmann::json to_json(const BibToolFailure& f) {
    nlohmann::json j = nlohmann::json::object();
    j["bbl"] = bbl_name(f.bbl);
    j["exit_code"] = f.exit_code ? nlohmann::json(*f.exit_code) : nlohmann::json(nullptr);
    j["log_excerpt"] = f.log_excerpt;
    j["tool"] = f.tool;
    j["unit"] = f.unit;
    return j;
}

nlohmann::json to_json(const Notice& n) {
    nlohmann::json j = nlohmann::json::object();
    j["code"] = "page_drop";
    j["message"] = n.message;
    j["pages"] = n.pages;
    j["published_pages"] = n.published_pages;
    return j;
}

nlohmann::json to_json(const CollapseInfo& c) {
    nlohmann::json j = nlohmann::json::object();
    j["baseline_pages"] = c.baseline_pages;
    j["pages"] = c.pages;
    return j;
}

// The last bibtex or biber run decides, so an early failure followed by a good run gives the later
// code. Only when neither ran does a reused "biber:" entry count as exit 0.
std::optional<std::int32_t> AuthOutcome::bib_exit() const {
    for (auto it = pass_log.rbegin(); it != pass_log.rend(); ++it)
        if (it->tool == "bibtex" || it->tool == "biber") return it->exit_code;
    for (const auto& r : reused)
        if (r.starts_with("biber:")) return 0;
    return std::nullopt;
}

// Leaves qpdf's recovery on, so a PDF with a broken cross-reference table may still be counted. A
// document with no pages gives nothing, just like one that cannot be opened.
std::optional<std::uint64_t> pdf_page_count(const fs::path& pdf) {
    try {
        QPDF q;
        q.setSuppressWarnings(true);
        q.processFile(pdf.c_str());
        auto n = static_cast<std::uint64_t>(q.getAllPages().size());
        if (n == 0) return std::nullopt;
        return n;
    } catch (...) {
        return std::nullopt;
    }
}

// Returns the first problem found as text, or nothing when the file reads cleanly and has the
// expected number of pages.
std::optional<std::string> pdf_damage(const fs::path& pdf, std::uint64_t pages) {
    try {
        QPDF q;
        q.setSuppressWarnings(true);
        // Without this qpdf would rebuild a broken cross-reference table and go on, and the damage
        // would not surface as an error.
        q.setAttemptRecovery(false);
        q.processFile(pdf.c_str());
        const auto found = static_cast<std::uint64_t>(q.getAllPages().size());
        for (auto& object : q.getAllObjects()) {
            if (!object.isStream()) continue;
            // The stream's bytes as they are in the file, read and dropped.
            Pl_Discard discard;
            bool filtered = false;
            // No filter is undone, so this tests that the bytes can be read, not that they decode.
            if (!object.pipeStreamData(&discard, &filtered, 0, qpdf_dl_none, true))
                return "the data of object " + object.getObjGen().unparse(' ') + " cannot be read";
        }
        // Suppressing warnings only stops them from being printed; they are still collected. The
        // test comes after the walk because reading the objects can add some.
        if (q.anyWarnings()) return q.getWarnings().front().what();
        if (found != pages)
            return std::to_string(found) + " page" + (found == 1 ? "" : "s") + " where the document has " +
                   std::to_string(pages);
        return std::nullopt;
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Tells how many bytes are missing from a PDF whose end is intact, from the offset after
// "startxref": an offset of 5000 in a file of 4200 bytes gives 800. Zero means nothing is known to
// be missing, which includes a file that cannot be read or does not end in the expected form.
std::uint64_t pdf_lacks(const fs::path& pdf) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The type
    // is then checked on the open descriptor, so it describes the very file that is read.
    UniqueFd fd(::open(pdf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // "startxref", its line's end, at most 20 digits, a line's end, "%%EOF" and a line's end
    // fit in 64 bytes.
    char buf[64];
    // A file shorter than the buffer is read whole, which also keeps size - want from going below
    // zero.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof buf));
    if (::pread(fd.get(), buf, want, static_cast<off_t>(size - want)) != static_cast<ssize_t>(want)) return 0;
    std::string_view tail(buf, want);
    const auto white = [](char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == '\0'; };
    const auto trim_end = [&] {
        while (!tail.empty() && white(tail.back())) tail.remove_suffix(1);
    };
    trim_end();
    if (!tail.ends_with("%%EOF")) return 0;
    tail.remove_suffix(5);
    trim_end();
    std::size_t digits = 0;
    // Counts the digits backwards from the end, as the text before them has no fixed length within
    // the buffer.
    while (digits < tail.size() && tail[tail.size() - 1 - digits] >= '0' && tail[tail.size() - 1 - digits] <= '9')
        ++digits;
    std::uint64_t offset = 0;
    const char* first = tail.data() + tail.size() - digits;
    // An offset too large for 64 bits is an error here and gives 0, not a wrapped value.
    if (digits == 0 || std::from_chars(first, tail.data() + tail.size(), offset).ec != std::errc()) return 0;
    tail.remove_suffix(digits);
    trim_end();
    if (!tail.ends_with("startxref")) return 0;
    return offset > size ? offset - size : 0;
}

// True for a loss of at least 3 pages that is also more than 40% of the baseline. From 10 pages to
// 5 is a drop, as 400 < 500; from 10 to 6 is not, as 400 < 400 fails; from 4 to 2 is too few
// pages.
bool page_drop(std::uint64_t baseline, std::uint64_t pages) {
    // The values are unsigned, so a document that grew has to be caught before the subtraction.
    std::uint64_t drop = pages > baseline ? 0 : baseline - pages;
    if (drop < 3) return false;
    // Compares in 128 bits, so the products cannot overflow for any page count, and in whole
    // numbers, so the limit is exact.
    return static_cast<unsigned __int128>(baseline) * 40 < static_cast<unsigned __int128>(drop) * 100;
}

namespace {
const char* plural(std::uint64_t n) { return n == 1 ? "" : "s"; }
}  // namespace

TexError collapse_error(const CollapseInfo& c) {
    TexError e;
    // Does not check the numbers itself. The 40% and 3 pages repeat the limits in page_drop(), as
    // does the notice below, so the three must change together.
    e.message = "structural collapse: this compile produced " + std::to_string(c.pages) + " page" + plural(c.pages) +
                " where the published document has " + std::to_string(c.baseline_pages) +
                " \u2014 a drop of more than 40% (and at least 3 pages), most likely a commented-out or broken "
                "\\input. The previously published document is kept; fix or undo the change to resume publishing.";
    return e;
}

std::optional<Notice> clean_drop_notice(bool best_effort, bool ok, std::optional<std::uint64_t> published_pages,
                                        std::optional<std::uint64_t> pages) {
    // Both page counts must be known; without a published document there is nothing to compare
    // with.
    if (!best_effort || !ok || !published_pages || !pages || !page_drop(*published_pages, *pages)) return std::nullopt;
    Notice n;
    n.published_pages = *published_pages;
    n.pages = *pages;
    n.message = "this compile produced " + std::to_string(*pages) + " page" + plural(*pages) +
                " where the previously published document has " + std::to_string(*published_pages) +
                " \u2014 a drop of more than 40% (and at least 3 pages). It compiled without errors, so it was "
                "published; if content is missing, check for a commented-out or broken \\input or \\include.";
    return n;
}

// The detail is used only when a pass stopped without output; after a timeout it is ignored.
std::string BeFallback::message(std::uint32_t published_pass, const std::string& detail) const {
    const std::string tail = "; the output of pass " + std::to_string(published_pass) + " is published best-effort.";
    if (auto* t = std::get_if<TimedOut>(&why))
        return "The compile ran out of time in " + t->where + " after an errored pass" + tail;
    const auto& n = std::get<NoOutput>(why);
    return "Pass " + std::to_string(n.pass) + " stopped without output" + (detail.empty() ? "" : " (" + detail + ")") +
           tail;
}

// The snapshot is a hidden sibling of the build folder: "/w/build" gives "/w/.build.best-effort".
// A trailing slash leaves the path without a file name, so it is dropped first and "/w/build/"
// gives the same place.
fs::path best_effort_snapshot_dir(const fs::path& build_dir) {
    fs::path b = build_dir;
    if (!b.has_filename()) b = b.parent_path();
    return b.parent_path() / ("." + b.filename().native() + ".best-effort");
}

void remove_best_effort_snapshot(const fs::path& build_dir) {
    (void)pathx::remove_tree(best_effort_snapshot_dir(build_dir));
}

// Puts the files of the snapshot back into the build folder and then deletes the snapshot. False
// means there was nothing to restore, and the build folder is untouched; an error means a file
// could not be put back.
Result<bool> restore_errored_pass(const fs::path& build_dir) {
    const fs::path snap = best_effort_snapshot_dir(build_dir);
    std::vector<fs::path> files;
    publish::collect_regular(snap, fs::path(), [](std::string_view) { return true; }, files);
    if (files.empty()) return false;
    std::set<fs::path> in_snap(files.begin(), files.end());
    std::error_code ec;
    // Removes output files that the snapshot does not have, so files from a later pass do not mix
    // with the restored ones.
    for (const auto& rel : publish::family_files(build_dir))
        if (!in_snap.count(rel)) fs::remove(build_dir / rel, ec);
    for (const auto& rel : files) {
        // What stands in the way (a folder that holds something) is the cause to tell, not the
        // copy's "File exists" after it.
        std::error_code rec;
        // remove() also returns false when there is no such file, but then sets no error, so the
        // copy goes ahead in both cases. Only a real failure to remove stops it.
        Status copied =
            fs::remove(build_dir / rel, rec) || !rec
                ? pathx::copy_whole(snap / rel, build_dir / rel)
                : Status(Error::os(rec.value()).context("removing " + text::quoted(pathx::slash(build_dir / rel))));
        if (!copied) {
            // The rest of the pass's output is of no use without this file: none of it is
            // published, and the volume gets its room back at once.
            (void)pathx::remove_tree(snap);
            return std::move(copied).error();
        }
    }
    (void)pathx::remove_tree(snap);
    return true;
}

namespace tree_mentions_pdfliteral {
// Searches a folder tree for TeX sources that contain \pdfliteral and stops at the first hit.
// Folders that cannot be read and levels deeper than 8 count as having none.
bool scan(const fs::path& dir, unsigned depth) {
    if (depth > 8) return false;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    static constexpr std::string_view kExts[] = {".tex", ".ltx", ".sty", ".cls", ".def"};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        // Kept apart from ec, so an entry whose status cannot be read is skipped without ending
        // the search of the folder.
        std::error_code tec;
        // Does not follow symbolic links: a link is neither a folder nor a regular file here, so
        // the search cannot run in circles or leave the tree through one.
        auto st = it->symlink_status(tec);
        if (tec) continue;
        std::string name = text::lossy_utf8(it->path().filename().native());
        if (st.type() == fs::file_type::directory) {
            if (name != ".vornd" && scan(it->path(), depth + 1)) return true;
        } else if (st.type() == fs::file_type::regular && name.size() > 3) {
            bool wanted = std::any_of(std::begin(kExts), std::end(kExts),
                                      [&](std::string_view e) { return name.ends_with(e); });
            if (!wanted) continue;
            auto bytes = sys::read_file(it->path());
            // A plain search of the bytes, so a mention inside a TeX comment counts too.
            if (bytes && bytes->find("\\pdfliteral") != std::string::npos) return true;
        }
    }
    return false;
}
}  // namespace tree_mentions_pdfliteral

std::string FallbackNeeded::text() const {
    return "engine mode fallback needed: " + std::string(reasons::wire_name(cause));
}

// The object goes along as the payload, so whoever handles the error can read the cause without
// parsing the text.
Error FallbackNeeded::into_error() const { return Error::with_payload(text(), *this); }

}  // namespace vornd::auth
