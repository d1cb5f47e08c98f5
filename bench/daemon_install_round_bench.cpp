// An install round's own overhead (its wall time minus the time tlmgr runs: planning,
// index lookups, the lock, records, verification with kpsewhich, events) against one
// xelatex pass of the document that needed the package, interleaved in the same run, on a
// stand-in tree (the stand-in tlmgr timed by a wrapper). Target: ratio <= 0.3.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pkg_install.h"
#include "sys.h"

namespace {

namespace fs = std::filesystem;
using namespace vornd;

// Also the number of packages put in the repository, named vornbencha to vornbenchg for 7: each
// round needs one that no earlier round has installed.
constexpr int kRuns = 7;

// Adds up the nanosecond counts the wrapper appends, one line per tlmgr call: lines of 1500000000
// and 250000000 give 1.75 seconds. A file that does not exist gives 0, as the first read fails.
double tlmgr_seconds(const fs::path& times) {
    std::ifstream in(times);
    double total = 0;
    for (long long ns; in >> ns;) total += static_cast<double>(ns) / 1e9;
    return total;
}

}  // namespace

int main() {
    for (const char* p : {"xelatex", "kpsewhich", "xz", "curl"})
        if (!qvtest::find_on_path(p)) qvbench::fail(std::string(p) + " is not installed: no reference");
    qvtest::TempDir dir("install-round-bench");
    const fs::path fakes = qvtest::fakes_dir() / "texlive";
    const fs::path repo = dir.path() / "repo", root = dir.path() / "tree";
    std::vector<std::string> make = {(fakes / "make-tl-repo").string(), repo.string(), "base"};
    for (int i = 0; i < kRuns; ++i) make.push_back("+vornbench" + std::string(1, static_cast<char>('a' + i)));
    // Used here and in the set-up below only because it ends the benchmark when a program fails;
    // the time it returns is dropped.
    qvbench::timed_run(make, dir.path());
    const fs::path work = dir.path() / "unpack";
    fs::create_directories(work);
    qvbench::timed_run({"tar", "-xzf", (repo / "install-tl-unx.tar.gz").string(), "-C", work.string()}, dir.path());
    qvtest::write_file(dir.path() / "p.profile", "selected_scheme scheme-small\nTEXDIR " + root.string() + "\n");
    qvbench::timed_run({(work / "install-tl-20250101/install-tl").string(), "-profile", (dir.path() / "p.profile").string(),
                        "-repository", "file://" + repo.string(), "-no-interaction"},
                       dir.path());
    const fs::path bin = root / "bin/x86_64-linux";
    fs::copy_file(fs::canonical(*qvtest::find_on_path("kpsewhich")), bin / "kpsewhich");
    fs::copy_file(fs::canonical(*qvtest::find_on_path("xelatex")), bin / "xelatex");
    qvtest::write_file(root / ".vorn-managed", R"({"bootstrapped_by":"vornd bootstrap-tl"})");
    // tlmgr behind a wrapper that writes its own wall time.
    const fs::path times = dir.path() / "tlmgr.ns";
    // The real program must be moved aside before the wrapper is written under its name, or it
    // would be overwritten.
    fs::rename(bin / "tlmgr", bin / "tlmgr.real");
    // The wrapper passes its arguments on unchanged and saves the exit status before echo replaces
    // it, so callers see the real result. It appends rather than overwrites, so several calls in
    // one round all count.
    qvtest::write_file(bin / "tlmgr", "#!/bin/bash\ns=$(date +%s%N)\n\"$(dirname \"$0\")/tlmgr.real\" \"$@\"\nrc=$?\n"
                                      "echo $(( $(date +%s%N) - s )) >>" + times.string() + "\nexit $rc\n");
    // The wrapper is started as a program, so it needs the execute permission.
    fs::permissions(bin / "tlmgr", fs::perms::owner_all);
    ::setenv("TEXMFAUXTREES", (root.string() + "/texmf-dist/,").c_str(), 1);

    pkg::AutoInstallOpts opts;
    opts.tl_root = root;
    opts.tl_repo = "file://" + repo.string();
    const fs::path state = dir.path() / "state", build = dir.path() / "build";
    fs::create_directories(build);
    std::vector<double> ours, ref;
    for (int i = 0; i < kRuns; ++i) {
        const std::string name = "vornbench" + std::string(1, static_cast<char>('a' + i));
        // The reference: the document's xelatex pass, once its package is there.
        auto made = pkg::setup(opts, bin / "xelatex", bin / "kpsewhich", state);
        if (auto* f = std::get_if<pkg::Fail>(&made)) qvbench::fail("setup: " + f->message);
        // The context is made anew for each package, before the clock starts, so the cost of setup
        // is not part of the round.
        pkg::InstallCtx ctx = std::move(std::get<pkg::InstallCtx>(made));
        pkg_detect::List evidence;
        pkg_detect::push(evidence, "style", name + ".sty", pkg_detect::Needs::file(name + ".sty"));
        // Cleared after setup and just before the round, so the sum read later holds only the
        // tlmgr calls of this round.
        fs::remove(times);
        int installed = 0;
        const auto t0 = std::chrono::steady_clock::now();
        auto r = ctx.install_round(evidence, 1, build, pkg::RoundSinks{nullptr, [&](pkg::PkgEvent e) {
                                                                          if (auto* d = std::get_if<pkg::PkgEvent::Done>(&e.v))
                                                                              installed += d->ok;
                                                                      }});
        const double round = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A round that installed nothing would look fast, so the outcome must be a changed tree
        // with exactly one successful Done event.
        if (r != pkg::RoundOutcome::TreeChanged || installed != 1) qvbench::fail("the round did not install " + name);
        // A round of 2.0 s in which tlmgr took 1.7 s counts as 0.3 s. Starting the wrapper's shell
        // falls outside its own measurement, so that small cost stays in the overhead.
        ours.push_back(round - tlmgr_seconds(times));
        // The document loads the package just installed, so this pass has to follow the round.
        // With -halt-on-error a style that cannot be found makes xelatex exit with an error, which
        // timed_run turns into a failed benchmark.
        qvtest::write_file(build / "doc.tex", "\\documentclass{article}\\usepackage{" + name +
                                                  "}\\begin{document}Hello.\\end{document}\n");
        ref.push_back(qvbench::timed_run({(bin / "xelatex").string(), "-no-pdf", "-interaction=nonstopmode", "-halt-on-error",
                                          "doc.tex"},
                                         build));
    }
    qvbench::report("install round overhead (minus tlmgr) vs the document's xelatex pass", "round", ours, "xelatex",
                    ref);
    return 0;
}
