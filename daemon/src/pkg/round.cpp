// One install round: every miss of a run planned into packages, one locked `tlmgr install`
// for all of them, one verification, and a package event for every step.
#include <spdlog/spdlog.h>

#include "lines.h"
#include "pkg_install.h"
#include "pkg_locked.h"
#include "text.h"

namespace vornd::pkg {

namespace {

using Plan = std::map<std::string, PkgPlan>;

std::string pairs_text(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? ", (" : "(") + text::quoted(items[i].first) + ", " + text::quoted(items[i].second) + ")";
    return out + "]";
}

// The parameters put the reason before the message, while Done takes them the other way round. The
// last two flags are both bool, so the compiler would not notice if a call swapped them.
PkgEvent done(std::vector<std::string> files, std::optional<std::string> package, std::optional<reasons::Reason> reason,
              std::optional<std::string> message, std::uint32_t round, bool ok, bool continues) {
    return PkgEvent{PkgEvent::Done{std::move(files), std::move(package), std::move(message), std::move(reason), round,
                                   ok, continues}};
}

}  // namespace

// Carries entries stamped with the tree as it was before the round over to its new stamp.
// Otherwise the round's own changes would look like a changed tree to keep_unsettled and reopen
// evidence that had its turn. Entries with an older stamp stay as they are.
void InstallCtx::move_stamps(const TreeStamp& before, const TreeStamp& after) {
    for (auto& [needs, stamp] : exit0_rounds)
        if (stamp == before) stamp = after;
}

// Wraps the body so that its many early returns all pass through move_stamps.
RoundOutcome InstallCtx::install_round(const pkg_detect::List& detections, std::uint32_t round,
                                       const fs::path& log_dir, const RoundSinks& sinks) {
    const TreeStamp before = tree_stamp(tl_root);
    const RoundOutcome r = install_round_body(detections, round, log_dir, sinks);
    move_stamps(before, tree_stamp(tl_root));
    return r;
}

