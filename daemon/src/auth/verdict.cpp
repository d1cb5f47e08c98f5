// The end of a job: killed, failed with a reason, done, or done best-effort (an errored
// last pass whose complete output is published with its errors), with the structural-
// collapse guard that keeps a badly shrunken errored compile from replacing the
// published document.
#include <spdlog/spdlog.h>

#include <system_error>

#include "biber.h"
#include "family.h"
#include "logdiag.h"
#include "pathx.h"
#include "phases.h"
#include "text.h"

namespace vornd::auth {

namespace {

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The end of a job whose errored pass's output could not be put back: infra:io, with one
// error that names the build folder, the file and the cause (the system's word for it,
// ENOSPC or EDQUOT on a volume without room).
EndFail not_put_back_end(const fs::path& build, std::uint32_t pass, const Error& failed) {
    TexError e;
    e.message = "vornd could not put the output of pass " + std::to_string(pass) + " back into the build folder " +
                text::quoted(pathx::slash(build)) + " (" + failed.chain_text() +
                "); the compile stopped and nothing is published.";
    spdlog::error("{}", e.message);
    return EndFail{reasons::Kind::InfraIo, {std::move(e)}};
}

AuthOutcome killed_outcome(const JobCtx& ctx, const JobState& st) {
    AuthOutcome o;
    o.killed = true;
    o.reason = reasons::Reason(reasons::Kind::AuthKilledSuperseded);
    o.passes = st.n;
    o.pass_log = st.pass_log;
    o.bib_tool = st.bib_tool;
    o.log_path = ctx.in_build(".log");
    o.wall_ms = ctx.wall_ms();
    return o;
}

// The errors every verdict appends after the TeX errors: failed bibliography tools, veto
// notes, .bbl version errors, index notes, held files.
std::vector<TexError> tool_errors(const JobCtx& ctx, JobState& st, const LogFacts& log, std::size_t* bbl_count) {
    std::vector<TexError> out;
    for (const auto& f : st.bib_failures) out.push_back(bib_failure_error(f));
    for (const auto& [k, n] : st.bib_notes) out.push_back(n);
    auto bbl = bbl_version_errors(st.ignored_bbls, ctx.B, log, st.bib_skipped);
    if (bbl_count) *bbl_count = bbl.size();
    out.insert(out.end(), bbl.begin(), bbl.end());
    for (const auto& [k, n] : st.index_notes) out.push_back(n);
    if (auto held = held_files_error(st.discards.held)) out.push_back(*held);
    return out;
}

void fill_common(const JobCtx& ctx, const JobState& st, const LoopEnd& end, AuthOutcome& o) {
    o.converged = end.converged;
    o.non_convergence = end.non_convergence;
    o.passes = st.n;
    o.pass_log = st.pass_log;
    o.bib_failures = st.bib_failures;
    o.bib_skipped = st.bib_skipped;
    o.bib_tool = st.bib_tool;
    o.aux_tools = st.aux_tools;
    o.reused = st.reused;
    o.feed = st.feed;
    // The path the host is told: the job's own PDF goes there when the job is answered ok.
    if (is_regular(made_pdf(ctx))) o.pdf_path = ctx.in_build(".pdf");
    if (is_regular(ctx.in_build(".log"))) o.log_path = ctx.in_build(".log");
    if (is_regular(ctx.in_build(".synctex.gz"))) o.synctex_path = ctx.in_build(".synctex.gz");
    o.wall_ms = ctx.wall_ms();
}

Result<AuthOutcome> verdict(const JobCtx& ctx, JobState& st, const LoopEnd& end) {
    const bool pdf = is_regular(made_pdf(ctx));
    const LogFacts log = read_log_facts(ctx.in_build(".log"));
    const auto unpublished = publish::unpublished_of(log.openouts);
    if (end.converged && !unpublished.empty())
        spdlog::info("auth_done.aux_sum withheld: the last pass wrote {}, read back by TeX but never published",
                     text::list_text(unpublished));
    std::optional<std::uint64_t> aux_sum;
    if (end.converged && is_regular(ctx.in_build(".log")) && unpublished.empty()) aux_sum = st.last_sum;
    const char* ext = ctx.route == Route::Xdv ? "xdv" : ctx.route == Route::Dvi ? "dvi" : "pdf";

    if (!st.be_errors) {
        const bool clean = !st.last_failed;
        AuthOutcome o;
        o.pages = log.written(ext);
        // A PDF counts only when this job's last pass wrote the output it came from.
        o.ok = clean && pdf && o.pages && (ctx.route == Route::Native || st.converted);
        o.errors = log.errors;
        std::size_t bbl_count = 0;
        auto more = tool_errors(ctx, st, log, &bbl_count);
        o.errors.insert(o.errors.end(), more.begin(), more.end());
        if (!o.ok && o.errors.empty() && log.no_pages) {
            TexError e;
            e.message = "the document produced no pages of output; the previously published document is kept.";
            o.errors.push_back(e);
        }
        o.best_effort = o.ok && bbl_count > 0;
        if (auto n = clean_drop_notice(ctx.cfg.best_effort, o.ok, ctx.cfg.published_pages, o.pages))
            o.notices.push_back(*n);
        if (!o.ok)
            o.reason = reasons::Reason(reasons::Kind::AuthLatexError);
        else if (!end.converged)
            o.reason = reasons::Reason(reasons::Kind::AuthMaxPasses);
        else if (o.best_effort)
            o.reason = reasons::Reason(reasons::Kind::AuthBestEffort);
        fill_common(ctx, st, end, o);
        o.aux_sum = aux_sum;
        if (!o.ok) o.feed.reset();
        return o;
    }

    std::optional<std::uint64_t> count;
    const bool complete = pdf && ctx.route != Route::Dvi && (ctx.route != Route::Xdv || st.converted) &&
                          (ctx.route != Route::Native || log.written("pdf"));
    if (complete) count = pdf_page_count(made_pdf(ctx));
    if (!count) {
        AuthOutcome o = fail_outcome(ctx, st, reasons::Kind::AuthLatexError, st.n);
        o.errors = *st.be_errors;
        return o;
    }
    if (ctx.cfg.best_effort && ctx.cfg.published_pages && page_drop(*ctx.cfg.published_pages, *count)) {
        AuthOutcome o = fail_outcome(ctx, st, reasons::Kind::AuthStructuralCollapse, st.n);
        CollapseInfo c{*ctx.cfg.published_pages, *count};
        o.errors = *st.be_errors;
        o.errors.push_back(collapse_error(c));
        o.structural_collapse = c;
        o.pages = count;
        return o;
    }
    AuthOutcome o;
    o.errors = *st.be_errors;
    if (o.errors.empty()) {
        TexError e;
        e.message = ctx.engine + " reported errors (nonzero exit; see the log) but produced a complete " +
                    std::to_string(*count) + "-page document; published best-effort.";
        o.errors.push_back(e);
    }
    auto more = tool_errors(ctx, st, log, nullptr);
    o.errors.insert(o.errors.end(), more.begin(), more.end());
    o.ok = true;
    o.best_effort = true;
    o.reason = reasons::Reason(reasons::Kind::AuthBestEffort);
    fill_common(ctx, st, end, o);
    o.pages = count;
    o.aux_sum = aux_sum;
    return o;
}

}  // namespace

AuthOutcome fail_outcome(const JobCtx& ctx, const JobState& st, reasons::Reason reason, std::uint32_t passes) {
    AuthOutcome o;
    o.reason = std::move(reason);
    o.passes = passes;
    o.pass_log = st.pass_log;
    o.bib_tool = st.bib_tool;
    if (is_regular(ctx.in_build(".log"))) o.log_path = ctx.in_build(".log");
    o.wall_ms = ctx.wall_ms();
    return o;
}

Result<AuthOutcome> conclude(const JobCtx& ctx, JobState& st, JobEnd end) {
    if (std::holds_alternative<EndKilled>(end)) return killed_outcome(ctx, st);
    if (auto* t = std::get_if<EndTimeout>(&end)) {
        if (st.snapshot) {
            LoopEnd le;
            le.be = BeFallback{BeFallback::TimedOut{t->stage}};
            return after_loop(ctx, st, le);
        }
        return fail_outcome(ctx, st, reasons::Kind::AuthTimeout, st.n);
    }
    if (auto* f = std::get_if<EndFail>(&end)) {
        AuthOutcome o = fail_outcome(ctx, st, f->reason, st.n);
        o.errors = std::move(f->errors);
        return o;
    }
    if (auto* e = std::get_if<EndError>(&end)) return std::move(e->error);
    auto& fb = std::get<EndFallback>(end);
    return FallbackNeeded{fb.cause, st.pass_log, fb.convert_failure}.into_error();
}

Result<AuthOutcome> after_loop(const JobCtx& ctx, JobState& st, const LoopEnd& end) {
    if (ctx.kill.tripped()) return killed_outcome(ctx, st);
    if (end.be && st.snapshot) {
        const std::uint32_t pass = st.snapshot_pass.value_or(st.n);
        std::string detail;
        if (st.be_errors && !st.be_errors->empty()) detail = st.be_errors->front().message;
        auto restored = restore_errored_pass(ctx.B);
        if (!restored) {
            spdlog::warn("putting pass {}'s output back failed: {}", pass, restored.error().chain_text());
            // The build folder holds neither pass's output whole now, whatever the cause (no
            // room, a read refused, something in the way): nothing of it is published, and
            // the job ends for what the daemon could not do, not for the document (the
            // job's end puts back the last good auxiliary files).
            return conclude(ctx, st, not_put_back_end(ctx.B, pass, restored.error()));
        }
        if (*restored) {
            st.restored = true;
            st.log = read_log_facts(ctx.in_build(".log"));
            st.last_failed = true;
            auto errors = st.log.errors;
            TexError note;
            note.message =
                end.be->message(pass, std::holds_alternative<BeFallback::NoOutput>(end.be->why) ? detail : "");
            errors.push_back(note);
            spdlog::warn("{}; publishing pass {}'s output best-effort", note.message, pass);
            st.be_errors = std::move(errors);
            st.snapshot = false;
        } else if (std::holds_alternative<BeFallback::TimedOut>(end.be->why)) {
            return fail_outcome(ctx, st, reasons::Kind::AuthTimeout, st.n);
        }
    }
    remove_best_effort_snapshot(ctx.B);
    if (auto stop = convert_to_pdf(ctx, st)) return conclude(ctx, st, std::move(*stop));
    return verdict(ctx, st, end);
}

}  // namespace vornd::auth
