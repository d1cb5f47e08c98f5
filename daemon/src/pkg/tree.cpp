// The managed tree's own files as the tree management reads them, and the verdicts on
// the bootstrap's tool runs.
#include <spdlog/spdlog.h>

#include "pathx.h"
#include "pkg_bootstrap.h"
#include "sys.h"
#include "text.h"

namespace vornd::pkg_bootstrap {

// Decides whether a TeX tree is fit to hand over and whether a bootstrap tool's run succeeded.
// Each verdict is a Check: empty when all is well, otherwise a Fail with its reason and text.
// ensure_ls_r runs mktexlsr only when ls-R is absent, while refresh_ls_r runs it whenever the
// program exists and then ends in ensure_ls_r, so the file itself has the last word. check_tool
// and check_run judge finished runs, testing for cancellation before the exit code.
bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Every component has to exist for canonical to succeed, so a missing tree also ends as
// PkgTreeNotManaged.
std::variant<fs::path, Fail> canonical_root(const fs::path& path) {
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    if (ec)
        return Fail{reasons::Reason(reasons::Kind::PkgTreeNotManaged), "cannot canonicalize --tl-root: " + ec.message()};
    return c;
}

Check ensure_ls_r(const fs::path& root, const fs::path& bin_dir, const fs::path& work_dir, Clock::duration deadline,
                  const auth::KillSwitch& kill) {
    const fs::path ls_r = root / "texmf-dist" / "ls-R";
    if (regular_file(ls_r)) return std::nullopt;
    const fs::path mktexlsr = sys::program_in(bin_dir, "mktexlsr");
    // The run's result is dropped because the second look at ls-R decides: exit code 0 without the
    // file still fails, and a failing run that left the file passes.
    if (regular_file(mktexlsr))
        (void)auth::run_tool_inner(mktexlsr, {pathx::slash(root / "texmf-dist")}, root, {}, deadline, kill,
                                   work_dir / "mktexlsr.tool.txt");
    if (regular_file(ls_r)) return std::nullopt;
    return pkg::install_failed("cannot guarantee " + text::quoted(ls_r) +
                               " exists: a tree without ls-R poisons the fast child's kpathsea snapshot for its "
                               "lifetime; refusing to hand over the tree");
}

Check refresh_ls_r(const fs::path& root, const fs::path& bin_dir, const fs::path& work_dir, Clock::duration deadline,
                   const pkg::InstallLock& lock, const auth::KillSwitch& kill) {
    const fs::path mktexlsr = sys::program_in(bin_dir, "mktexlsr");
    if (regular_file(mktexlsr)) {
        auto r = auth::run_tool_inner(mktexlsr, {(root / "texmf-dist").string()}, root, {}, deadline, kill,
                                      work_dir / "mktexlsr-reconcile.tool.txt", nullptr, lock.file.get());
        // Only a warning: an ls-R already in the tree still satisfies the check at the end.
        if (!r || r->exit_code != 0) spdlog::warn("reconcile: mktexlsr did not succeed ({})", pkg::run_text(r));
    } else {
        spdlog::warn("reconcile: no mktexlsr in {}; relying on tlmgr's postaction", text::quoted(bin_dir));
    }
    return ensure_ls_r(root, bin_dir, work_dir, deadline, kill);
}

Check check_tool(const Result<auth::ToolRun>& result, const fs::path& tool_log, const std::string& tool,
                 const std::string& label, bool network) {
    if (!result) return Fail{reasons::Reason::pkg_tool_missing(tool), tool + " unspawnable: " + result.error().report()};
    if (result->killed) return pkg::install_failed("bootstrap canceled (daemon shutdown)");
    // The timeout is tested beside the exit code, so a run cut off by the deadline fails even if
    // it reports 0.
    if (!result->timed_out && result->exit_code == 0) return std::nullopt;
    return Fail{reasons::Reason(network ? reasons::Kind::PkgRepoUnreachable : reasons::Kind::PkgInstallFailed),
                label + " failed: " + pkg::tail_of(pkg::read_log(tool_log), 800)};
}

Check check_run(const auth::ToolRun& run, const fs::path& tool_log, const std::string& label,
                Clock::duration deadline) {
    if (run.killed) return pkg::install_failed("bootstrap canceled (daemon shutdown)");
    if (run.timed_out) return pkg::install_failed(label + " timed out after " + text::duration_text(deadline));
    if (run.exit_code == 0) return std::nullopt;
    const std::string log = pkg::read_log(tool_log);
    std::optional<std::string> extra;
    if (run.postaction_repair && !run.postaction_repair->ok()) extra = run.postaction_repair->error().message();
    // Tested before the repository patterns, so a log that matches both is reported as a tree that
    // is not managed.
    if (pkg::looks_like_usermode_switch(log))
        return Fail{reasons::Reason(reasons::Kind::PkgTreeNotManaged),
                    label + " failed: tlmgr switched to user mode: " + pkg::failure_text_with(log, 800, extra)};
    return Fail{reasons::Reason(pkg::looks_like_repo_failure(log) ? reasons::Kind::PkgRepoUnreachable
                                                                   : reasons::Kind::PkgInstallFailed),
                label + " failed: " + pkg::failure_text_with(log, 800, extra)};
}

}  // namespace vornd::pkg_bootstrap
