// The daemon's reason codes: one vocabulary for every outcome it explains to the host or
// counts. A code is an area and a name joined by a colon ("fast:timeout"); three carry a
// variable last part (a tool name, or a FallbackCause).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vornd::reasons {

// Why the authoritative compile left its preferred engine mode.
enum class FallbackCause : std::uint8_t {
    HarfbuzzRenderer = 0,
    PdfModePrimitive = 1,
    PdfLiteralSilentDrop = 2,
    DviCompileFailed = 3,
    DviConvertFailed = 4,
    DviPageRunaway = 5,
    DviModeEscape = 6,
};
inline constexpr int kFallbackCauseCount = 7;
// The byte that stands for "no cause" where an optional cause is stored in one byte.
inline constexpr std::uint8_t kNoFallbackCause = 7;

std::string_view wire_name(FallbackCause c);     // "dvi_page_runaway"
std::string_view display_name(FallbackCause c);  // "DviPageRunaway"
std::optional<FallbackCause> fallback_cause_from_index(std::uint8_t i);
std::optional<FallbackCause> fallback_cause_from_wire(std::string_view name);

// The 67 kinds, numbered 0..66 in their fixed order (not sorted by area).
enum class Kind : std::uint8_t {
    InfraSpawn = 0,
    InfraIo,
    InfraProtocol,
    InfraPathTooLong,
    InfraPathNotAnsi,
    FastQuarvelleSpawnFailed,  // 5
    FastQuarvelleCrash,
    FastRespawnAfterInstallFailed,
    FastEngineKeepsDying,
    FastTimeout,
    FastInstallInProgress,  // 10
    FastBinaryChangeRequiresRescan,
    FastCanceled,
    FastEngineUnsupported,
    FastDisabledByPolicy,
    FastPdfiumLibMissing,  // 15
    FastFigureDropped,
    FastFontDropped,
    FastPagePathRefused,
    FastPageNotDelivered,
    FastPdfpagePngFallback,  // 20
    FastPdfpageImagesCapped,
    FastPdfpageFiguresFlattened,
    FastHalted,
    FastEngineExited,
    FastNoPages,  // 25
    AuthLatexError,
    AuthConvertError,
    AuthTimeout,
    AuthToolMissing,  // 29, text payload
    AuthMaxPasses,    // 30
    AuthOscillating,
    AuthBestEffort,
    AuthStructuralCollapse,
    AuthKilledSuperseded,
    LimitProcesses,  // 35
    LimitFileSize,
    AuthEngineModeFallback,  // 37, FallbackCause payload
    PublishSkippedAuxUnchanged,
    PublishSkippedRateLimited,
    PublishDeferredUserTyping,  // 40
    PublishHeldBibDegraded,
    PublishAdoptedBibDegraded,
    PublishServedCiteStore,
    CitecacheHit,
    CitecacheMiss,  // 45
    CitecacheAdmitted,
    CitecacheEvicted,
    CitecacheSeeded,
    StageUnsafePath,
    StageReservedPath,  // 50
    StageWindowsUnsafeName,
    StageWindowsPathTooLong,
    StagePathConflict,
    StreamNoShiplog,
    StreamNoDvi,  // 55
    StreamNoXdv,
    AuthMissingInput,
    PkgInstallFailed,
    PkgRepoUnreachable,
    PkgRepoRevisionSkew,  // 60
    PkgTreeNotManaged,
    PkgToolMissing,  // 62, text payload
    SynctexNoAuth,
    SynctexToolMissing,
    SynctexNoHit,  // 65
    RasterFormatUnsupported,
};
inline constexpr int kReasonCount = 67;

// One reason: a kind, plus the tool name of AuthToolMissing / PkgToolMissing or the cause
// of AuthEngineModeFallback. A value type; "no reason" is an empty std::optional<Reason>.
class Reason {
public:
    // Plain kinds only; the three kinds with data use the factories below.
    constexpr Reason(Kind k) : kind_(k) {}  // NOLINT: implicit, Reason r = Kind::FastTimeout

    static Reason auth_tool_missing(std::string tool) { return Reason(Kind::AuthToolMissing, std::move(tool)); }
    static Reason pkg_tool_missing(std::string tool) { return Reason(Kind::PkgToolMissing, std::move(tool)); }
    static Reason engine_mode_fallback(FallbackCause c) {
        Reason r(Kind::AuthEngineModeFallback);
        r.cause_ = c;
        return r;
    }
    // The reason whose code is exactly `code` (payload included), if any.
    static std::optional<Reason> from_code(std::string_view code);

    Kind kind() const { return kind_; }
    std::uint8_t index() const { return static_cast<std::uint8_t>(kind_); }
    // The tool name of the two tool_missing kinds (empty otherwise).
    const std::string& tool() const { return tool_; }
    // The cause of AuthEngineModeFallback (HarfbuzzRenderer for any other kind).
    FallbackCause cause() const { return cause_; }

    // The wire text: "fast:timeout", "auth:tool_missing:biber",
    // "auth:engine_mode_fallback:dvi_page_runaway".
    std::string code() const;

    friend bool operator==(const Reason& a, const Reason& b) {
        return a.kind_ == b.kind_ && a.tool_ == b.tool_ && a.cause_ == b.cause_;
    }

private:
    Reason(Kind k, std::string tool) : kind_(k), tool_(std::move(tool)) {}
    Kind kind_;
    std::string tool_;
    FallbackCause cause_ = FallbackCause::HarfbuzzRenderer;
};

// The fixed text of a kind: the whole code of a plain kind, the prefix of the three with
// data ("auth:tool_missing:").
std::string_view code_text(Kind k);

// How often each code occurred since the daemon started (for the status reply).
// Keys are whole codes, payload included, ordered by bytes.
class ReasonCounters {
public:
    void count(const Reason& r);
    std::map<std::string, std::uint64_t> snapshot() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::uint64_t> counts_;
};

}  // namespace vornd::reasons