// Evidence becomes a plan keyed by package, the plan is thinned out, and what remains is installed
// with one command and verified. TreeChanged means that this process or another one added
// packages, NothingNew that the round ended without new files, and Stopped that it could not go
// on.
RoundOutcome InstallCtx::install_round_body(const pkg_detect::List& detections, std::uint32_t round,
                                            const fs::path& log_dir, const RoundSinks& sinks) {
    const auto send = [&](PkgEvent e) {
        if (sinks.events) sinks.events(std::move(e));
    };
    repo_failed_this_round = false;
    skew_blocked.clear();

    // A set removes duplicates and fixes the order, which makes it comparable with
    // last_definitive.
    std::set<std::string> missing;
    for (const auto& d : detections) missing.insert(d.wire_name());
    PendingRepairs pending = PendingRepairs::read(tl_root);
    const auto pending_among = [&](const std::set<std::string>& names) {
        for (const auto& n : names)
            if (pending.files.count(n)) return true;
        return false;
    };
    // Stops a loop in which the same inputs stay missing after an install that gave a clear
    // result. A pending repair among them is the exception, since repeating the install can then
    // still help.
    if (last_definitive && *last_definitive == missing && !pending_among(missing)) {
        spdlog::warn("missing set unchanged since the last definitive install round this session; stopping: {}",
                     text::set_text(missing));
        return RoundOutcome::Stopped;
    }
    const std::vector<std::string> files(missing.begin(), missing.end());
    send(PkgEvent{PkgEvent::Resolving{files, round}});
    if (sinks.progress) sinks.progress("pkg:resolving:" + std::to_string(round));

    // The session's switch stops the wait, so a cancel or a shutdown never waits out the
    // install timeout behind another process's lock.
    auto locked = acquire_lock_unless_killed(tl_root, opts.install_timeout, &kill);
    if (!locked) {
        send(done(files, std::nullopt, reasons::Reason(reasons::Kind::PkgInstallFailed), locked.error().chain_text(),
                  round, false, false));
        return RoundOutcome::Stopped;
    }
    // Held in an optional so that the lock can later be moved into the Installed event. Until then
    // it covers planning, the install and the verification.
    std::optional<InstallLock> lock(std::move(locked).value());

    Plan plan;
    std::vector<std::string> skew_list;
    std::vector<std::pair<std::string, std::string>> unmapped;
    const std::vector<const char*> quiet_kinds = {"missfont", "pkfont", "fd"};
    for (const auto& d : detections) {
        std::optional<Resolution> res;
        if (!unmappable.count(d.needs)) res = resolve(d, log_dir, sinks.events);
        if (res) {
            // Needs with the same owner share one entry: two files of one package give one install
            // argument and two files to verify. The map also sorts the packages, so the command
            // line does not depend on the order of the evidence.
            PkgPlan& p = plan[res->package];
            if (res->verify_file) p.verify_files.push_back(*res->verify_file);
            p.inputs.push_back(d.wire_name());
        } else if (skew_blocked.count(d.needs)) {
            skew_list.push_back(d.wire_name());
        } else {
            unmapped.emplace_back(d.kind, d.wire_name());
        }
    }
    // Tested after the loop because resolving may itself bring about the refusal.
    if (refusal) {
        send(done(files, std::nullopt, refusal->reason, refusal->message, round, false, false));
        return RoundOutcome::Stopped;
    }
    if (skew_message) {
        // The message is taken out and cleared so that a later round does not report it again. The
        // last argument tells listeners whether the round goes on with other packages.
        std::string m = std::move(*skew_message);
        skew_message.reset();
        send(done(skew_list, std::nullopt, reasons::Reason(reasons::Kind::PkgRepoRevisionSkew), std::move(m), round,
                  false, !plan.empty()));
    }
    if (!unmapped.empty()) {
        spdlog::warn("unmappable missing inputs (structured evidence only): {}", pairs_text(unmapped));
        std::vector<std::string> names;
        for (const auto& [kind, name] : unmapped) {
            bool quiet = false;
            // Evidence of these kinds is logged above but left out of the event; if nothing else
            // is unmapped, no event is sent.
            for (const char* q : quiet_kinds) quiet = quiet || kind == q;
            if (!quiet) names.push_back(name);
        }
        if (!names.empty())
            send(done(names, std::nullopt, reasons::Reason(reasons::Kind::AuthMissingInput),
                      "missing inputs could not be mapped to installable packages", round, false, !plan.empty()));
    }
    std::vector<std::string> attempted_list;
    for (auto it = plan.begin(); it != plan.end();) {
        bool retry = false;
        // One verify file that awaits repair is enough to let an attempted package run again.
        for (const auto& f : it->second.verify_files) retry = retry || pending.files.count(f) > 0;
        if (attempted.count(it->first) && !retry) {
            attempted_list.insert(attempted_list.end(), it->second.inputs.begin(), it->second.inputs.end());
            it = plan.erase(it);
        } else {
            ++it;
        }
    }
    if (!attempted_list.empty())
        send(done(attempted_list, std::nullopt, reasons::Reason(reasons::Kind::PkgInstallFailed),
                  plan.empty() ? "every candidate package was already attempted in this session; the inputs are still "
                                 "missing"
                               : "some candidate packages were already attempted in this session and are not retried; "
                                 "the remaining candidates proceed",
                  round, false, !plan.empty()));
    if (plan.empty()) return RoundOutcome::Stopped;

    // Installed meanwhile by another process?
    std::uint32_t others = 0;
    // Read afresh instead of using pending, which dates from before the wait for the lock; another
    // process may have finished or recorded an install in between.
    std::optional<PendingRepairs> fresh;
    std::optional<std::set<std::string>> recorded;
    for (auto it = plan.begin(); it != plan.end();) {
        // A package without a verify file cannot be shown to be present, so it stays in the plan.
        bool all = !it->second.verify_files.empty();
        for (const auto& f : it->second.verify_files)
            if (!(all = already_resolves(f, log_dir, fresh))) break;
        if (!all) {
            ++it;
            continue;
        }
        if (!recorded) recorded = recorded_installs(tl_root);
        // The files resolve, yet a record says that the install did not finish. That is reported
        // as an unreachable repository and not added to others, because the package is not
        // complete.
        if (recorded->count(it->first)) {
            spdlog::info("another process's install of {} could not reach the package repository; its repair waits for it",
                         it->first);
            send(done({}, it->first, reasons::Reason(reasons::Kind::PkgRepoUnreachable),
                      "the package repository does not answer: " + it->first + " is repaired once it does", round, false,
                      false));
        } else {
            spdlog::info("{} already installed by another process; skipping", it->first);
            ++others;
        }
        it = plan.erase(it);
    }
    // Gives the lock away with the event, so this must be the last step of the round and nothing
    // after it may use the lock. The ls-R file is restored first, while the lock is still held.
    const auto installed = [&]() {
        ensure_ls_r(log_dir);
        send(PkgEvent{PkgEvent::Installed{std::move(lock)}});
        return RoundOutcome::TreeChanged;
    };
    if (plan.empty()) return others > 0 ? installed() : RoundOutcome::NothingNew;

    for (const auto& [package, p] : plan) send(PkgEvent{PkgEvent::Installing{package, round}});
    if (sinks.progress) sinks.progress("pkg:tlmgr");

    std::vector<std::string> args = {"--repository", opts.tl_repo, "install"};
    for (const auto& [package, p] : plan) args.push_back(package);
    TlmgrCall call{tools.tlmgr, {{"TEXLIVE_PREFER_OWN", "1"}}, opts.install_timeout, kill,
                   log_dir / ("vornd-tlmgr-install-" + std::to_string(round) + ".tool.txt")};
    auto run = run_tlmgr_locked(*lock, call, args, tl_root);
    const std::string output = read_log(call.tool_log);
    const auto report_all = [&](const reasons::Reason& reason, const std::string& message) {
        for (const auto& [package, p] : plan) send(done({}, package, reason, message, round, false, false));
    };
    if (!run) {
        report_all(reasons::Reason::pkg_tool_missing("tlmgr"), run.error().chain_text());
        // Even when this process's own install fails, packages from another process have changed
        // the tree, and TreeChanged reports that.
        return others > 0 ? installed() : RoundOutcome::Stopped;
    }
    const auth::ToolRun& r = run.value();
    // A cancelled run ends without events and without marking its packages as attempted.
    if (r.killed) return RoundOutcome::Stopped;
    if (r.timed_out) {
        report_all(reasons::Reason(reasons::Kind::PkgInstallFailed),
                   "tlmgr install timed out after " + text::duration_text(opts.install_timeout));
        return others > 0 ? installed() : RoundOutcome::Stopped;
    }
    // A run whose only failure was the format rebuild, repaired since, installed its packages.
    if (r.exit_code == 0 || (r.postaction_repair && r.postaction_repair->ok())) {
        repo_failures = 0;
        for (const auto& [package, p] : plan) attempted.insert(package);
        last_definitive = missing;
        // gave_up forgets its answer once asked, so the answers are gathered here for both the
        // verification and the messages below.
        std::set<std::string> gave_up_set;
        for (const auto& [package, p] : plan)
            if (gave_up(tl_root, package)) gave_up_set.insert(package);
        const auto verified = verify_plan(plan, gave_up_set, log_dir);
        const Failures failures = Failures::of(output);
        const Answer answer = known_answer(opts.tl_repo);
        bool changed = false;
        const std::string tail = tail_of(output, 400);
        for (const auto& [package, p] : plan) {
            if (verified.at(package)) {
                send(done({}, package, std::nullopt, std::nullopt, round, true, false));
                changed = true;
                continue;
            }
            // A download failure that the output ties to no package is held against each
            // unverified one, as it could have been any of them.
            const bool download_failed = failures.unattributed_download || failures.download_failed.count(package);
            const bool reachable = answer == Answer::Yes;
            // The repository is blamed only if a download failed and the repository is not known
            // to answer. A failed download with answer Yes is therefore PkgInstallFailed, and with
            // another answer PkgRepoUnreachable.
            const bool fine = !download_failed || reachable;
            std::string message;
            if (gave_up_set.count(package))
                message = "giving up on " + package + ": its interrupted install was repaired " +
                          std::to_string(kRepairLimit) + " times without success (the next install of it starts afresh): " +
                          tail;
            else if (fine && reachable && download_failed)
                message = "the package repository answers, but the download of " + package + " did not succeed: " + tail;
            else if (fine)
                message = "tlmgr exited 0 but " + text::list_text(p.verify_files) +
                          " still does not resolve (per-package failures are only logged): " + tail;
            else
                message = "the package repository could not provide " + package + " (its download did not succeed): " + tail;
            send(done(p.inputs, package,
                      reasons::Reason(fine ? reasons::Kind::PkgInstallFailed : reasons::Kind::PkgRepoUnreachable),
                      std::move(message), round, false, false));
        }
        if (changed || others > 0) return installed();
        return RoundOutcome::NothingNew;
    }
    std::optional<std::string> extra;
    if (r.postaction_repair && !r.postaction_repair->ok()) extra = r.postaction_repair->error().chain_text();
    const std::string text = failure_text_with(output, 800, extra);
    const bool skew = looks_like_revision_skew(output);
    // Revision skew takes precedence, so output that fits both descriptions is not counted as a
    // repository failure.
    const bool repo = !skew && looks_like_repo_failure(output);
    // Only a failure that lies with neither the repository nor its revision is final. In the other
    // two cases the packages are not marked as attempted, so a later round may try them again.
    if (!skew && !repo) {
        for (const auto& [package, p] : plan) attempted.insert(package);
        last_definitive = missing;
    }
    if (skew) {
        report_all(reasons::Reason(reasons::Kind::PkgRepoRevisionSkew), revision_skew_message(output));
    } else if (repo) {
        note_repo_failure(text);
        report_all(reasons::Reason(reasons::Kind::PkgRepoUnreachable), text);
    } else {
        report_all(reasons::Reason(reasons::Kind::PkgInstallFailed), text);
    }
    return others > 0 ? installed() : RoundOutcome::Stopped;
}

