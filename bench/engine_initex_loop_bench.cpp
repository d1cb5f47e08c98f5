// Speed of the macro engine: the 2,000,000-iteration loop of the INITEX reference
// suite (engine/tests/reference/loop.tex) run by qx-initex and by TeX Live's
// `xetex -ini -etex`, one after the other in each iteration. Reported as the ratio
// of our time to xetex's, for whole runs and for the loop alone (each program's
// start-up, measured on an empty document, taken off). Target: ratio <= 1.2.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

double timed_run(const std::vector<std::string>& argv, const fs::path& dir) {
    qvtest::RunOptions opt;
    opt.cwd = dir;
    opt.timeout = std::chrono::seconds(300);
    auto start = std::chrono::steady_clock::now();
    qvtest::RunResult r = qvtest::run(argv, opt);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.timed_out || r.signal != 0) return -1;
    return seconds;
}

void BM_InitexLoopAgainstXetex(benchmark::State& state) {
    if (!qvtest::find_on_path("xetex")) {
        state.SkipWithError("xetex (TeX Live) is not installed: no reference to compare with");
        return;
    }
    qvtest::TempDir dir("qx-loop-bench");
    fs::copy_file(qvtest::source_dir() / "engine" / "tests" / "reference" / "loop.tex", dir.path() / "loop.tex");
    dir.write("empty.tex", "\\end\n");
    const std::string ours = qvtest::program("qx-initex").string();

    double ours_total = 0, xetex_total = 0, ours_empty = 0, xetex_empty = 0;
    for (auto _ : state) {
        double a = timed_run({ours, "loop.tex"}, dir.path());
        double b = timed_run({"xetex", "-ini", "-etex", "loop.tex"}, dir.path());
        double c = timed_run({ours, "empty.tex"}, dir.path());
        double d = timed_run({"xetex", "-ini", "-etex", "empty.tex"}, dir.path());
        if (a < 0 || b < 0 || c < 0 || d < 0) {
            state.SkipWithError("a run timed out or was killed");
            return;
        }
        ours_total += a;
        xetex_total += b;
        ours_empty += c;
        xetex_empty += d;
    }
    double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours_total / n;
    state.counters["xetex_s"] = xetex_total / n;
    state.counters["ratio"] = ours_total / xetex_total;
    state.counters["loop_ratio"] = (ours_total - ours_empty) / (xetex_total - xetex_empty);
}
BENCHMARK(BM_InitexLoopAgainstXetex)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
