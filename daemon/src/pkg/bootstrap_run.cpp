// The bootstrap run (fresh tree, sentinel, marker last) and the reconcile of a tree that
// already carries the marker. The sentinel and the marker are written whole, each through
// a temporary renamed into place (pathx::write_whole), so that one that exists is whole;
// a temporary a killed run left is removed by the next.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "mac_biber.h"
#include "pathx.h"
#include "pkg_bootstrap.h"
#include "pkg_locked.h"
#include "sys.h"
#include "text.h"

namespace vornd::pkg_bootstrap {

namespace {

using pkg::install_failed;


std::uint64_t ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::system()->now() - start).count());
}

Fail lock_fail(const Error& e) { return install_failed(e.report()); }

void remove_dir(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// The listed names that are not installed, each once, in list order.
Result<std::vector<std::string>> missing_packages(const fs::path& root, const std::vector<std::string>& list) {
    auto installed = installed_packages(root);
    if (!installed) return std::move(installed).error();
    // The search in out drops repeats: with b installed, the list a, b, a gives just a.
    std::vector<std::string> out;
    for (const auto& p : list)
        if (!installed->contains(p) && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    return out;
}

// The closing true tells a reconciled tree from a fresh bootstrap, for which run passes false. The
// release is read from the tree on each call.
BootstrapOutcome already(const fs::path& root, std::vector<std::string> reconciled, Clock::time_point start) {
    return BootstrapOutcome{root, std::move(reconciled), {}, pkg::read_tree_release(root), ms_since(start), true};
}

// An empty Check means success. Callers make this directory before tlmgr changes the tree, because
// its presence after a killed run is what sends the next reconcile into its first stage.
Check create_reconcile_dir(const fs::path& dir) {
    if (auto st = sys::create_dir_all(dir); !st)
        return install_failed("cannot create " + text::quoted(dir) + ": " + st.error().report());
    return std::nullopt;
}

// A name that is not valid UTF-8 counts as foreign. The marker is not among the exceptions: run
// scans the folder only after finding no regular file of that name, so anything else called that
// is foreign too.
bool foreign(const fs::directory_entry& e) {
    const std::string name = e.path().filename().native();
    if (!text::is_valid_utf8(name)) return true;
    return name != pkg::kLockName && name != kSentinel && name != kWorkDir;
}

// A temporary that a run killed as it wrote the sentinel or the marker left (each goes in
// whole, by a temporary renamed into place): the run's own, never a reason to take the
// tree for another's, and removed with what the run left. Before the sentinel is in place
// it is all such a run left.
bool own_temporary(const fs::directory_entry& e) {
    const std::string name = e.path().filename().native();
    return pathx::whole_write_sibling(name, kSentinel) || pathx::whole_write_sibling(name, kMarker);
}

}  // namespace


// Brings a tree that has the marker up to date in four stages. The first two finish interrupted
// work, the third applies the overlay, the fourth installs what the list names and the tree lacks.
// Stages that need the lock take it themselves and let it go with their block. kReconcileDir is
// both the log folder and the sign that ls-R may be stale: an early return after tlmgr has run
// leaves it for the next reconcile to find.
RunResult reconcile(const BootstrapOpts& o, const fs::path& root, Clock::time_point start, const auth::KillSwitch& kill,
                    const ProgressFn& progress) {
    const auto bound = Clock::duration(o.install_timeout);
    // Stage 1: an earlier reconcile stopped before re-indexing ls-R.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(root / kReconcileDir, ec))) {
        auto c = canonical_root(root);
        if (auto* f = std::get_if<Fail>(&c)) return *f;
        const fs::path croot = std::get<fs::path>(c);
        auto lock = pkg::acquire_lock_unless_killed(croot, bound, &kill);
        if (!lock) return lock_fail(lock.error());
        const fs::path dir = croot / kReconcileDir;
        // Looked at again now that the lock is held, since another process may have finished the
        // work and removed the directory during the wait. symlink_status does not follow links, so
        // a link of this name is left alone.
        if (fs::is_directory(fs::symlink_status(dir, ec))) {
            spdlog::warn("reconcile: an earlier reconcile did not finish ({}); re-indexing ls-R", text::quoted(dir));
            auto bin = find_bin_dir(croot);
            if (auto* f = std::get_if<Fail>(&bin)) return *f;
            if (auto f = refresh_ls_r(croot, std::get<fs::path>(bin), dir, bound, *lock, kill)) return *f;
            // Must come before the removal: once the directory is gone, no later run can tell that
            // ls-R still needs the re-index.
            if (kill.tripped()) return install_failed("reconcile canceled while finishing an interrupted one");
            remove_dir(dir);
        }
    }
    // Stage 2: interrupted tlmgr runs.
    if (regular_file(root / pkg::kRecordsName)) {
        auto c = canonical_root(root);
        if (auto* f = std::get_if<Fail>(&c)) return *f;
        const fs::path croot = std::get<fs::path>(c);
        auto lock = pkg::acquire_lock_unless_killed(croot, bound, &kill);
        if (!lock) return lock_fail(lock.error());
        auto bin = find_bin_dir(croot);
        if (auto* f = std::get_if<Fail>(&bin)) return *f;
        const fs::path dir = croot / kReconcileDir;
        // Made before the repair touches the tree, so that a run killed between here and the
        // refresh is picked up by stage 1 next time.
        if (auto f = create_reconcile_dir(dir)) return *f;
        // The result of the repair is discarded; ls-R is refreshed whatever it was.
        const fs::path tlmgr = sys::program_in(std::get<fs::path>(bin), "tlmgr");
        (void)pkg::repair_records(*lock, pkg::TlmgrCall{tlmgr, {{"TEXLIVE_PREFER_OWN", "1"}}, bound, kill,
                                                        dir / "tlmgr.tool.txt"},
                                  std::nullopt);
        if (auto f = refresh_ls_r(croot, std::get<fs::path>(bin), dir, bound, *lock, kill)) return *f;
        remove_dir(dir);
    }
    // Stage 3: the overlay.
    {
        auto c = canonical_root(root);
        if (auto* f = std::get_if<Fail>(&c)) return *f;
        // No lock is held at this point, hence the nullptr; run holds one when it applies the
        // overlay and passes it along.
        apply_overlay(std::get<fs::path>(c), bound, kill, nullptr);
    }
    // Stage 4: packages of the list the tree lacks.
    if (o.packages.empty()) return already(root, {}, start);
    // A first look without the lock, so that a complete tree is answered without waiting for
    // another process.
    auto missing = missing_packages(root, o.packages);
    if (!missing) return install_failed(missing.error().report());
    if (missing->empty()) return already(root, {}, start);
    auto c = canonical_root(root);
    if (auto* f = std::get_if<Fail>(&c)) return *f;
    const fs::path croot = std::get<fs::path>(c);
    auto lock = pkg::acquire_lock_unless_killed(croot, bound, &kill);
    if (!lock) return lock_fail(lock.error());
    // The list is computed again under the lock: whoever held it before may have installed some or
    // all of these packages, and only what is still missing goes to tlmgr.
    missing = missing_packages(croot, o.packages);
    if (!missing) return install_failed(missing.error().report());
    if (missing->empty()) return already(croot, {}, start);
    auto bin = find_bin_dir(croot);
    if (auto* f = std::get_if<Fail>(&bin)) return *f;
    const fs::path bin_dir = std::get<fs::path>(bin);
    const fs::path tlmgr = sys::program_in(bin_dir, "tlmgr");
    if (!regular_file(tlmgr))
        return Fail{reasons::Reason::pkg_tool_missing("tlmgr"), "no tlmgr in the managed tree's " + text::quoted(bin_dir)};
    const fs::path dir = croot / kReconcileDir;
    // Creating the directory would keep old content, so it is removed first and the logs in it
    // belong to this run.
    remove_dir(dir);
    if (auto f = create_reconcile_dir(dir)) return *f;
    progress(Installing{missing->size(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, "reconcile"});
    std::vector<std::string> args{"--repository", o.tl_repo, "install"};
    args.insert(args.end(), missing->begin(), missing->end());
    const fs::path log = dir / "tlmgr-reconcile.tool.txt";
    auto r = pkg::run_tlmgr_locked(*lock, pkg::TlmgrCall{tlmgr, {{"TEXLIVE_PREFER_OWN", "1"}}, bound, kill, log}, args,
                                   croot);
    // A failed start or a bad exit is only noted here. What decides is the package database, read
    // again below, because tlmgr can fail after installing part of the list.
    Check noted;
    if (!r) noted = Fail{reasons::Reason::pkg_tool_missing("tlmgr"), "tlmgr unspawnable: " + r.error().report()};
    else noted = check_run(*r, log, "tlmgr install (reconcile)", bound);
    auto installed = installed_packages(croot);
    if (!installed) return install_failed(installed.error().report());
    std::vector<std::string> landed, not_landed;
    // Sorts the requested names by what the database now holds: with a and b missing before and
    // only a present now, landed is a and not_landed is b.
    for (const auto& p : *missing) (installed->contains(p) ? landed : not_landed).push_back(p);
    // Returns with the directory still in place, which is what makes the message's promise of a
    // re-index true.
    if (kill.tripped())
        return install_failed("reconcile canceled (installed so far: " + text::list_text(landed) +
                              "; not yet: " + text::list_text(not_landed) +
                              "); the tree stays managed and the next run re-indexes ls-R and finishes it");
    // A partial install goes through this too, since the new files need their ls-R entries even
    // when other packages failed. The excluded packages are removed first, so that the index
    // describes the tree as it is left.
    if (!landed.empty()) {
        if (auto f = remove_excluded(tlmgr, croot, dir, *lock, bound, kill)) return *f;
        if (auto f = refresh_ls_r(croot, bin_dir, dir, bound, *lock, kill)) return *f;
    }
    remove_dir(dir);
    // With every package present the run succeeds even if tlmgr reported a failure, which then
    // only goes to the log.
    if (not_landed.empty()) {
        if (noted) spdlog::warn("reconcile: tlmgr reported failure but every package verified: {}", noted->message);
        return already(croot, landed, start);
    }
    // The noted failure gives the reason if there is one. Otherwise tlmgr exited 0 without
    // delivering a package, and the general install reason stands in.
    return Fail{noted ? noted->reason : reasons::Reason(reasons::Kind::PkgInstallFailed),
                "reconcile: " + text::list_text(not_landed) + " did not land in the local tlpdb (installed: " +
                    text::list_text(landed) + "); the tree stays managed and usable. " +
                    (noted ? noted->message : std::string("tlmgr install exited 0"))};
}

// Sends a tree with the marker to reconcile and builds any other from scratch under the tree's
// lock. The two files in the root carry the state between runs: the sentinel says that the content
// is an unfinished bootstrap which may be wiped, the marker that the tree is finished. A failure
// after the sentinel is written and before the marker is leaves the sentinel behind, and the next
// run clears the remnants and starts over.
RunResult run(const BootstrapOpts& o, const auth::KillSwitch& kill, const ProgressFn& progress) {
    const auto start = Clock::system()->now();
    const auto bound = Clock::duration(o.install_timeout);
    // Names and root are checked before anything is created or locked.
    if (auto f = check_names(o.scheme, o.packages)) return *f;
    if (auto f = refuse_root(o.tl_root)) return *f;
    if (regular_file(o.tl_root / kMarker)) return reconcile(o, o.tl_root, start, kill, progress);
    // Both tools are looked up before the folder is created, so that a missing one leaves nothing
    // behind.
    auto curl = sys::find_program("curl");
    if (!curl) return Fail{reasons::Reason::pkg_tool_missing("curl"), "no curl on PATH — required to download the installer"};
    auto tar = sys::find_program("tar");
    if (!tar) return Fail{reasons::Reason::pkg_tool_missing("tar"), "no tar on PATH — required to unpack the installer"};
    if (auto st = sys::create_dir_all(o.tl_root); !st)
        return Fail{reasons::Reason(reasons::Kind::PkgTreeNotManaged),
                    "cannot create --tl-root " + text::quoted(o.tl_root) + ": " + st.error().report()};
    auto c = canonical_root(o.tl_root);
    if (auto* f = std::get_if<Fail>(&c)) return *f;
    const fs::path root = std::get<fs::path>(c);
    // Checked a second time because the path as given and its canonical form can differ, and a
    // refused folder must be caught under either.
    if (auto f = refuse_root(root)) return *f;
    auto lock = pkg::acquire_lock_unless_killed(root, bound, &kill);
    if (!lock) return lock_fail(lock.error());
    // Another bootstrap may have finished while this one waited for the lock.
    if (regular_file(root / kMarker)) {
        // Overwriting the result lets go of the lock it held. reconcile acquires the lock itself
        // and could otherwise end up waiting for this very call.
        lock = Error::msg("released");
        return reconcile(o, root, start, kill, progress);
    }
    // Kept apart because only foreign entries can lead to the refusal below, while both kinds are
    // deleted after it.
    std::vector<fs::directory_entry> foreign_entries, own_temporaries;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec)
        return Fail{reasons::Reason(reasons::Kind::PkgTreeNotManaged),
                    "cannot read --tl-root " + text::quoted(root) + ": " + ec.message()};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (own_temporary(*it))
            own_temporaries.push_back(*it);
        else if (foreign(*it))
            foreign_entries.push_back(*it);
    }
    // A folder holding just "bin" is refused without the sentinel and cleared with it. One holding
    // only the lock file, the work directory or an own temporary passes either way.
    if (!foreign_entries.empty() && !regular_file(root / kSentinel))
        return Fail{reasons::Reason(reasons::Kind::PkgTreeNotManaged),
                    "--tl-root " + text::quoted(root) + " is non-empty and carries neither the " + std::string(kMarker) +
                        " marker nor the " + std::string(kSentinel) +
                        " sentinel; refusing to bootstrap over a tree vornd does not manage"};
    // The sentinel is in neither list, so it outlasts the clearing: a run killed halfway through
    // still leaves a tree the next one recognizes. The lock file, held at this moment, stays as
    // well.
    foreign_entries.insert(foreign_entries.end(), own_temporaries.begin(), own_temporaries.end());
    // remove_all removes a link itself, never what it points to.
    for (const auto& e : foreign_entries) {
        std::error_code rec;
        fs::remove_all(e.path(), rec);
        // Unlike remove_dir, this does not ignore a failure, since old files left here would mix
        // with the new installation.
        if (rec)
            return install_failed("cannot clear interrupted bootstrap remnant " + text::quoted(e.path()) + ": " +
                                  rec.message());
    }
    const fs::path work = root / kWorkDir;
    // The scan passes over the work directory, so a leftover one is cleared here.
    remove_dir(work);
    // Whole, as the marker: a sentinel that is there is one this run wrote.
    if (auto st = pathx::write_whole(root / kSentinel, kSentinelText); !st)
        return install_failed("cannot write " + std::string(kSentinel) + ": " + st.error().chain_text());
    // Content enters the tree from here on, and the sentinel has to be there first: without it,
    // the next run would take the files of an interrupted install for foreign ones and refuse the
    // folder.
    if (auto st = sys::create_dir_all(work); !st)
        return install_failed("cannot create bootstrap work dir: " + st.error().report());
    auto installer = download_and_unpack(o, work, *curl, *tar, kill, progress);
    if (auto* f = std::get_if<Fail>(&installer)) return *f;
    if (auto f = run_install_tl(o, root, work, std::get<fs::path>(installer), *lock, kill, progress)) return *f;
    auto bin = find_bin_dir(root);
    if (auto* f = std::get_if<Fail>(&bin)) return *f;
    const fs::path bin_dir = std::get<fs::path>(bin);
    const fs::path tlmgr = sys::program_in(bin_dir, "tlmgr");
    if (!regular_file(tlmgr))
        return Fail{reasons::Reason::pkg_tool_missing("tlmgr"), "no tlmgr in the freshly installed " + text::quoted(bin_dir)};
    if (auto f = remove_excluded(tlmgr, root, work, *lock, bound, kill)) return *f;
    if (auto f = install_package_list(o, root, work, tlmgr, *lock, kill, progress)) return *f;
    // Repeated because installing the package list can bring excluded packages back as
    // dependencies.
    if (auto f = remove_excluded(tlmgr, root, work, *lock, bound, kill)) return *f;
    std::vector<std::string> warnings;
    // A warning does not stop the bootstrap; it travels to the caller in the outcome.
    if (auto w = native_biber_warning(root, &*lock, bound, kill)) warnings.push_back(std::move(*w));
    apply_overlay(root, bound, kill, &*lock);
    if (auto f = ensure_ls_r(root, bin_dir, work, bound, kill)) return *f;
    // The last check before the marker. A canceled run keeps its sentinel and gets no marker, so
    // the next one starts afresh.
    if (kill.tripped()) return install_failed("bootstrap canceled (daemon shutdown)");
    const auto release = pkg::read_tree_release(root);
    // Whole or not at all: the next run takes a tree with a marker for a finished one, and
    // one killed as it wrote it must find none.
    if (auto st = pathx::write_whole(root / kMarker, marker_text(o, release)); !st)
        return install_failed("cannot write " + std::string(kMarker) + ": " + st.error().chain_text());
    std::error_code rec;
    // Removed only after the marker is in place. A run killed between the two leaves both files,
    // and the marker wins because run tests it first. In the opposite order it would leave a full
    // tree with neither, which the next run refuses.
    fs::remove(root / kSentinel, rec);
    remove_dir(work);
    return BootstrapOutcome{root, {}, std::move(warnings), release, ms_since(start), false};
}

}  // namespace vornd::pkg_bootstrap
