// Speed of the macro engine: the 2,000,000-iteration loop of the INITEX reference suite
// (engine/tests/reference/loop.tex) run by qx-initex and by TeX Live's `xetex -ini -etex`,
// interleaved. Both must end with status 0 and write a log that ends the run; min /
// median / max of both and the ratio are printed, for whole runs and for the start-up
// alone (an empty document), and the loop alone from the medians. Target: ratio <= 1.2. QV_BENCH_RUNS sets the number
// of runs (default 5).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

int main() {
    namespace fs = std::filesystem;
    if (!qvtest::find_on_path("xetex")) qvbench::fail("xetex (TeX Live) is not on PATH: no reference to compare with");
    const char* runs_env = std::getenv("QV_BENCH_RUNS");
    const int runs = runs_env && std::atoi(runs_env) > 0 ? std::atoi(runs_env) : 5;
    qvtest::TempDir dir("qx-loop-bench");
    fs::copy_file(qvtest::source_dir() / "engine" / "tests" / "reference" / "loop.tex", dir.path() / "loop.tex");
    dir.write("empty.tex", "\\end\n");
    const std::string ours = qvtest::program("qx-initex").string();
    auto log_of = [&](const std::string& job) { return qvbench::initex_log_check(dir.path(), job, false); };
    std::vector<double> a, b, c, d;
    for (int i = 0; i < runs; i++) {
        a.push_back(qvbench::timed_run({ours, "loop.tex"}, dir.path(), log_of("loop")));
        b.push_back(qvbench::timed_run({"xetex", "-ini", "-etex", "loop.tex"}, dir.path(), log_of("loop")));
        c.push_back(qvbench::timed_run({ours, "empty.tex"}, dir.path(), log_of("empty")));
        d.push_back(qvbench::timed_run({"xetex", "-ini", "-etex", "empty.tex"}, dir.path(), log_of("empty")));
    }
    qvbench::report("loop.tex, whole runs", "qx-initex", a, "xetex", b);
    qvbench::report("empty.tex, the start-up alone", "qx-initex", c, "xetex", d);
    // Medians, not run-by-run differences: on a loaded machine a single pair can even
    // come out negative.
    const double ours_loop = qvbench::spread(a).median - qvbench::spread(c).median;
    const double xetex_loop = qvbench::spread(b).median - qvbench::spread(d).median;
    std::printf("the loop alone (median whole run - median start-up): qx-initex %.2f ms, xetex %.2f ms, ratio %.3f\n",
                ours_loop * 1e3, xetex_loop * 1e3, xetex_loop > 0 ? ours_loop / xetex_loop : 0.0);
    return 0;
}
