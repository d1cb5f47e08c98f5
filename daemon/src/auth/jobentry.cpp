/*
 * Routes one job to run_job_mode by engine and stamps the outcome of a run that returned one.
 * XeLaTeX, and pdfLaTeX without its DVI option, get a single run; the other cases go through
 * dvi_procedure, which may skip the DVI attempt or follow it with a native run. Warm seeding comes
 * before any of these runs, and its key is carried along to the stamp. Errors return to the caller
 * unstamped.
 */
#include "jobentry.h"

#include <spdlog/spdlog.h>

#include <system_error>

#include "builddir.h"
#include "family.h"
#include "fccache.h"
#include "logdiag.h"
#include "passloop.h"
#include "sandbox.h"
#include "text.h"

namespace vornd::auth {

namespace {

void stamp(const AuthConfig& cfg, const std::optional<std::string>& cite_key, AuthOutcome& o,
           std::optional<std::string> mode_text, std::optional<reasons::Reason> fallback) {
    o.engine = engine_name(cfg.engine);
    o.engine_mode = std::move(mode_text);
    o.fallback_reason = std::move(fallback);
    o.warm_seeded = cite_key;
}

// The build folder after an abandoned DVI attempt: its family and its outputs go. The last
// good PDF stays: the attempt put it back as it ended (lastpdf.h).
void clean_for_native(const AuthConfig& cfg) {
    std::error_code ec;
    // canonical fails when the folder does not exist, for one; the configured path then serves as
    // it is.
    fs::path d = fs::canonical(cfg.build_dir, ec);
    if (ec) d = cfg.build_dir;
    for (const auto& f : publish::family_files(d)) {
        // Each removal drops its error, so a file that is missing or cannot be removed stops
        // neither the loop nor the native run.
        std::error_code rec;
        fs::remove(d / f, rec);
    }
    const std::string base = cfg.base();
    for (const char* ext : {".dvi", ".log", ".synctex.gz"}) {
        std::error_code rec;
        fs::remove(d / (base + ext), rec);
    }
}

// `mode` is used for the DVI attempt alone: both native runs here pass 4 and no shiplog.
Result<AuthOutcome> dvi_procedure(const AuthConfig& cfg, int mode, const KillSwitch& kill, const Progress& progress,
                                  const std::optional<fs::path>& shiplog, const JobTiming& timing,
                                  const std::optional<std::string>& cite_key) {
    const std::uint64_t fingerprint = mirror_fingerprint(cfg.mirror);
    if (cfg.sticky_cause) {
        const std::string code = reasons::Reason::engine_mode_fallback(*cfg.sticky_cause).code();
        // The sticky cause gives way only for content whose fingerprint is in dvi_proven; any
        // other content goes straight to the native run.
        if (cfg.dvi_proven.count(fingerprint)) {
            spdlog::info("stream un-latch: content matches a dvi-proven state; retrying the DVI route (sticky was {})",
                         code);
        } else {
            spdlog::info("sticky native mode ({}): dvi attempt skipped this job", code);
            auto r = run_job_mode(cfg, 4, kill, progress, std::nullopt, timing);
            if (!r) return r;
            // Tells a job that skipped DVI from one that tried it and fell back: the re-run below
            // leaves this flag alone.
            r->fallback_sticky = true;
            stamp(cfg, cite_key, *r, "native", reasons::Reason::engine_mode_fallback(*cfg.sticky_cause));
            return r;
        }
    }
    auto r = run_job_mode(cfg, mode, kill, progress, shiplog, timing);
    if (r) {
        r->dvi_fingerprint = fingerprint;
        // A sticky cause still set here means the fingerprint was proven, since the other branch
        // has returned.
        r->stream_unlatched = cfg.sticky_cause.has_value();
        stamp(cfg, cite_key, *r, "dvi", std::nullopt);
        return r;
    }
    const FallbackNeeded* fb = r.error().find<FallbackNeeded>();
    // Only a FallbackNeeded error earns a native run; any other ends the job as it is.
    if (!fb) return r;
    const FallbackNeeded request = *fb;
    const reasons::Reason reason = reasons::Reason::engine_mode_fallback(request.cause);
    spdlog::warn("DVI-mode compile aborted ({}); re-running the job in native {} mode (correct output, no streaming)",
                 reason.code(), engine_name(cfg.engine));
    clean_for_native(cfg);
    auto native = run_job_mode(cfg, 4, kill, progress, std::nullopt, timing);
    if (!native) return native;
    // Passes stay in the order they ran: two from the DVI attempt and three native ones give five
    // entries, the DVI ones first.
    std::vector<PassInfo> log = request.pass_log;
    log.insert(log.end(), native->pass_log.begin(), native->pass_log.end());
    native->pass_log = std::move(log);
    if (const auto& cf = request.convert_failure) {
        spdlog::warn("{} failed (exit {}) converting the DVI behind this fallback; capture tail: {}", cf->converter,
                     text::option_text(cf->exit_code), cf->tail);
        // The converter's failure becomes a user-visible error only if the native compile failed
        // too; after a good one it is just logged.
        if (!native->ok)
            native->errors.push_back(convert_failure_error(
                cf->converter, cf->exit_code,
                "the document was recompiled in native PDF mode and that compile failed too.", cf->tail));
    }
    stamp(cfg, cite_key, *native, "native", reason);
    return native;
}

}  // namespace

Result<AuthOutcome> run_job(const AuthConfig& cfg, const KillSwitch& kill, const Progress& progress,
                            const std::optional<fs::path>& shiplog, const JobTiming& timing) {
    if (cfg.engine == EngineKind::Xelatex) fccache::wait_for_start(kill);
    std::optional<std::string> cite_key;
    if (cfg.cite_seed) cite_key = maybe_warm_seed(*cfg.cite_seed, cfg.mirror, cfg.root, cfg.build_dir);
    // A placeholder that each case below overwrites; it is returned only for an engine value that
    // matches none.
    Result<AuthOutcome> r = Error::msg("no route");
    switch (cfg.engine) {
        case EngineKind::Xelatex:
            r = run_job_mode(cfg, 2, kill, progress, shiplog, timing);
            if (r) stamp(cfg, cite_key, *r, std::nullopt, std::nullopt);
            break;
        case EngineKind::Pdflatex:
            if (!cfg.pdflatex_dvi) {
                r = run_job_mode(cfg, 4, kill, progress, std::nullopt, timing);
                // Native by configuration, so no fallback reason is given, unlike the native
                // outcomes of dvi_procedure.
                if (r) stamp(cfg, cite_key, *r, "native", std::nullopt);
            } else {
                r = dvi_procedure(cfg, 0, kill, progress, shiplog, timing, cite_key);
            }
            break;
        case EngineKind::Lualatex:
            // Done ahead of dvi_procedure, so it precedes the DVI attempt and any native run
            // alike.
            sandbox::env::seed_luaotfload();
            r = dvi_procedure(cfg, 1, kill, progress, shiplog, timing, cite_key);
            break;
    }
    return r;
}

}  // namespace vornd::auth
