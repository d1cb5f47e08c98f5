// Jobs with install rounds: a failed compile's missing inputs are installed in rounds and
// the job rerun within its time budget; a successful compile's non-blocking misses wait for
// a follow-up round after the job reported; evidence a job could not deal with is stashed
// for the next one.
#include <spdlog/spdlog.h>

#include "logdiag.h"
#include "owndir.h"
#include "pkg_install.h"
#include "text.h"

namespace vornd::pkg {

namespace {

// Least time a rerun must have left, however short the last compile was.
constexpr auto kMinRerun = std::chrono::milliseconds(5000);
// Kinds that don't block a successful compile: run_job_with_install queues them for the follow-up
// round instead of holding up the result.
constexpr std::array<const char*, 4> kExit0Kinds = {"fd", "pkfont", "polyglossia", "babel-hyphen"};
// The names serve twice: they are matched against the pass log and build the log file name, as in
// vornd-dvipdfmx.tool.txt.
constexpr std::array<const char*, 2> kConverters = {"xdvipdfmx", "dvipdfmx"};

bool exit0_kind(const Detected& d) {
    for (const char* k : kExit0Kinds)
        if (std::string_view(d.kind) == k) return true;
    return false;
}

// Falls back to the path as given when it can't be resolved, for instance because the folder
// doesn't exist yet.
fs::path canonical_or(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
}

// Keeps order and repeats for messages and events; wire_set below drops both, so two rounds'
// missing inputs compare equal whatever order they were found in.
std::vector<std::string> wire_names(const pkg_detect::List& l) {
    std::vector<std::string> out;
    for (const auto& d : l) out.push_back(d.wire_name());
    return out;
}
std::set<std::string> wire_set(const pkg_detect::List& l) {
    std::set<std::string> out;
    for (const auto& d : l) out.insert(d.wire_name());
    return out;
}

// Where the install rounds' tools write their logs: the daemon's own folder beside the
// build folder, where no project's file can be (owndir.h), as the job's runs do; the
// converter's log is read back from there.
fs::path tool_log_dir(const auth::AuthConfig& config, const fs::path& build_dir) {
    // A failure to make the folder is only logged. The path is returned all the same, so the
    // compile isn't lost over a log location.
    auto own = auth::make_own_dir(config.mirror, build_dir);
    if (!own) spdlog::warn("{}", own.error().chain_text());
    return auth::own_dir(build_dir);
}

// Merging into an empty list leaves the rule for what counts as a duplicate to pkg_detect::merge,
// which also joins the evidence lists.
void dedupe(pkg_detect::List& l) {
    pkg_detect::List out;
    pkg_detect::merge(out, l);
    l = std::move(out);
}

}  // namespace

// Adds the note only to a failed or best-effort outcome; a full success is returned unchanged, so
// it never gains an error entry.
auth::AuthOutcome with_note(auth::AuthOutcome outcome, const char* note) {
    if (!outcome.ok || outcome.best_effort) outcome.errors.push_back(auth::TexError{note, std::nullopt, std::nullopt, true});
    return outcome;
}

void InstallCtx::stash_evidence(const pkg_detect::List& list) { pkg_detect::merge(stash, list); }

// The stamps must be erased while the queue still lists the needs. Without that, exit0_rounds
// would hold them as handled although no round ran, and a later job could leave them out of its
// queue.
void InstallCtx::abandon_followup() {
    for (const auto& d : followup) exit0_rounds.erase(d.needs);
    followup.clear();
    followup_armed = false;
}

// Loops over compile, evidence, install round and rerun. Each further trip either adds to rounds,
// which kSafetyBound limits, or is the single rerun for inputs that resolved without a round,
// which reran limits. An error from the runner is passed straight up; otherwise the caller gets
// the latest outcome, perhaps with a note.
Result<auth::AuthOutcome> run_job_with_install(const auth::AuthConfig& config, InstallCtx& ctx,
                                               const auth::KillSwitch& kill, const auth::Progress& progress,
                                               const std::optional<fs::path>& shiplog, const PkgSink& sink,
                                               const JobRun& runner) {
    const fs::path build_dir = canonical_or(config.build_dir);
    const fs::path root_dir = canonical_or(config.root_dir);
    const fs::path log_path = build_dir / (config.base() + ".log");
    const fs::path log_dir = tool_log_dir(config, build_dir);
    const auto budget = std::chrono::duration_cast<Clock::duration>(config.job_timeout);
    const Clock& clock = ctx.clock ? *ctx.clock : *Clock::system();
    const RoundSinks sinks{progress, sink};
    std::uint32_t rounds = 0;
    bool reran = false;
    bool exit0_handled = false;

    // Evidence left by an earlier job is installed before the first compile. With a refusal in
    // force the stash stays untouched.
    if (!ctx.stash.empty() && !ctx.refusal) {
        // A moved-from list has no promised content, so the stash is cleared explicitly before
        // anything can merge into it again.
        pkg_detect::List pre = std::move(ctx.stash);
        ctx.stash.clear();
        ctx.normalize_babel(pre, log_dir, sink);
        dedupe(pre);
        std::optional<PendingRepairs> pending;
        pkg_detect::List discarded;
        // Entries that resolve by now need no install. Their list is dropped, since the first
        // compile comes next in any case.
        std::erase_if(pre, [&](const Detected& d) { return !ctx.keep_unresolved(d, log_dir, pending, discarded); });
        if (!pre.empty()) {
            // This round counts toward the safety bound, but its result is ignored: the compile
            // runs whether or not something was installed.
            rounds = 1;
            (void)ctx.install_round(pre, 1, log_dir, sinks);
        }
    }

    // The budget starts only here, so the round for stashed evidence is not charged to the job.
    const auto start = clock.now();
    // Clamped at zero: with a budget of 60 s, 45 s spent leaves 15 s and 70 s spent leaves zero,
    // never a negative time.
    const auto left = [&] {
        const auto spent = clock.now() - start;
        return spent >= budget ? Clock::duration::zero() : budget - spent;
    };
    for (;;) {
        // Wall-clock time, unlike the budget's clock, because it is compared with a file's
        // modification time below.
        const auto run_start = std::chrono::system_clock::now();
        // Taken before the compile, so a change made to the tree while it ran shows up in
        // tree_changed.
        const TreeStamp stamp_before = tree_stamp(ctx.tl_root);
        auth::AuthConfig cfg = config;
        // A rerun gets only what earlier runs and rounds left over, in whole seconds rounded down:
        // 12.7 s left gives 12 s.
        cfg.job_timeout = std::chrono::duration_cast<std::chrono::seconds>(left());
        auto result = runner(cfg, kill, progress, shiplog);
        if (!result) return result;
        auth::AuthOutcome outcome = std::move(result).value();

        if (outcome.killed || kill.tripped()) {
            const auto written = file_mtime(log_path);
            // The log counts only if a pass ran and the file was written since this run began;
            // otherwise it describes an earlier compile. No round is opened after a kill: the
            // evidence waits in the stash for the next job.
            if (!ctx.refusal && outcome.passes != 0 && written && *written >= run_start) {
                // The log of a killed pass may end in half a line.
                pkg_detect::LogEvidence log = pkg_detect::read_log_evidence(log_path, true, {.whole_lines_only = true});
                pkg_detect::List ev = std::move(log.log);
                pkg_detect::merge(ev, log.lang);
                collect_missfont(ev, build_dir, root_dir);
                collect_blg(ev, build_dir, outcome.bib_tool);
                ctx.stash_evidence(ev);
            }
            return outcome;
        }
        // The note says that packages were installed but time ran out, so it needs an earlier
        // rerun and a spent budget. A timeout in the first run falls through to the AuthLatexError
        // test and is returned unchanged.
        if (reran && outcome.reason && outcome.reason->kind() == reasons::Kind::AuthTimeout &&
            left() == Clock::duration::zero()) {
            spdlog::warn("rerun {} ran out of the job budget ({}); the installed packages wait for the next compile",
                         rounds, text::duration_text(budget));
            return with_note(std::move(outcome), kNoteInstalledNoTime);
        }
        // Tested after the run, so jobs still compile when auto-install is off; they just get no
        // rounds.
        if (ctx.refusal) return outcome;
        pkg_detect::List evidence;
        if (!outcome.ok) {
            // Only a LaTeX error can stem from a missing input that an install would cure; other
            // failures are returned as they are.
            if (!outcome.reason || outcome.reason->kind() != reasons::Kind::AuthLatexError) return outcome;
            pkg_detect::LogEvidence log = pkg_detect::read_log_evidence(log_path, true);
            evidence = std::move(log.log);
            pkg_detect::merge(evidence, log.lang);
            collect_missfont(evidence, build_dir, root_dir);
            collect_blg(evidence, build_dir, outcome.bib_tool);
        } else {
            // A success is read for non-blocking misses. A best-effort result may still lack
            // inputs that matter, so the ordinary log and language evidence joins in.
            pkg_detect::LogEvidence log = pkg_detect::read_log_evidence(log_path, outcome.best_effort);
            evidence = std::move(log.exit0);
            if (outcome.best_effort) {
                pkg_detect::merge(evidence, log.log);
                pkg_detect::merge(evidence, log.lang);
            }
            collect_missfont(evidence, build_dir, root_dir);
            collect_blg(evidence, build_dir, outcome.bib_tool);
            pkg_detect::List bitmaps = std::move(log.bitmaps);
            for (const char* tool : kConverters) {
                bool ran = false;
                // A converter's log is read only if that converter is in this run's pass log; a
                // file left by an earlier run is ignored.
                for (const auto& p : outcome.pass_log) ran = ran || p.tool == tool;
                if (ran)
                    pkg_detect::merge(bitmaps, pkg_detect::detect_bitmap_fonts_converter(auth::read_log_lossy(
                                                   log_dir / ("vornd-" + std::string(tool) + ".tool.txt"))));
            }
            pkg_detect::merge(evidence, bitmaps);
        }
        if (evidence.empty()) return outcome;

        normalize_bitmap_fonts(evidence);
        ctx.normalize_babel(evidence, log_dir, sink);
        dedupe(evidence);
        // A rerun is expected to take as long as the compile just did, with a floor: 1200 ms of
        // wall time asks for 5000 ms, 9000 ms asks for 9000 ms.
        const Clock::duration need =
            std::max<Clock::duration>(std::chrono::milliseconds(outcome.wall_ms), kMinRerun);
        std::optional<PendingRepairs> pending;
        pkg_detect::List resolved;
        // Splits the evidence: what is still missing stays, and what can be found by now goes to
        // resolved, which may justify a rerun without any install.
        std::erase_if(evidence, [&](const Detected& d) { return !ctx.keep_unresolved(d, log_dir, pending, resolved); });
        const bool tree_changed = tree_stamp(ctx.tl_root) != stamp_before;

        bool no_resolved_rerun = false;
        if (outcome.ok) {
            // Only the rest lists can lead to a rerun inside this job; the exit0 lists feed the
            // follow-up.
            pkg_detect::List exit0, rest, exit0_resolved, rest_resolved;
            for (auto& d : evidence) (exit0_kind(d) ? exit0 : rest).push_back(d);
            for (auto& d : resolved) (exit0_kind(d) ? exit0_resolved : rest_resolved).push_back(d);
            if (!ctx.exit0_rounds.empty()) {
                const TreeStamp now_stamp = tree_stamp(ctx.tl_root);
                const PendingRepairs files = PendingRepairs::read(ctx.tl_root);
                // Drops needs that were handled before and have nothing new to try, so each
                // compile doesn't queue the same follow-up again.
                std::erase_if(exit0, [&](const Detected& d) { return !ctx.keep_unsettled(d, now_stamp, files); });
            }
            // A need that resolved because the tree changed calls for another compile though
            // nothing is left to install. Arming makes run_followup return true even with an empty
            // queue.
            if (tree_changed && !exit0_resolved.empty()) {
                bool fresh = ctx.exit0_rounds.empty();
                // Must be worked out before the loop below stamps these needs, or none of them
                // would look new and the follow-up would never be armed.
                for (const auto& d : exit0_resolved) fresh = fresh || !ctx.exit0_rounds.count(d.needs);
                if (fresh) ctx.followup_armed = true;
            }
            for (const auto& d : exit0_resolved) ctx.exit0_rounds[d.needs] = tree_stamp(ctx.tl_root);
            const TreeStamp s = tree_stamp(ctx.tl_root);
            for (const auto& d : exit0) ctx.exit0_rounds[d.needs] = s;
            pkg_detect::merge(ctx.followup, exit0);
            // Returns when nothing but non-blocking misses remain. On a second successful run
            // exit0_handled forces the return, so a success opens at most one round here.
            if (exit0_handled || (rest.empty() && rest_resolved.empty())) return outcome;
            evidence = std::move(rest);
            exit0_handled = true;
            // A rerun without an install makes sense only if inputs resolved because the tree
            // changed, and only if no rerun has happened yet.
            no_resolved_rerun = reran || !tree_changed || rest_resolved.empty();
        } else {
            no_resolved_rerun = reran || resolved.empty() || !tree_changed;
        }

        if (!evidence.empty()) {
            if (rounds >= kSafetyBound) {
                spdlog::warn("missing inputs remain after {} install rounds (safety bound {}); reporting the compile "
                             "result as-is: {}",
                             rounds, kSafetyBound, text::list_text(wire_names(evidence)));
                return outcome;
            }
            const std::set<std::string> names = wire_set(evidence);
            // The last definitive round dealt with exactly these names, so another would end the
            // same way. The exception is a pending repair that lists one of them, since finishing
            // it may still supply the file.
            if (ctx.last_definitive && *ctx.last_definitive == names) {
                const PendingRepairs files = PendingRepairs::read(ctx.tl_root);
                bool waiting = false;
                for (const auto& n : names) waiting = waiting || files.files.count(n);
                if (!waiting) {
                    spdlog::warn("missing set unchanged since the last definitive install round this session; "
                                 "stopping: {}",
                                 text::set_text(names));
                    return outcome;
                }
            }
            // Installing now would leave no time to use the result. The evidence is stashed
            // instead, and the next job's opening round takes it up.
            if (left() < need) {
                spdlog::warn("job budget ({}): {} left after {} install rounds, under the {} a rerun needs; no round "
                             "opens, the next compile installs {} first",
                             text::duration_text(budget), text::duration_text(left()), rounds, text::duration_text(need),
                             text::list_text(wire_names(evidence)));
                ctx.stash_evidence(evidence);
                return with_note(std::move(outcome), kNoteNextCompileFirst);
            }
            ++rounds;
            const RoundOutcome r = ctx.install_round(evidence, rounds, log_dir, sinks);
            if (r == RoundOutcome::TreeChanged) {
                // Measured again because the round itself used up budget. The packages stay
                // installed and serve the next compile.
                if (left() < need) {
                    spdlog::warn("job budget ({}): {} left after install round {}, under the {} a rerun needs; no "
                                 "rerun, reporting the compile result as-is",
                                 text::duration_text(budget), text::duration_text(left()), rounds,
                                 text::duration_text(need));
                    return with_note(std::move(outcome), kNoteInstalledNoTime);
                }
                if (kill.tripped()) return outcome;
                if (progress) progress("pkg:rerun:" + std::to_string(rounds));
                reran = true;
                continue;
            }
        }
        // Reached with nothing left to install, or after a round that didn't change the tree. What
        // remains is the one rerun for inputs that resolved by themselves.
        if (no_resolved_rerun || left() < need || kill.tripped()) return outcome;
        if (progress) progress("pkg:rerun:resolved");
        reran = true;
    }
}

// Returns true when another compile is worth running: this round changed the tree, or the job had
// armed the follow-up. The queue and the flag are taken over and cleared first, so an early return
// leaves nothing behind for a later job.
bool run_followup(const auth::AuthConfig& config, InstallCtx& ctx, const PkgSink& sink) {
    const bool armed = ctx.followup_armed;
    ctx.followup_armed = false;
    pkg_detect::List list = std::move(ctx.followup);
    ctx.followup.clear();
    if (ctx.refusal) return armed;
    std::erase_if(list, [&](const Detected& d) { return !ctx.installable_by_index(d, sink); });
    if (list.empty()) return armed;
    const fs::path log_dir = tool_log_dir(config, canonical_or(config.build_dir));
    bool seen = false;
    const PkgSink tracking = [&](PkgEvent e) {
        // seen is true while a listener has been told of work that no final Done has closed. A
        // Done that names a package, or one that doesn't continue, clears it.
        if (std::holds_alternative<PkgEvent::Resolving>(e.v) || std::holds_alternative<PkgEvent::Installing>(e.v))
            seen = true;
        else if (const auto* d = std::get_if<PkgEvent::Done>(&e.v))
            seen = d->package ? false : d->continues;
        // The event is moved only after it has been inspected.
        if (sink) sink(std::move(e));
    };
    // The two stamps bracket the round, so move_stamps gets the tree's state on either side of the
    // change this round made.
    const TreeStamp before = tree_stamp(ctx.tl_root);
    const RoundOutcome r = ctx.install_round_body(list, 1, log_dir, RoundSinks{nullptr, tracking});
    ctx.move_stamps(before, tree_stamp(ctx.tl_root));
    // Closes what was announced: without this Done, a listener that saw Resolving or Installing
    // would wait for an end that never comes.
    if (r != RoundOutcome::TreeChanged && seen) {
        reasons::Reason reason(reasons::Kind::PkgInstallFailed);
        std::string message = "no TeX Live package was installed for these files; the published PDF stays as it is";
        // The most specific cause wins: a refusal first, then a repository failure in this round,
        // then the general message.
        if (ctx.refusal) {
            reason = ctx.refusal->reason;
            message = ctx.refusal->message;
        } else if (ctx.repo_failed_this_round) {
            reason = reasons::Reason(reasons::Kind::PkgRepoUnreachable);
            message = "the package repository could not be reached";
        }
        if (sink)
            sink(PkgEvent{PkgEvent::Done{wire_names(list), std::nullopt, std::move(message), reason, 1, false, false}});
    }
    return r == RoundOutcome::TreeChanged || armed;
}

// The hooks capture the shared pointer by value, so the context lives as long as any of them. The
// jobs share that one context, which is how stash, queue and failure count pass from one job to
// the next.
auth::JobHooks job_hooks(std::shared_ptr<InstallCtx> ctx, Sender<auth::SchedEvent> events) {
    auth::JobHooks h;
    h.kill = ctx->kill;
    // The id is copied into the sink because the reference may be gone by the time an event is
    // sent.
    const auto sink_for = [events](const std::string& auth_id) -> PkgSink {
        return [events, auth_id](PkgEvent e) {
            (void)events.send(auth::SchedEvent{auth::SchedEvent::Pkg{auth_id, make_box<PkgEvent>(std::move(e))}});
        };
    };
    h.run = [ctx, sink_for](const auth::JobRunner& runner, const auth::AuthConfig& cfg, const auth::KillSwitch& kill,
                            const auth::Progress& progress, const std::optional<fs::path>& shiplog,
                            const std::string& auth_id) {
        return run_job_with_install(cfg, *ctx, kill, progress, shiplog, sink_for(auth_id), runner);
    };
    h.after = [ctx, sink_for](const auth::AuthConfig& cfg, bool succeeded, const std::string& auth_id) {
        if (ctx->followup.empty() && !ctx->followup_armed) return false;
        // A failed job published no result to improve on, so its queued misses are forgotten
        // rather than installed.
        if (!succeeded) {
            ctx->abandon_followup();
            return false;
        }
        const PkgSink sink = sink_for(auth_id);
        const bool arm = run_followup(cfg, *ctx, sink);
        // Sent only when no further compile is asked for; otherwise the follow-up isn't over yet.
        if (!arm) sink(PkgEvent{PkgEvent::FollowupEnded{}});
        return arm;
    };
    return h;
}

}  // namespace vornd::pkg