// A package with an unfinished record, or one just given up, fails whatever files are found.
// Otherwise its verify files must all resolve, and without such files it must be listed as
// installed.
std::map<std::string, bool> InstallCtx::verify_plan(const std::map<std::string, PkgPlan>& plan,
                                                    const std::set<std::string>& gave_up_set, const fs::path& log_dir) {
    const std::set<std::string> recorded = recorded_installs(tl_root);
    std::optional<std::set<std::string>> listed;
    std::map<std::string, bool> out;
    for (const auto& [package, p] : plan) {
        bool ok = false;
        if (recorded.count(package) || gave_up_set.count(package)) {
            ok = false;
        } else if (!p.verify_files.empty()) {
            ok = true;
            for (const auto& f : p.verify_files)
                if (!(ok = file_resolves(f, log_dir))) break;
        } else {
            // The list is fetched once, for the whole plan, and only if a package without verify
            // files needs it.
            if (!listed) {
                std::vector<std::string> all;
                for (const auto& [name, q] : plan) all.push_back(name);
                listed = installed_set(all, log_dir);
            }
            ok = listed->count(package) > 0;
        }
        out[package] = ok;
    }
    return out;
}

// Any failure gives an empty set, so a package that depends on this answer counts as not installed
// rather than wrongly as present. The limit of 60 seconds is separate from the install timeout.
std::set<std::string> InstallCtx::installed_set(const std::vector<std::string>& packages, const fs::path& log_dir) {
    std::vector<std::string> args = {"info", "--only-installed", "--data", "name"};
    for (const auto& p : packages) {
        if (is_usermode_flag(p)) return {};
        args.push_back(p);
    }
    const fs::path log = log_dir / "vornd-tlmgr-info.tool.txt";
    auto run = auth::run_tool_inner(tools.tlmgr, args, tl_root, {{"TEXLIVE_PREFER_OWN", "1"}},
                                    std::chrono::seconds(60), kill, log);
    if (!run || run.value().exit_code != 0 || run.value().timed_out || run.value().killed) return {};
    const std::string said = read_log(log);
    std::set<std::string> out;
    for (std::string_view line : lines::split(said))
        if (auto t = lines::trim(line); !t.empty()) out.emplace(t);
    return out;
}

// Acts only when ls-R is missing; an existing file is left as it is. A failure is logged and does
// not change the outcome of the round.
void InstallCtx::ensure_ls_r(const fs::path& log_dir) {
    const fs::path lsr = tl_root / "texmf-dist/ls-R";
    std::error_code ec;
    if (fs::is_regular_file(lsr, ec)) return;
    if (!tools.mktexlsr) {
        spdlog::warn("{} missing after install and no mktexlsr available; the fast path will not see the new files "
                     "until one exists",
                     text::quoted(lsr));
        return;
    }
    auto run = auth::run_tool_inner(*tools.mktexlsr, {(tl_root / "texmf-dist").string()}, tl_root, {},
                                    std::chrono::seconds(60), kill, log_dir / "vornd-mktexlsr.tool.txt");
    if (run && run.value().exit_code == 0 && !run.value().timed_out)
        spdlog::info("rebuilt missing {}", text::quoted(lsr));
    else
        spdlog::warn("mktexlsr failed ({}); ls-R still missing", run_text(run));
}

}  // namespace vornd::pkg
