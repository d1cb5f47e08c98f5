// The one runner of tree-changing tlmgr commands: each command is recorded before it runs
// and settled from what it did, and records left by interrupted runs are repaired first.
#include <sys/stat.h>

#include <algorithm>

#include <spdlog/spdlog.h>

#include "mac_biber.h"
#include "pkg_locked.h"
#include "text.h"

namespace vornd::pkg {

namespace {

// Modification time in nanoseconds plus size of the package's tlpobj file, so a rewrite shows even
// if only one of them differs. Empty when the file doesn't exist.
std::optional<Stamp> stamp_of(const fs::path& root, const std::string& name) {
    struct stat st{};
    const fs::path p = root / "tlpkg" / "tlpobj" / (name + ".tlpobj");
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return Stamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                 static_cast<std::uintmax_t>(st.st_size)};
}

bool package_name(std::string_view n) {
    // A leading "-" is refused because tlmgr would read the name as an option.
    if (n.empty() || n.size() > 128 || n[0] == '-') return false;
    return n.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-._") ==
           std::string_view::npos;
}

// Whether a command read back from the record file is one this daemon would have written:
// install or remove, with only our own options, valid package names and a repository that
// cannot be read as an option. The file lives in a tree other users may write; anything
// else would let its text choose what tlmgr does.
bool replayable(const std::vector<std::string>& args) {
    // Set once the subcommand is seen, and it splits the list: --repository may come only before
    // it, --reinstall, --force and package names only after. So "--repository R install
    // --reinstall foo" passes and "install --repository R foo" doesn't.
    std::optional<std::string> sub;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--repository") {
            if (sub || i + 1 >= args.size() || args[i + 1].empty() || args[i + 1][0] == '-') return false;
            ++i;
        } else if (a == "--reinstall" || a == "--force") {
            if (!sub) return false;
        } else if (!sub) {
            if (a != "install" && a != "remove") return false;
            sub = a;
        } else if (!package_name(a)) {
            return false;
        }
    }
    return sub.has_value();
}

}  // namespace

// Only the last extension is replaced: a log named x.tool.txt gives x.tool.repair.txt, beside the
// original.
fs::path repair_log_path(const fs::path& tool_log) {
    fs::path p = tool_log;
    return p.replace_extension("repair.txt");
}

// Accepts one or two dashes, either case and an attached value, so "--UserMode=1" is caught as
// well as "-user-mode". A word without a dash is no flag.
bool is_usermode_flag(std::string_view a) {
    if (a.empty() || a[0] != '-') return false;
    a.remove_prefix(1);
    if (!a.empty() && a[0] == '-') a.remove_prefix(1);
    a = a.substr(0, a.find('='));
    std::string low(a);
    for (char& c : low)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return low == "usermode" || low == "user-mode";
}

// Must be called before the command runs, as settle() compares against it afterwards. stamps
// follows the order of the operands, so index i means the same package in both.
Before Before::of(const fs::path& root, const std::vector<std::string>& args) {
    Before b;
    const Command c = Command::of(args);
    if (c.sub != "install") return b;
    // If the database can't be read the set stays empty, and settle() then excuses no package for
    // having been installed already.
    if (auto inst = installed_packages(root)) b.installed = std::move(inst).value();
    for (const auto& op : c.operands) b.stamps.push_back(stamp_of(root, op));
    return b;
}

