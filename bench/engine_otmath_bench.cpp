// Speed of math layout with an OpenType math font: 500 rounds of six formulas in
// Latin Modern Math (scripts with cut-in kerns, fractions, radicals, display
// operators, delimiters and wide accents from variants and assemblies), each in
// \\setbox\\hbox, run by qx-initex and by TeX Live's `xetex -ini -etex`, interleaved.
// Both must end with status 0 and a log that ends the run without an error; min /
// median / max of both and the ratio are printed, for whole runs and for the
// start-up with the fonts loaded, and the formulas alone from the medians.
// Target: ratio <= 1.0. (Whole unicode-math documents against xelatex are in
// engine_latex_pages_bench.) QV_BENCH_RUNS sets the number of runs (default 5).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

// The formulas, after the category, math and delimiter codes of the reference
// document engine/tests/reference/otmath.tex (everything before its \run).
constexpr const char* kFormulas = R"TEX(\font\mf="[latinmodern-math.otf]" at 10pt \font\mfs="[latinmodern-math.otf]" at 7pt \font\mfss="[latinmodern-math.otf]" at 5pt
\textfont0=\mf \scriptfont0=\mfs \scriptscriptfont0=\mfss \textfont1=\mf \scriptfont1=\mfs \scriptscriptfont1=\mfss
\textfont2=\mf \scriptfont2=\mfs \scriptscriptfont2=\mfss \textfont3=\mf \scriptfont3=\mfs \scriptscriptfont3=\mfss
\def\page{\setbox0\hbox{$a+b=x-1 x^2 x_1 x_1^2 f^2 P_1 V^2_1 a^{b^x}$}%
\setbox0\hbox{${a\over b} {a\atop b} \displaystyle{a\over b} {x\atopwithdelims[] {b\over a}}$}%
\setbox0\hbox{$\sqrt x \sqrt{x^2} \displaystyle\sqrt{a\over b}\sqrt{\vrule height 40pt depth 3pt}$}%
\setbox0\hbox{$\sum_a^b \int_0^1 \displaystyle\sum_a^b \int_0^1 \int\limits_0^1$}%
\setbox0\hbox{$\left(a\over b\right) \left[\displaystyle{a\over {b\over x}}\right] \left(\vrule height 30pt depth 30pt\middle| x\right)$}%
\setbox0\hbox{$\hat a \widehat{abx} \widetilde{aaaaaaaaaaaa} \overbrace{aaaaaaaa} \underbrace{xxxxxxxxxxx}$}}
\count1=0
\def\step{\page\advance\count1 by1 \ifnum\count1<500 \expandafter\step\fi}
\step
\end
)TEX";

}  // namespace

int main() {
    namespace fs = std::filesystem;
    if (!qvtest::find_on_path("xetex")) qvbench::fail("xetex (TeX Live) is not on PATH: no reference to compare with");
    const char* runs_env = std::getenv("QV_BENCH_RUNS");
    const int runs = runs_env && std::atoi(runs_env) > 0 ? std::atoi(runs_env) : 5;
    qvtest::TempDir dir("qx-otmath-bench");
    const std::string reference =
        qvtest::read_file(qvtest::source_dir() / "engine" / "tests" / "reference" / "otmath.tex");
    const size_t codes_end = reference.find("\\def\\run#1{");
    if (codes_end == std::string::npos) qvbench::fail("otmath.tex has no \\run to cut before");
    const std::string doc = reference.substr(0, codes_end) + kFormulas;
    dir.write("math.tex", doc);
    // The same set-up without the formulas.
    dir.write("setup.tex", doc.substr(0, doc.find("\\count1=0")) + "\\end\n");
    const std::string ours = qvtest::program("qx-initex").string();
    auto log_of = [&](const std::string& job) { return qvbench::initex_log_check(dir.path(), job); };
    std::vector<double> a, b, c, d;
    for (int i = 0; i < runs; i++) {
        a.push_back(qvbench::timed_run({ours, "math.tex"}, dir.path(), log_of("math")));
        b.push_back(qvbench::timed_run({"xetex", "-ini", "-etex", "math.tex"}, dir.path(), log_of("math")));
        c.push_back(qvbench::timed_run({ours, "setup.tex"}, dir.path(), log_of("setup")));
        d.push_back(qvbench::timed_run({"xetex", "-ini", "-etex", "setup.tex"}, dir.path(), log_of("setup")));
    }
    qvbench::report("math.tex, whole runs", "qx-initex", a, "xetex", b);
    qvbench::report("setup.tex, start-up and fonts", "qx-initex", c, "xetex", d);
    const double ours_math = qvbench::spread(a).median - qvbench::spread(c).median;
    const double xetex_math = qvbench::spread(b).median - qvbench::spread(d).median;
    std::printf("the formulas alone (median whole run - median set-up): qx-initex %.2f ms, xetex %.2f ms, ratio %.3f\n",
                ours_math * 1e3, xetex_math * 1e3, xetex_math > 0 ? ours_math / xetex_math : 0.0);
    return 0;
}
