// The warmed first preview: after `vornd prebake` has baked the preview format into a cache
// of the benchmark's own, `vornd preview-warmup` (the fonts step, then the preview driver
// typesetting a one-page document until its first finished typeset) against TeX Live's
// `xelatex -no-pdf` on the same one-page document. Every run must end with status 0 (the
// warm-up reports "first run done"); min / median / max of both and the ratio are printed.
// QV_BENCH_RUNS sets the number of runs (default 5).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

int main() {
    namespace fs = std::filesystem;
    if (!qvtest::find_on_path("xelatex")) qvbench::fail("xelatex (TeX Live) is not on PATH: no reference");
    const char* runs_env = std::getenv("QV_BENCH_RUNS");
    const int runs = runs_env && std::atoi(runs_env) > 0 ? std::atoi(runs_env) : 5;
    qvtest::TempDir dir("vornd-warmup-bench");
    fs::create_directories(dir / "cache");
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    const std::string vornd = qvtest::program("vornd").string();
    const std::string driver = qvtest::program("quarvelle-headless").string();
    const std::string state = (dir / "state").string();
    dir.write("ref/main.tex", "\\documentclass{article}\n\\begin{document}\nx\n\\end{document}\n");

    auto first_run_done = [](const qvtest::RunResult& r) -> std::string {
        return r.err.find("first run done in ") == std::string::npos ? "no first run reported:\n" + r.err : "";
    };
    // Untimed: the bake, and one warm-up to fill the folder and the caches.
    qvbench::timed_run({vornd, "prebake", "--quarvelle", driver}, dir.path());
    qvbench::timed_run({vornd, "preview-warmup", "--state-dir", state, "--quarvelle", driver}, dir.path(),
                       first_run_done);

    std::vector<double> ours, ref;
    for (int i = 0; i < runs; i++) {
        ours.push_back(qvbench::timed_run({vornd, "preview-warmup", "--state-dir", state, "--quarvelle", driver},
                                          dir.path(), first_run_done));
        ref.push_back(qvbench::timed_run({"xelatex", "-no-pdf", "-interaction=batchmode", "main.tex"}, dir / "ref"));
    }
    qvbench::report("warmed first preview run of a one-page document", "preview-warmup", ours, "xelatex -no-pdf", ref);
    return 0;
}