// Judges a run by what it did to the tree rather than by exit status alone. The result tells
// apply() to drop the record, keep it as it is, narrow it to the unfinished packages, or count a
// failed attempt.
Settled settle(const fs::path& root, const std::vector<std::string>& args, const Result<auth::ToolRun>& run,
               bool repair, const Before& before, const fs::path& tool_log) {
    using K = Settled::Kind;
    // The tool gave no result at all. A first attempt leaves nothing to repair; in a repair the
    // earlier damage is still there, so the record stays.
    if (!run) return Settled{repair ? K::Retry : K::Done, {}};
    // A stopped run proves nothing about the command, so the record is kept without counting a
    // failure.
    if (run->killed || run->tripped) return Settled{K::Untouched, {}};
    if (run->timed_out) return Settled{repair ? K::Retry : K::Untouched, {}};
    const bool ok = run->exit_code == 0 || (run->postaction_repair && run->postaction_repair->ok());
    const std::string out = read_log(tool_log);
    const Command c = Command::of(args);
    auto by_status = Settled{ok ? K::Done : K::Retry, {}};
    if (c.sub != "install" && c.sub != "remove") return by_status;
    if (c.sub == "remove") {
        // For a removal the state of the tree decides; the exit status is used only when that
        // state can't be determined.
        auto done = record_done(root, args);
        if (!done) return by_status;
        return Settled{*done ? K::Done : K::Retry, {}};
    }
    const bool exit_ok = run->exit_code && *run->exit_code < 2;
    const bool db_ok = out.find("Cannot load TeX Live database") == std::string::npos &&
                       out.find("cannot setup TLPDB") == std::string::npos;
    const Failures f = Failures::of(out);
    const bool reinstall = std::find(args.begin(), args.end(), "--reinstall") != args.end();
    std::set<std::string> unsettled;
    for (std::size_t i = 0; i < c.operands.size(); ++i) {
        const std::string& op = c.operands[i];
        std::optional<Stamp> before_stamp;
        if (i < before.stamps.size()) before_stamp = before.stamps[i];
        const auto after = stamp_of(root, op);
        // A package that had no file before and has one now also counts as changed, since an empty
        // stamp differs from a real one.
        const bool changed = after && after != before_stamp;
        // A new file alone isn't enough: the exit code must be 0 or 1 and the log must hold
        // neither a failure for this package nor one that can't be assigned to a package.
        const bool confirmed = changed && exit_ok && !f.unattributed && !f.failed.contains(op);
        if (confirmed) continue;
        // Without --reinstall, a package that was there before the command gives it nothing to
        // finish.
        if (!reinstall && before.installed.contains(op)) continue;
        // On a first attempt, an unchanged package with a known cause needs no repair: it was
        // never started. In a repair this excuse doesn't hold, since an earlier run may have left
        // it half done.
        if (!repair && !changed &&
            (f.not_in_repository.contains(op) || f.main_download_failed.contains(op) || !db_ok))
            continue;
        unsettled.insert(op);
    }
    if (unsettled.empty()) return Settled{K::Done, {}};
    // Keeps everything up to "install", then the options and the unsettled packages: "install
    // --reinstall a b c" with only b unsettled becomes "install --reinstall b".
    std::vector<std::string> narrowed;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        narrowed.push_back(args[i]);
        if (args[i] == "install") break;
    }
    for (++i; i < args.size(); ++i)
        if ((!args[i].empty() && args[i][0] == '-') || unsettled.contains(args[i])) narrowed.push_back(args[i]);
    return Settled{K::Narrowed, std::move(narrowed)};
}

// Returns the record to write back, or nothing if it should go. The record is taken by value, so
// the caller's copy still holds the old failure count.
std::optional<Interrupted> Settled::apply(Interrupted record, bool repair) const {
    if (kind == Kind::Done) return std::nullopt;
    if (kind == Kind::Untouched) return record;
    if (kind == Kind::Narrowed) record.args = narrowed;
    if (repair) {
        // A repair that fails while its remote repository doesn't answer is marked waiting and not
        // counted, so an outage can't use up the attempts. With a local repository, or none, the
        // failure always counts.
        auto repo = repository_arg(record.args);
        bool answered = true;
        if (repo && remote(*repo)) {
            answered = ask_repository(*repo);
            remember_answer(*repo, answered);
        }
        if (!answered) {
            record.waiting = true;
        } else {
            ++record.failed;
            record.waiting = false;
        }
    }
    // Ends the repairs of a command that keeps failing; otherwise it would be tried again without
    // end.
    if (record.failed >= kRepairLimit) {
        spdlog::warn("repair {}/{} of an interrupted tlmgr run did not succeed; dropping its record: tlmgr {}",
                     kRepairLimit, kRepairLimit, redact_url(joined_args(record.args)));
        return std::nullopt;
    }
    return record;
}

