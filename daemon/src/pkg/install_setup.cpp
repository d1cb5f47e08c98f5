// Auto-install setup: whether a tree may be touched, the per-project context, the tree's
// change stamp, and the repository-failure count that switches auto-install off.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "fd.h"
#include "lines.h"
#include "pkg_install.h"
#include "spawn.h"
#include "sys.h"
#include "text.h"

namespace vornd::pkg {

namespace {

// Gives one reason kind to the refusals about the tree, the paths and the engine's place, so
// callers branch on the kind and only people read the message.
Fail not_managed(std::string message) { return Fail{reasons::Reason(reasons::Kind::PkgTreeNotManaged), std::move(message)}; }
Fail tool_missing(const std::string& tool, std::string message) {
    return Fail{reasons::Reason::pkg_tool_missing(tool), std::move(message)};
}

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as
// not regular. Symlinks are followed, so a link to a regular file passes.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Whether `inner` lies at or below `outer`, component by component.
bool under(const fs::path& inner, const fs::path& outer) {
    // Whole components are compared, not characters: /opt/tl2/bin is not under /opt/tl, because
    // "tl2" differs from "tl", while /opt/tl itself is. Nothing is resolved here, so both paths
    // must already be canonical.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        // "/opt/tl/" iterates as "/", "opt", "tl" and an empty last component, which would match
        // nothing in inner.
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace

// An empty result means the tree may be changed. The marker is tested before the write probe, so
// nothing is ever created in a tree that lacks it.
Check validate_tree(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return not_managed("--tl-root " + text::quoted(root) + " is not a directory");
    if (!is_regular(root / ".vorn-managed"))
        return not_managed("--tl-root " + text::quoted(root) + " lacks the .vorn-managed marker; refusing to auto-install "
                           "into a tree vornd does not manage");
    // The process id keeps two processes that probe the same tree from sharing a file.
    const fs::path probe = root / (".vorn-write-probe-" + std::to_string(::getpid()));
    // Creating a file tests what permission bits don't show, such as a read-only mount. O_NOFOLLOW
    // makes a symlink at that name fail instead of truncating its target.
    UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) {
        // errno is copied first because building the message may call functions that change it.
        const int err = errno;
        return not_managed("--tl-root " + text::quoted(root) + " is not writable: " + std::strerror(err));
    }
    fd.reset();
    ::unlink(probe.c_str());
    return std::nullopt;
}

// Runs its checks from cheap to costly and returns the first failure. The context is filled only
// once the engine, tlmgr and kpsewhich are known to belong to the one tree; apart from the write
// probe, a refused setup leaves the tree as it was.
std::variant<InstallCtx, Fail> setup(const AutoInstallOpts& opts, const fs::path& engine,
                                     const std::optional<fs::path>& kpsewhich, const fs::path& state_dir) {
    if (auto refused = validate_tree(opts.tl_root)) return *refused;
    std::error_code ec;
    // Root and engine are both made canonical, since under() and the SELFAUTOPARENT comparison
    // work on text and a symlinked path would fail them.
    const fs::path root = fs::canonical(opts.tl_root, ec);
    if (ec) return not_managed("cannot canonicalize --tl-root: " + ec.message());
    const fs::path eng = fs::canonical(engine, ec);
    if (ec) return not_managed("cannot canonicalize engine " + text::quoted(engine) + ": " + ec.message());
    if (!under(eng, root))
        return not_managed("resolved engine " + text::quoted(eng) + " does not live under --tl-root " +
                           text::quoted(root) + "; refusing to install into a tree that is not the one compiling");
    if (!eng.has_parent_path()) return not_managed("engine has no parent dir");
    InstallTools tools;
    tools.bin_dir = eng.parent_path();
    // tlmgr is taken from the engine's own folder, never from PATH, so it acts on the tree that
    // compiles.
    tools.tlmgr = sys::program_in(tools.bin_dir, "tlmgr");
    if (!is_regular(tools.tlmgr))
        return tool_missing("tlmgr", "no tlmgr next to the resolved engine in " + text::quoted(tools.bin_dir));
    if (!kpsewhich)
        return tool_missing("kpsewhich",
                            "no kpsewhich resolvable (PATH or engine sibling); it is the post-install ground truth");
    tools.kpsewhich = *kpsewhich;
    // kpsewhich derives SELFAUTOPARENT from where its binary lies: for root/bin/platform it is
    // root. Another value means its lookups describe a different tree.
    auto out = spawn::retry(std::chrono::seconds(2), spawn::Command(*kpsewhich).arg("-var-value=SELFAUTOPARENT"));
    if (!out) return tool_missing("kpsewhich", "kpsewhich unspawnable: " + out.error().chain_text());
    const std::string said(lines::trim(text::lossy_utf8(out.value().out)));
    fs::path self = fs::canonical(said, ec);
    // Text that doesn't resolve is compared as printed, and empty output gives an empty path;
    // neither equals the canonical root, so both end in the refusal below.
    if (ec || said.empty()) self = said;
    if (self != root)
        return not_managed("kpsewhich SELFAUTOPARENT " + text::quoted(self) + " != --tl-root " + text::quoted(root) +
                           "; the ambient toolchain is not the managed tree");
    std::string by;
    if (auto marker = sys::read_file(root / ".vorn-managed")) {
        // With exceptions off, malformed JSON gives a discarded value that is not an object. The
        // provenance then stays empty and leads to a warning, not a refusal.
        auto j = nlohmann::json::parse(marker.value(), nullptr, false);
        if (j.is_object())
            if (auto it = j.find("bootstrapped_by"); it != j.end() && it->is_string()) by = it->get<std::string>();
    }
    if (by != "vornd bootstrap-tl")
        spdlog::warn(
            "--auto-install on a tree whose .vorn-managed carries no mode-A bootstrap provenance: deployment policy "
            "is mode-A (bootstrap_tl) trees only — an image-based tree will drift from the pinned snapshot and "
            "surface pkg:repo_revision_skew");
    // mktexlsr is optional: when it is absent the field stays unset and setup goes on.
    if (const fs::path m = sys::program_in(tools.bin_dir, "mktexlsr"); is_regular(m)) tools.mktexlsr = m;
    InstallCtx ctx;
    ctx.release = read_tree_release(root);
    ask_for_waiting_records(root);
    // These lookups must come before tools is moved into the context below.
    tools.curl = sys::find_program("curl");
    tools.xz = sys::find_program("xz");
    ctx.opts = opts;
    ctx.tools = std::move(tools);
    ctx.tl_root = root;
    ctx.state_dir = state_dir;
    return ctx;
}

// Empty when stat fails, so a missing file differs from a file with any time at all.
TreeStamp file_mtime(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Takes the newer of the package database and file index times, so a change to either moves the
// stamp. With one file missing the other decides; with both missing the stamp is empty.
TreeStamp tree_stamp(const fs::path& root) {
    auto a = file_mtime(root / "tlpkg/texlive.tlpdb");
    auto b = file_mtime(root / "texmf-dist/ls-R");
    if (a && b) return std::max(*a, *b);
    return a ? a : b;
}

// Counts at most one failure while repo_failed_this_round is set: three failed downloads in one
// round raise repo_failures by one, not three.
void InstallCtx::note_repo_failure(const std::string& detail) {
    if (repo_failed_this_round) {
        spdlog::warn("further repository failure in the same round (not counted): {}", detail);
        return;
    }
    repo_failed_this_round = true;
    ++repo_failures;
    spdlog::warn("repository failure {}/{}: {}", repo_failures, kRepoFailureLimit, detail);
    // An existing refusal is kept, so the first reason for switching off is the one reported
    // later.
    if (repo_failures >= kRepoFailureLimit && !refusal) {
        spdlog::error("{} consecutive repository failures; disabling auto-install for the daemon's lifetime",
                      repo_failures);
        refusal = Fail{reasons::Reason(reasons::Kind::PkgRepoUnreachable),
                       std::to_string(repo_failures) +
                           " consecutive repository failures; auto-install disabled for the daemon's lifetime"};
    }
}

}  // namespace vornd::pkg
