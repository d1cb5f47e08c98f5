// The judgement of each engine pass, the two ways a job starts over (the pass-1 retry and
// the restart from an empty family), the best-effort snapshot, and the rerun decision.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>

#include "biber.h"
#include "bibtex.h"
#include "family.h"
#include "lines.h"
#include "logdiag.h"
#include "pathx.h"
#include "phases.h"
#include "text.h"

namespace vornd::auth {

namespace {

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as
// not regular.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::vector<std::string> slash_all(const std::vector<fs::path>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(pathx::slash(p));
    return out;
}

// Takes the family as it now stands for the starting point, so the next rerun_decision compares
// against it. Call it after files have been removed, not before.
void reset_history(const JobCtx& ctx, JobState& st) {
    const std::uint64_t s = publish::family_checksum(ctx.B);
    st.history = {s};
    st.prev_sum = s;
}

// The files and both state fields go together: st.snapshot left true would promise a fallback that
// is no longer on disk.
void drop_snapshot(const JobCtx& ctx, JobState& st) {
    remove_best_effort_snapshot(ctx.B);
    st.snapshot = false;
    st.snapshot_pass.reset();
}

}  // namespace

// Copies the aux family, the output, the log and the SyncTeX file aside as the fallback for a
// later pass that writes nothing. An empty result does not prove that a snapshot exists, since a
// failed copy may also return none; st.snapshot tells.
std::optional<JobEnd> take_snapshot(const JobCtx& ctx, JobState& st) {
    const fs::path dir = best_effort_snapshot_dir(ctx.B);
    // The earlier copy goes first, so that files of two passes never mix in one snapshot.
    remove_best_effort_snapshot(ctx.B);
    std::vector<fs::path> files = publish::family_files(ctx.B);
    for (const std::string& ext : {std::string(".") + ctx.out_ext(), std::string(".log"), std::string(".synctex.gz")})
        if (is_regular(ctx.in_build(ext))) files.push_back(ctx.job + ext);
    for (const auto& f : files) {
        std::error_code cec;
        fs::create_directories((dir / f).parent_path(), cec);
        // A directory that could not be made is turned into the same kind of error as a failed
        // copy, so both take the one path below.
        Status copied = cec ? Status(Error::os(cec.value())) : pathx::copy_whole(ctx.B / f, dir / f);
        if (!copied) {
            spdlog::warn("best-effort snapshot of {} failed ({}); no fallback for this pass",
                         text::quoted(pathx::slash(f)), copied.error().chain_text());
            drop_snapshot(ctx, st);
            // A volume with no room for the copy has none for the passes after it either,
            // and without the copy their end would be told as the document's.
            return no_room_end(ctx.B, copied.error());
        }
    }
    // Set only once every file is copied, so a partial copy is never offered as a fallback.
    st.snapshot = true;
    st.snapshot_pass = st.n;
    return std::nullopt;
}

// Settles a pass in a fixed order: the one retry of pass 1, then failure or success, then the
// carried files to discard. Only a pass that gets through all of it without a restart returns
// go().
Step analyse_pass(const JobCtx& ctx, JobState& st, const ToolRun& run) {
    st.log = read_log_facts(ctx.in_build(".log"));
    st.carried.note_written(ctx.B, ctx.job, st.log.openouts);
    if (ctx.route == Route::Dvi && st.log.dvi_mode_refused)
        return Step::halt(EndFallback{reasons::FallbackCause::PdfModePrimitive, std::nullopt});

    const bool failed = run.exit_code != 0;
    st.last_failed = failed;
    // Output despite errors counts only in best-effort mode and off the DVI route. It also rules
    // out the retry below, since such a pass is worth continuing from.
    const bool written = ctx.route != Route::Dvi && ctx.cfg.best_effort && st.log.written(ctx.out_ext()).has_value();

    if (st.n == 1 && failed && !st.retry_done && !written) {
        const auto family = publish::family_files(ctx.B);
        // Set even when the family is empty. With nothing to remove, a second run would start from
        // the same state, so the failure is handled below instead.
        st.retry_done = true;
        if (!family.empty()) {
            for (const auto& f : family) {
                std::error_code ec;
                fs::remove(ctx.B / f, ec);
            }
            spdlog::warn("pass 1 failed; removed possibly-torn aux family from build.tmp and retrying once: {}",
                         text::list_text(slash_all(family)));
            // The removal made the old checksum, tool memos and carried files stale, so all three
            // are taken afresh before the next pass.
            reset_history(ctx, st);
            st.forget_tool_memos();
            st.carried = CarriedToolFiles::take(ctx.B, ctx.job);
            // Pass 1 is left out of the count that rerun_decision holds against its cap.
            st.restart_base = 1;
            return Step::next();
        }
    }

    if (failed) {
        if (ctx.route == Route::Dvi)
            return Step::halt(EndFallback{reasons::FallbackCause::DviCompileFailed, std::nullopt});
        if (!ctx.cfg.best_effort) return Step::halt(EndFail{reasons::Kind::AuthLatexError, st.log.errors});
        st.be_errors = st.log.errors;
        if (written) {
            if (auto end = take_snapshot(ctx, st)) return Step::halt(std::move(*end));
            spdlog::info(
                "{} pass {} reported LaTeX errors but wrote its output; continuing the pass loop "
                "(bibliography + reruns) — the outcome stays best-effort while the latest pass errors",
                ctx.engine, st.n);
        } else {
            // With no output from this pass the loop ends here, falling back on the snapshot of an
            // earlier pass if there is one.
            LoopEnd end;
            if (st.snapshot) end.be = BeFallback{BeFallback::NoOutput{st.n}};
            return Step::finish(end);
        }
    } else {
        // A clean pass supersedes the errors and the snapshot of the passes before it.
        st.be_errors.reset();
        if (st.snapshot) drop_snapshot(ctx, st);
    }

    if (ctx.route == Route::Dvi)
        if (auto end = dvi_post_pass_guards(ctx, st)) return Step::halt(std::move(*end));

    // Both flags speak for this pass alone: apply() below may set them, then restart is read here
    // and in aux_tool_phase, removed in rerun_decision.
    st.discards.restart = false;
    st.discards.removed = false;
    std::vector<std::string> bibdata;
    const std::string bcf = ctx.job + ".bcf";
    // The same test by which aux_tool_phase picks biber: the .aux files are searched for databases
    // only when the job has no .bcf of its own.
    if (!(is_regular(ctx.B / bcf) && !st.carried.is_held(bcf)))
        bibdata = aux_input_closure(ctx.in_build(".aux"), ctx.B).bibdata().first;
    auto candidates = st.carried.retire_unrequested(ctx.B, ctx.job, bibdata,
                                                    [](std::string_view b) { return bbl_format_version(b); });
    st.discards.apply(ctx.B, ctx.in_build(".log"), candidates);
    // One restart per job: restart_from_empty sets st.restarted, so a later request is passed over
    // and cannot loop.
    if (st.discards.restart && !st.restarted) {
        restart_from_empty(ctx, st);
        return Step::next();
    }
    return Step::go();
}