Result<auth::ToolRun> run_tlmgr_repairing(const InstallLock& lock, const TlmgrCall& call,
                                          const std::vector<std::string>& args, const fs::path& cwd) {
    const fs::path cmdlog = lock.root / "texmf-sysvar" / "web2c" / "tlmgr-commands.log";
    std::error_code ec;
    // The log's length before the run marks where this run's lines begin. A log that doesn't exist
    // yet gives offset 0.
    const auto size = fs::file_size(cmdlog, ec);
    const std::uint64_t offset = ec ? 0 : size;
    const auto started = std::chrono::system_clock::now() - std::chrono::seconds(3);
    auto run = auth::run_tool_inner(call.tlmgr, args, cwd, call.env, call.deadline, call.kill, call.tool_log, nullptr,
                                    lock.file.get());
    if (!run) return run;
    // tlmgr works in the system temporary folder; on Linux it has no other form.
    run->tlmgr_temp = tlmgr_temp_decision(fs::temp_directory_path(ec));
    const fs::path bin_dir = call.tlmgr.has_parent_path() ? call.tlmgr.parent_path() : fs::path(".");
    auto verdict = postaction_repair(*run, lock.root, offset, started, bin_dir, call.deadline, call.kill,
                                     call.tool_log, lock);
    // A repaired post-action turns the exit code into 0, so callers see a success. If the repair
    // fell short because of a kill, the run is marked killed, and settle() keeps its record
    // uncounted.
    if (verdict) {
        if (verdict->ok()) run->exit_code = 0;
        else if (call.kill.tripped()) run->killed = true;
        run->postaction_repair = std::move(*verdict);
    }
    return run;
}

// Works through the recorded commands under the install lock. With current set, the matching
// record is taken out for the caller to run itself, and at most one other is repaired, so a
// waiting install isn't held up by a long backlog. Without current, all due records get their
// turn.
RepairPass repair_records(const InstallLock& lock, const TlmgrCall& call,
                          const std::optional<std::vector<std::string>>& current) {
    const fs::path& root = lock.root;
    RepairPass pass;
    std::vector<Interrupted> list = read_records(root);
    std::optional<Interrupted> held;
    std::size_t budget = SIZE_MAX;
    if (current) {
        const auto key = command_key(*current);
        auto it = std::find_if(list.begin(), list.end(), [&](const Interrupted& r) { return command_key(r.args) == key; });
        if (it != list.end()) {
            held = *it;
            pass.found = true;
            pass.found_failed = it->failed;
            list.erase(it);
        }
        budget = 1;
    }
    // The held record goes back into the file at each save; an interruption during another
    // command's repair would otherwise lose it. Saving after each change keeps the file in step
    // with what has been done.
    auto save = [&] {
        std::vector<Interrupted> all = list;
        if (held) all.push_back(*held);
        write_records(root, all);
    };
    // The index moves on only when a record is kept; after an erase the next one has already slid
    // into its place.
    for (std::size_t i = 0; i < list.size();) {
        Interrupted& r = list[i];
        if (std::any_of(r.args.begin(), r.args.end(), [](const std::string& a) { return is_usermode_flag(a); })) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            save();
            continue;
        }
        if (!replayable(r.args)) {
            spdlog::warn("dropping a recorded tlmgr command vornd would not have written: tlmgr {}",
                         text::quoted(redact_url(joined_args(r.args))));
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            save();
            continue;
        }
        // An interrupted removal may have finished after all. An unknown answer doesn't equal
        // true, so such a record stays for repair.
        if (std::find(r.args.begin(), r.args.end(), "install") == r.args.end() && record_done(root, r.args) == true) {
            spdlog::info("interrupted tlmgr run already complete: tlmgr {}", redact_url(joined_args(r.args)));
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            save();
            continue;
        }
        // Goes on instead of leaving the loop, so that later records can still be dropped by the
        // checks above even when no repair is left to spend.
        if (budget == 0 || !r.due(root, true)) {
            ++i;
            continue;
        }
        // The repository is asked before tlmgr is started. Without an answer the record waits, and
        // neither its failure count nor the repair budget is touched.
        if (auto repo = repository_arg(r.args); repo && remote(*repo) && known_answer(*repo) == Answer::Unknown) {
            const bool yes = ask_repository(*repo);
            remember_answer(*repo, yes);
            if (!yes) {
                r.waiting = true;
                save();
                ++i;
                continue;
            }
        }
        const auto cmd = reinstall_form(r.args);
        spdlog::warn("repairing an interrupted tlmgr run: tlmgr {}", redact_url(joined_args(cmd)));
        TlmgrCall rc = call;
        // A log of its own keeps the repair's output out of the log that belongs to the caller's
        // command.
        rc.tool_log = repair_log_path(call.tool_log);
        const Before before = Before::of(root, cmd);
        auto run = run_tlmgr_repairing(lock, rc, cmd, root);
        const Settled s = settle(root, cmd, run, true, before, rc.tool_log);
        note_contact(cmd, run, rc.tool_log);
        const bool unsettled = s.kind == Settled::Kind::Retry || s.kind == Settled::Kind::Narrowed;
        if (unsettled) spdlog::warn("the repair did not complete: {}", run_text(run));
        // Read now because r may be replaced below, while note_outcome needs the count from before
        // this attempt.
        const std::uint32_t failed_before = r.failed;
        auto kept = s.apply(r, true);
        note_outcome(root, cmd, RunFacts{run.ok(), run && run->timed_out, true, unsettled, failed_before}, kept);
        if (kept) {
            r = std::move(*kept);
            ++i;
        } else {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        }
        save();
        --budget;
    }
    pass.remaining = std::move(list);
    return pass;
}

