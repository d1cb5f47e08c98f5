/*
 * Converts reasons to their wire text and back, and counts them by that text. Two constant tables,
 * indexed by enum value, hold the fixed texts; code() appends a payload to its table entry where
 * the kind has one, and from_code() splits it off again. The counters use the finished text as
 * their key, so the same kind with two different tools is counted under two keys. Only the
 * counters change at run time, and their mutex guards them.
 */
#include "reasons.h"

#include <array>

namespace vornd::reasons {

namespace {

// Entry i is the text of the Kind with value i, so both lists must change together. An entry left
// out still compiles: the later texts move up one place and the last becomes empty. A trailing
// colon marks a prefix that a payload follows.
constexpr std::array<std::string_view, kReasonCount> kCodes = {
    "infra:spawn",
    "infra:io",
    "infra:protocol",
    "infra:path_too_long",
    "infra:path_not_ansi",
    "fast:quarvelle_spawn_failed",
    "fast:quarvelle_crash",
    "fast:respawn_after_install_failed",
    "fast:engine_keeps_dying",
    "fast:timeout",
    "fast:install_in_progress",
    "fast:binary_change_requires_rescan",
    "fast:canceled",
    "fast:engine_unsupported",
    "fast:disabled_by_policy",
    "fast:pdfium_lib_missing",
    "fast:figure_dropped",
    "fast:font_dropped",
    "fast:page_path_refused",
    "fast:page_not_delivered",
    "fast:pdfpage_png_fallback",
    "fast:pdfpage_images_capped",
    "fast:pdfpage_figures_flattened",
    "fast:halted",
    "fast:engine_exited",
    "fast:no_pages",
    "auth:latex_error",
    "auth:convert_error",
    "auth:timeout",
    "auth:tool_missing:",
    "auth:max_passes",
    "auth:oscillating",
    "auth:best_effort",
    "auth:structural_collapse",
    "auth:killed_superseded",
    "limit:processes",
    "limit:file_size",
    "auth:engine_mode_fallback:",
    "publish:skipped:aux_unchanged",
    "publish:skipped:rate_limited",
    "publish:deferred:user_typing",
    "publish:held:bib_degraded",
    "publish:adopted:bib_degraded",
    "publish:served:cite_store",
    "citecache:hit",
    "citecache:miss",
    "citecache:admitted",
    "citecache:evicted",
    "citecache:seeded",
    "stage:unsafe_path",
    "stage:reserved_path",
    "stage:windows_unsafe_name",
    "stage:windows_path_too_long",
    "stage:path_conflict",
    "stream:no_shiplog",
    "stream:no_dvi",
    "stream:no_xdv",
    "auth:missing_input",
    "pkg:install_failed",
    "pkg:repo_unreachable",
    "pkg:repo_revision_skew",
    "pkg:tree_not_managed",
    "pkg:tool_missing:",
    "synctex:no_auth",
    "synctex:tool_missing",
    "synctex:no_hit",
    "raster:format_unsupported",
};

struct CauseNames {
    std::string_view wire;
    std::string_view display;
};
// Indexed by FallbackCause, in the enum's order.
constexpr std::array<CauseNames, kFallbackCauseCount> kCauses = {{
    {"harfbuzz_renderer", "HarfbuzzRenderer"},
    {"pdf_mode_primitive", "PdfModePrimitive"},
    {"pdf_literal_silent_drop", "PdfLiteralSilentDrop"},
    {"dvi_compile_failed", "DviCompileFailed"},
    {"dvi_convert_failed", "DviConvertFailed"},
    {"dvi_page_runaway", "DviPageRunaway"},
    {"dvi_mode_escape", "DviModeEscape"},
}};

}  // namespace

std::string_view wire_name(FallbackCause c) { return kCauses[static_cast<std::size_t>(c)].wire; }
std::string_view display_name(FallbackCause c) { return kCauses[static_cast<std::size_t>(c)].display; }

std::optional<FallbackCause> fallback_cause_from_index(std::uint8_t i) {
    // Rejects kNoFallbackCause (7) as well, so a stored "no cause" byte reads back as an empty
    // optional.
    if (i >= kFallbackCauseCount) return std::nullopt;
    return static_cast<FallbackCause>(i);
}

std::optional<FallbackCause> fallback_cause_from_wire(std::string_view name) {
    for (std::size_t i = 0; i < kCauses.size(); ++i)
        if (kCauses[i].wire == name) return static_cast<FallbackCause>(i);
    return std::nullopt;
}

std::string_view code_text(Kind k) { return kCodes[static_cast<std::size_t>(k)]; }

std::string Reason::code() const {
    std::string out(code_text(kind_));
    if (kind_ == Kind::AuthToolMissing || kind_ == Kind::PkgToolMissing)
        out += tool_;
    else if (kind_ == Kind::AuthEngineModeFallback)
        out += wire_name(cause_);
    return out;
}

std::optional<Reason> Reason::from_code(std::string_view code) {
    // substr clamps to the length of the code, so one shorter than the prefix compares unequal
    // instead of reading past its end.
    auto starts = [&](Kind k) { return code.substr(0, code_text(k).size()) == code_text(k); };
    // The prefix kinds go first because the exact comparison below cannot match a code with a
    // payload: "auth:tool_missing:biber" gives the tool "biber".
    if (starts(Kind::AuthToolMissing))
        return auth_tool_missing(std::string(code.substr(code_text(Kind::AuthToolMissing).size())));
    if (starts(Kind::PkgToolMissing))
        return pkg_tool_missing(std::string(code.substr(code_text(Kind::PkgToolMissing).size())));
    if (starts(Kind::AuthEngineModeFallback)) {
        auto c = fallback_cause_from_wire(code.substr(code_text(Kind::AuthEngineModeFallback).size()));
        // An unknown or empty cause ends here. Falling through would let the bare prefix match its
        // own table entry and yield a reason with the default cause.
        if (!c) return std::nullopt;
        return engine_mode_fallback(*c);
    }
    for (std::size_t i = 0; i < kCodes.size(); ++i)
        if (kCodes[i] == code) return Reason(static_cast<Kind>(i));
    return std::nullopt;
}

void ReasonCounters::count(const Reason& r) {
    std::lock_guard<std::mutex> lk(mu_);
    // A code's first occurrence inserts a zero, which the increment makes 1.
    ++counts_[r.code()];
}

std::map<std::string, std::uint64_t> ReasonCounters::snapshot() const {
    std::lock_guard<std::mutex> lk(mu_);
    // The copy is made before the lock is released, so callers get a consistent set of counts.
    return counts_;
}

}  // namespace vornd::reasons
