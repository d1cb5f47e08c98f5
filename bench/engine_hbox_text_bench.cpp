// Speed of the character loop and packaging: 20,000 \setbox\hbox of a line of
// cmr10 text (ligatures, kerns, interword glue) run by qx-initex and by TeX Live's
// `xetex -ini -etex`, one after the other in each iteration. Every run must end
// spotless. Reported: min, median and max CPU seconds of both programs and the
// ratio of the medians, for whole runs and for the boxes alone (each program's
// start-up, measured on a document that only loads the font, taken off).
// Target: ratio <= 1.0.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* prologue =
    "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n"
    "\\font\\rm=cmr10 \\rm\n";

constexpr const char* boxes =
    "\\def\\line{\\setbox0\\hbox{The quick brown fox jumps over the lazy dog; office affine\n"
    "  fluffy ``quoted'' words---AVAT To Wa---and a last one.}}\n"
    "\\count1=0\n"
    "\\def\\step{\\line\\advance\\count1 by1 \\ifnum\\count1<20000 \\expandafter\\step\\fi}\n"
    "\\step\n";

double cpu_seconds_of_children() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user and system) of one run, which on a shared machine vary much
// less than its wall time; a negative value when the run failed.
double timed_run(const std::vector<std::string>& argv, const fs::path& dir) {
    qvtest::RunOptions opt;
    opt.cwd = dir;
    opt.timeout = std::chrono::seconds(300);
    const double before = cpu_seconds_of_children();
    qvtest::RunResult r = qvtest::run(argv, opt);
    const double seconds = cpu_seconds_of_children() - before;
    if (!r.ok()) return -1;
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_HboxTextAgainstXetex(benchmark::State& state) {
    if (!qvtest::find_on_path("xetex")) {
        state.SkipWithError("xetex (TeX Live) is not installed: no reference to compare with");
        return;
    }
    qvtest::TempDir dir("qx-hbox-bench");
    dir.write("boxes.tex", std::string(prologue) + boxes + "\\end\n");
    dir.write("font.tex", std::string(prologue) + "\\end\n");
    const std::string ours = qvtest::program("qx-initex").string();

    std::vector<double> ours_runs, xetex_runs, ours_empty, xetex_empty;
    for (auto _ : state) {
        double a = timed_run({ours, "boxes.tex"}, dir.path());
        double b = timed_run({"xetex", "-ini", "-etex", "boxes.tex"}, dir.path());
        double c = timed_run({ours, "font.tex"}, dir.path());
        double d = timed_run({"xetex", "-ini", "-etex", "font.tex"}, dir.path());
        if (a < 0 || b < 0 || c < 0 || d < 0) {
            state.SkipWithError("a run failed, timed out or was killed");
            return;
        }
        ours_runs.push_back(a);
        xetex_runs.push_back(b);
        ours_empty.push_back(c);
        xetex_empty.push_back(d);
    }
    state.counters["ours_min_s"] = *std::min_element(ours_runs.begin(), ours_runs.end());
    state.counters["ours_med_s"] = median(ours_runs);
    state.counters["ours_max_s"] = *std::max_element(ours_runs.begin(), ours_runs.end());
    state.counters["xetex_min_s"] = *std::min_element(xetex_runs.begin(), xetex_runs.end());
    state.counters["xetex_med_s"] = median(xetex_runs);
    state.counters["xetex_max_s"] = *std::max_element(xetex_runs.begin(), xetex_runs.end());
    state.counters["ratio"] = median(ours_runs) / median(xetex_runs);
    state.counters["boxes_ratio"] =
        (median(ours_runs) - median(ours_empty)) / (median(xetex_runs) - median(xetex_empty));
}
BENCHMARK(BM_HboxTextAgainstXetex)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace
