// The verdict of an authoritative job and its parts, with the JSON objects the parts
// become inside host events, and the small decisions that go with them: the
// bibliography exit code, the page count of a PDF, the page-drop rule, the best-effort
// snapshot and its restore, and the scan of a source tree for \pdfliteral.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "reasons.h"
#include "writebound.h"

namespace vornd::auth {

namespace fs = std::filesystem;

struct PassInfo {
    std::uint32_t pass = 0;
    std::string tool;
    std::uint64_t ms = 0;
    std::optional<std::int32_t> exit_code;
};

struct TexError {
    std::string message;
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
    bool is_new = true;  // "new" in JSON
    bool operator==(const TexError&) const = default;
};

// What the bibliography file is after a failed tool run.
enum class BblAfterFailure { Kept, Shipped, None, Emptied, Replaced };
const char* bbl_name(BblAfterFailure b);

struct BibToolFailure {
    std::string tool;  // "bibtex" or "biber"
    std::string unit;  // the stem bibtex ran for, or "biber"
    std::string log_excerpt;
    std::optional<std::string> telling_line;  // not sent
    std::optional<std::int32_t> exit_code;
    BblAfterFailure bbl = BblAfterFailure::None;
};

struct Notice {
    std::string message;
    std::uint64_t published_pages = 0;
    std::uint64_t pages = 0;
};

struct CollapseInfo {
    std::uint64_t baseline_pages = 0;
    std::uint64_t pages = 0;
};

nlohmann::json to_json(const TexError& e);
nlohmann::json to_json(const BibToolFailure& f);
nlohmann::json to_json(const Notice& n);
nlohmann::json to_json(const CollapseInfo& c);

struct AuthOutcome {
    std::optional<std::uint64_t> dvi_fingerprint;
    std::optional<std::uint64_t> pages;
    std::optional<CollapseInfo> structural_collapse;
    std::optional<std::uint64_t> aux_sum;
    std::vector<std::string> aux_tools;
    std::vector<BibToolFailure> bib_failures;
    std::vector<TexError> errors;
    std::vector<PassInfo> pass_log;
    std::vector<std::string> reused;
    std::vector<Notice> notices;
    std::optional<std::string> bib_tool;
    std::optional<fs::path> pdf_path, log_path, synctex_path;
    std::optional<std::string> warm_seeded;
    std::optional<std::pair<std::vector<std::uint8_t>, bool>> feed;  // bytes, is DVI
    std::optional<reasons::Reason> reason;
    std::optional<reasons::Reason> fallback_reason;
    std::string engine;
    std::optional<std::string> non_convergence;
    std::uint64_t wall_ms = 0;
    // The most the job's runs grew its folders by (WriteBase::Wrote::most).
    Held grew;
    std::optional<std::string> engine_mode;
    std::uint32_t passes = 0;
    bool ok = false;
    bool killed = false;
    bool converged = false;
    bool stream_unlatched = false;
    bool bib_skipped = false;
    bool fallback_sticky = false;
    bool best_effort = false;

    // The exit code of the last bibliography run; 0 when biber was only reused.
    std::optional<std::int32_t> bib_exit() const;
};

// The page count of a PDF file's page tree; nothing when unreadable or empty.
std::optional<std::uint64_t> pdf_page_count(const fs::path& pdf);

// Why a PDF a converter wrote is not whole, or nothing when it is: the PDF library must read
// its cross-reference table, every object in it and every stream's bytes without repairing
// anything, and find `pages` pages. A converter that lost a write to a full disk can still
// exit 0 with a cut file, or with the writes after the lost one at the wrong offsets; the
// library would rebuild either into something that opens.
std::optional<std::string> pdf_damage(const fs::path& pdf, std::uint64_t pages);

// How many bytes a PDF lacks at the least, as its own end tells: a PDF ends with the offset
// of its cross-reference section ("startxref", the offset, "%%EOF"), which a converter
// writes last, from its own count of what it wrote. A write that failed for want of room
// loses its bytes while the later writes land after them, so that offset lies past the
// file's end by what was lost, less what the section takes. 0 for a PDF without such an
// end (cut before it) or one that lost nothing ahead of it.
std::uint64_t pdf_lacks(const fs::path& pdf);

// Whether going from `baseline` pages to `pages` drops at least 3 pages and more than 40 %.
bool page_drop(std::uint64_t baseline, std::uint64_t pages);
TexError collapse_error(const CollapseInfo& c);
std::optional<Notice> clean_drop_notice(bool best_effort, bool ok, std::optional<std::uint64_t> published_pages,
                                        std::optional<std::uint64_t> pages);

// Why an errored pass's output is published best-effort.
struct BeFallback {
    struct TimedOut {
        std::string where;
    };
    struct NoOutput {
        std::uint32_t pass = 0;
    };
    std::variant<TimedOut, NoOutput> why;
    std::string message(std::uint32_t published_pass, const std::string& detail) const;
};

// The sibling "." + name + ".best-effort" of the build folder: the copy of the output of
// the job's latest errored pass that wrote its output, which the job publishes best-effort
// when a later pass gives none. It lives from that pass to the job's answer.
fs::path best_effort_snapshot_dir(const fs::path& build_dir);
// Removes that copy, whatever stands there.
void remove_best_effort_snapshot(const fs::path& build_dir);
// Puts the snapshot of the errored pass back into the build folder, and removes it: true
// when every file of it is back whole, false when there was no snapshot; the error of the
// first file that could not be put back (what stands at its name and cannot be removed, or
// the copy's; it is then missing from the build folder, and the files after it hold the
// later pass's bytes until the job's take-back) otherwise.
Result<bool> restore_errored_pass(const fs::path& build_dir);

namespace tree_mentions_pdfliteral {
bool scan(const fs::path& dir, unsigned depth);
}

// The engine-mode fall-back request carried in an error value.
struct ConvertFailure {
    std::optional<std::int32_t> exit_code;
    std::string converter;
    std::string tail;
};
struct FallbackNeeded {
    reasons::FallbackCause cause = reasons::FallbackCause::HarfbuzzRenderer;
    std::vector<PassInfo> pass_log;
    std::optional<ConvertFailure> convert_failure;
    std::string text() const;  // "engine mode fallback needed: dvi_page_runaway"
    // The error value that carries the request (found again with find<FallbackNeeded>()).
    Error into_error() const;
};

}  // namespace vornd::auth