// Also called from aux_tool_phase. The caller must return next() afterwards, because the files the
// later phases work on are gone.
void restart_from_empty(const JobCtx& ctx, JobState& st) {
    // The passes so far no longer count towards the cap.
    st.restart_base = st.n;
    std::vector<std::string> removed;
    for (const auto& f : publish::family_files(ctx.B)) {
        const std::string s = pathx::slash(f);
        if (of_other_root(s, st.carried.other_roots)) continue;
        auto r = remove_held(ctx.B / f);
        if (r) {
            removed.push_back(s);
            continue;
        }
        spdlog::warn("could not remove {} for the restart ({})", text::quoted(s), r.error().message());
        // A file that would not go is remembered as held, except for raw indexes, .bcf files and
        // the names is_blx_name matches.
        if (!s.ends_with(".idx") && !s.ends_with(".bcf") && !is_blx_name(s, ctx.job, ".aux"))
            st.discards.held.push_back(f);
    }
    purge_carried_inputs(ctx.B, !ctx.rel.empty());
    spdlog::warn("restarting the job from an empty aux family; removed {}", text::list_text(removed));
    // Only now, after the removals and the purge, does the checksum describe what the next pass
    // starts from.
    reset_history(ctx, st);
    st.forget_tool_memos();
    st.bib_notes.clear();
    st.ignored_bbls.clear();
    st.bib_skipped = false;
    st.index_notes.clear();
    st.be_errors.reset();
    if (st.snapshot) drop_snapshot(ctx, st);
    st.carried = CarriedToolFiles::take(ctx.B, ctx.job);
    st.restarted = true;
}

// Compares the family's checksum with that of the pass before and ends the loop as converged,
// oscillating or out of passes, or else asks for another pass.
Step rerun_decision(const JobCtx& ctx, JobState& st) {
    const std::uint64_t s = publish::family_checksum(ctx.B);
    st.last_sum = s;
    if (st.discards.removed) {
        // Files removed on purpose change the checksum, so a match with an older one would not
        // show that the document oscillates.
        st.history.clear();
    } else if (s != st.prev_sum) {
        // A sum seen before and since left means a cycle. With history {A, B} and A now,
        // history[0] is A and history[1] is not, so the loop ends rather than swing between them
        // up to the cap.
        for (std::size_t i = 0; i + 1 < st.history.size(); ++i)
            if (st.history[i] == s && st.history[i + 1] != s) {
                st.history.push_back(s);
                st.prev_sum = s;
                LoopEnd end;
                end.non_convergence = "oscillating";
                return Step::finish(end);
            }
    }
    st.history.push_back(s);
    // An undefined citation asks for a pass only when the bibliography tool has just run;
    // otherwise another pass would have nothing new to resolve it with.
    const bool wanted = s != st.prev_sum || st.log.rerun ||
                        (st.bib_ran_this_pass && (st.log.please_rerun || st.log.citation_undefined));
    if (!wanted) {
        LoopEnd end;
        end.converged = true;
        return Step::finish(end);
    }
    // The extra passes are granted only after a clean pass. With max_repeat 4, extra_passes 2 and
    // restart_base 1, the loop stops after pass 7, or after pass 5 if that one failed.
    const std::uint32_t cap = st.last_failed ? ctx.cfg.max_repeat : ctx.cfg.max_repeat + ctx.cfg.extra_passes;
    if (st.n - st.restart_base >= cap) {
        LoopEnd end;
        end.non_convergence = "cap_exhausted";
        return Step::finish(end);
    }
    st.prev_sum = s;
    return Step::next();
}

}  // namespace vornd::auth
