// Speed of the macro engine: the 2,000,000-iteration loop of the INITEX reference suite
// (engine/tests/reference/loop.tex) run by qx-initex and by TeX Live's `xetex -ini -etex`,
// interleaved. Both must end with status 0 and write the log the loop's \message lines
// end up in; min / median / max of both and the ratio are printed, for whole runs and
// for the loop alone (each program's start-up, measured on an empty document, taken
// off). Target: ratio <= 1.2. QV_BENCH_RUNS sets the number of runs (default 5).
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
    // The run wrote its transcript and got to the end of the document.
    auto log_of = [&](const std::string& job) {
        return [&dir, job](const qvtest::RunResult&) -> std::string {
            const fs::path log = dir.path() / (job + ".log");
            if (!fs::exists(log)) return "no " + job + ".log written";
            const std::string text = qvtest::read_file(log);
            if (text.find("No pages of output.") == std::string::npos) return job + ".log does not end the run";
            fs::remove(log);
            return "";
        };
    };
    std::vector<double> a, b, c, d, loop_a, loop_b;
    for (int i = 0; i < runs; i++) {
        a.push_back(qvbench::timed_run({ours, "loop.tex"}, dir.path(), log_of("loop")));
        b.push_back(qvbench::timed_run({"xetex", "-ini", "-etex", "loop.tex"}, dir.path(), log_of("loop")));
        c.push_back(qvbench::timed_run({ours, "empty.tex"}, dir.path(), log_of("empty")));
        d.push_back(qvbench::timed_run({"xetex", "-ini", "-etex", "empty.tex"}, dir.path(), log_of("empty")));
        loop_a.push_back(a.back() - c.back());
        loop_b.push_back(b.back() - d.back());
    }
    qvbench::report("loop.tex, whole runs", "qx-initex", a, "xetex", b);
    qvbench::report("loop.tex, the loop alone (start-up taken off)", "qx-initex", loop_a, "xetex", loop_b);
    return 0;
}
