// Speed of ship-out: the 200-page document of the XDV reference suite
// (engine/tests/output/documents/pages.tex) and 100 pages of native-font lines (glyph
// arrays and font definitions) run by qx-initex and by TeX Live's `xetex -ini -etex -no-pdf`,
// interleaved. Every run must end with status 0 and report its pages in the log; min /
// median / max of both and the ratio are printed. Target: ratio <= 1.0. QV_BENCH_RUNS
// sets the number of runs (default 5).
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
    qvtest::TempDir dir("qx-xdv-bench");
    const fs::path docs = qvtest::source_dir() / "engine" / "tests" / "output" / "documents";
    fs::copy_file(docs / "pages.tex", dir.path() / "pages.tex");
    dir.write("native.tex",
              "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n"
              "\\font\\rm=\"[lmroman10-regular.otf]\" at 10pt \\font\\it=\"[lmroman10-italic.otf]\" at 10pt\n"
              "\\def\\line{\\hbox{\\rm The quick brown fox jumps over the \\it lazy dog \\rm again.}}\n"
              "\\def\\ten{\\line\\line\\line\\line\\line\\line\\line\\line\\line\\line}\n"
              "\\count1=0\n"
              "\\def\\pages{\\ifnum\\count1<100 \\advance\\count1 1 \\shipout\\vbox{\\ten\\ten\\ten\\ten}"
              "\\expandafter\\pages\\fi}\n"
              "\\pages\n\\end\n");
    const std::string ours = qvtest::program("qx-initex").string();
    // The run wrote all its pages and said so in its log.
    auto pages_of = [&](const std::string& job, const std::string& pages) {
        return [&dir, job, pages](const qvtest::RunResult&) -> std::string {
            const fs::path log = dir.path() / (job + ".log");
            const fs::path xdv = dir.path() / (job + ".xdv");
            if (!fs::exists(log) || !fs::exists(xdv)) return "no " + job + ".log or " + job + ".xdv written";
            const std::string text = qvtest::read_file(log);
            if (text.find("Output written on " + job + ".xdv (" + pages + " pages") == std::string::npos)
                return job + ".log does not report " + pages + " pages";
            fs::remove(log);
            fs::remove(xdv);
            return "";
        };
    };
    const std::vector<std::string> xetex = {"xetex", "-ini", "-etex", "-no-pdf", "-interaction=batchmode"};
    auto with = [](std::vector<std::string> argv, const std::string& file) {
        argv.push_back(file);
        return argv;
    };
    std::vector<double> a, b, c, d;
    for (int i = 0; i < runs; i++) {
        a.push_back(qvbench::timed_run({ours, "pages.tex"}, dir.path(), pages_of("pages", "200")));
        b.push_back(qvbench::timed_run(with(xetex, "pages.tex"), dir.path(), pages_of("pages", "200")));
        c.push_back(qvbench::timed_run({ours, "native.tex"}, dir.path(), pages_of("native", "100")));
        d.push_back(qvbench::timed_run(with(xetex, "native.tex"), dir.path(), pages_of("native", "100")));
    }
    qvbench::report("pages.tex, 200 pages", "qx-initex", a, "xetex", b);
    qvbench::report("native.tex, 100 pages of native-font lines", "qx-initex", c, "xetex", d);
    return 0;
}
