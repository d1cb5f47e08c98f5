// Speed of the line breaker: 1,000 plain TeX paragraphs of 30 to 60 lines, each
// broken into lines in a \vbox (two texts at two measures, so both the first pass
// and the hyphenating second pass run), by qx-initex and by TeX Live's
// `xetex -ini -etex`, interleaved. Both load plain.tex (and with it the hyphenation
// patterns) first. Every run must end with status 0, a log that ends the run and no
// error. Printed: min / median / max CPU time of both and the ratio, for whole runs
// and for loading plain alone, and the paragraphs alone from the medians. Target:
// ratio <= 1.0. QV_BENCH_RUNS sets the number of runs (default 5).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

constexpr const char* prologue = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n\\input plain\n";

constexpr const char* paragraphs =
    "\\def\\texta{The quick brown fox jumps over the lazy dog; this paragraph is long\n"
    "enough to need several lines, and it offers words like hyphenation and\n"
    "typesetting that the patterns may split in a narrow measure. Office affine\n"
    "fluffy ``quoted'' words---and a last one, with some more text to fill a few\n"
    "lines of a paragraph that is broken into lines by the line breaker.}\n"
    "\\def\\textb{Knuth and Plass's algorithm considers every feasible breakpoint of a\n"
    "paragraph and chooses the sequence of breaks with the fewest total demerits,\n"
    "hyphenating words when the first pass finds no solution within the\n"
    "pretolerance; difficult, efficient, sufficiently, extraordinarily.}\n"
    "\\count1=0\n"
    "\\def\\step{\\hsize=\\ifodd\\count1 200pt\\else 300pt\\fi\n"
    "  \\setbox0\\vbox{\\ifodd\\count1 \\texta\\texta\\texta\\texta\\texta\\texta\\texta\\texta\\texta\\else\\textb\\textb\\textb\\textb\\textb\\textb\\textb\\textb\\textb\\fi}%\n"
    "  \\advance\\count1 by1 \\ifnum\\count1<1000 \\expandafter\\step\\fi}\n"
    "\\step\n";

}  // namespace

int main() {
    namespace fs = std::filesystem;
    if (!qvtest::find_on_path("xetex")) qvbench::fail("xetex (TeX Live) is not on PATH: no reference to compare with");
    const char* runs_env = std::getenv("QV_BENCH_RUNS");
    const int runs = runs_env && std::atoi(runs_env) > 0 ? std::atoi(runs_env) : 5;
    qvtest::TempDir dir("qx-paragraphs-bench");
    dir.write("paragraphs.tex", std::string(prologue) + paragraphs + "\\end\n");
    dir.write("plainonly.tex", std::string(prologue) + "\\end\n");
    const std::string ours = qvtest::program("qx-initex").string();
    auto log_of = [&](const std::string& job) { return qvbench::initex_log_check(dir.path(), job); };
    auto cpu_run = [&](const std::vector<std::string>& argv, const std::string& job) {
        const double before = qvbench::children_cpu_seconds();
        qvbench::timed_run(argv, dir.path(), log_of(job));
        return qvbench::children_cpu_seconds() - before;
    };
    std::vector<double> a, b, c, d;
    for (int i = 0; i < runs; i++) {
        a.push_back(cpu_run({ours, "paragraphs.tex"}, "paragraphs"));
        b.push_back(cpu_run({"xetex", "-ini", "-etex", "paragraphs.tex"}, "paragraphs"));
        c.push_back(cpu_run({ours, "plainonly.tex"}, "plainonly"));
        d.push_back(cpu_run({"xetex", "-ini", "-etex", "plainonly.tex"}, "plainonly"));
    }
    qvbench::report("1,000 paragraphs after plain.tex, whole runs (CPU time)", "qx-initex", a, "xetex", b);
    qvbench::report("plain.tex alone (CPU time)", "qx-initex", c, "xetex", d);
    // Medians, not run-by-run differences: on a loaded machine a single pair can even
    // come out negative.
    const double ours_pars = qvbench::spread(a).median - qvbench::spread(c).median;
    const double xetex_pars = qvbench::spread(b).median - qvbench::spread(d).median;
    std::printf("the paragraphs alone (median whole run - median plain alone): qx-initex %.2f ms, xetex %.2f ms, "
                "ratio %.3f\n",
                ours_pars * 1e3, xetex_pars * 1e3, xetex_pars > 0 ? ours_pars / xetex_pars : 0.0);
    return 0;
}