// The way to run a tree-changing tlmgr command, with the lock held throughout: repair old records,
// write this command's record, run it, judge it, then write back what is still open. The run's own
// result is returned, whatever became of the record.
Result<auth::ToolRun> run_tlmgr_locked(const InstallLock& lock, const TlmgrCall& call,
                                       const std::vector<std::string>& args, const fs::path& cwd) {
    // Refused before any record is read or written, so a user-mode command leaves no trace in the
    // tree.
    for (const auto& a : args)
        if (is_usermode_flag(a))
            return Error::msg("refusing to run tlmgr with " + text::quoted(a) +
                              ": vornd never uses tlmgr user mode (it corrupts the system language config and has no "
                              "repair path)");
    const fs::path& root = lock.root;
    RepairPass pass = repair_records(lock, call, args);
    // A matching record means an earlier run of this command was left unfinished, so it is run in
    // its reinstall form and treated as a repair from here on.
    const std::vector<std::string> cmd = pass.found ? reinstall_form(args) : args;
    // The failure count carries over, so asking for the same command again doesn't start its
    // attempts afresh.
    Interrupted record{cmd, pass.found ? pass.found_failed : 0, false};
    {
        auto all = pass.remaining;
        all.push_back(record);
        // Written before tlmgr starts: if the daemon dies in the middle of the run, the next pass
        // finds the command and repairs it.
        write_records(root, all);
    }
    const Before before = Before::of(root, cmd);
    auto run = run_tlmgr_repairing(lock, call, cmd, cwd);
    const Settled s = settle(root, cmd, run, pass.found, before, call.tool_log);
    note_contact(cmd, run, call.tool_log);
    auto kept = s.apply(record, pass.found);
    const bool unsettled = s.kind == Settled::Kind::Retry || s.kind == Settled::Kind::Narrowed;
    note_outcome(root, cmd, RunFacts{run.ok(), run && run->timed_out, pass.found, unsettled, record.failed}, kept);
    if (kept) merge_record(pass.remaining, std::move(*kept));
    // Replaces the file written before the run, so a command that settled as done disappears from
    // it here.
    write_records(root, pass.remaining);
    // Whatever the run did, a fat biber it may have brought is made native.
    if (auto b = mac_biber::repair_tree(root, &lock, call.deadline, call.kill); !b)
        spdlog::warn("after tlmgr {}: biber not made native: {}", redact_url(joined_args(args)), b.error().report());
    return run;
}

}  // namespace vornd::pkg
