// LaTeX documents typeset by `quarvelle-xetex -texlive` against TeX Live's
// `xelatex -no-pdf`, interleaved in the same run: a 1-page article in LaTeX's default
// font, a 50-page article (sections, lists, footnotes, tables, cross references) and
// the same 50 pages with fontspec's Latin Modern Roman. The format is baked and the
// labels written before the timed runs, into a cache of the benchmark's own. Every run
// must end with status 0 and write the XDV with the expected page count; min / median
// / max of both and the ratio are printed. Target: ratio <= 1.0.
// QV_BENCH_RUNS sets the number of runs (default 5).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;

std::string body(int sections) {
    std::string text;
    for (int s = 1; s <= sections; ++s) {
        const std::string n = std::to_string(s);
        text += "\\section{Section " + n + "}\\label{sec:" + n + "}\n";
        for (int p = 0; p < 4; ++p)
            text += "This paragraph of section " + n +
                    " has enough words to fill several lines, so the line breaker, the hyphenation of words such as "
                    "typesetting, demonstration and extraordinarily long compounds, and the page builder all have "
                    "work to do. See Section~\\ref{sec:1} on page~\\pageref{sec:1}.\\footnote{A footnote of section " +
                    n + ".} Inline math $a_" + n + "^2 + b^2 = c^2$ as well.\n\n";
        text += "\\begin{itemize}\n\\item First point of " + n +
                ".\n\\item Second point, \\emph{emphasised}.\n"
                "\\end{itemize}\n\\begin{tabular}{|l|r|}\\hline Key & Value\\\\\\hline " +
                n + " & \\textbf{bold}\\\\\\hline\\end{tabular}\n\n";
    }
    return text;
}

std::string document(const std::string& preamble, int sections) {
    return "\\documentclass{article}\n" + preamble + "\\begin{document}\n" + body(sections) + "\\end{document}\n";
}

// "Output written on NAME.xdv (N pages": the page count of a run's log.
int pages_written(const fs::path& log_file) {
    std::string log = qvtest::read_file(log_file);
    size_t at = log.find(".xdv (");
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 6);
}

void compare(const qvtest::TempDir& dir, const std::string& name, const std::string& what, int runs) {
    const std::string engine = qvtest::program("quarvelle-xetex").string();
    const fs::path ours = dir / "ours", theirs = dir / "xelatex";
    const std::string tex = name + ".tex";
    // Untimed: the format baked, and the labels of the first run written for both.
    qvbench::timed_run({engine, "-texlive", tex}, ours);
    qvbench::timed_run({"xelatex", "-no-pdf", "-interaction=batchmode", tex}, theirs);
    const int pages = pages_written(theirs / (name + ".log"));
    if (pages <= 0) qvbench::fail("xelatex wrote no pages for " + tex);
    auto same_pages = [&](const fs::path& folder) {
        return [&, folder](const qvtest::RunResult&) {
            int got = pages_written(folder / (name + ".log"));
            return got == pages ? std::string()
                                : "wrote " + std::to_string(got) + " pages, not " + std::to_string(pages);
        };
    };
    std::vector<double> ours_t, theirs_t;
    for (int i = 0; i < runs; i++) {
        ours_t.push_back(qvbench::timed_run({engine, "-texlive", tex}, ours, same_pages(ours)));
        theirs_t.push_back(
            qvbench::timed_run({"xelatex", "-no-pdf", "-interaction=batchmode", tex}, theirs, same_pages(theirs)));
    }
    qvbench::report(what + " (" + std::to_string(pages) + " pages)", "quarvelle-xetex -texlive", ours_t,
                    "xelatex -no-pdf", theirs_t);
}

}  // namespace

int main() {
    if (!qvtest::find_on_path("xelatex")) qvbench::fail("xelatex (TeX Live) is not on PATH: no reference");
    const char* runs_env = std::getenv("QV_BENCH_RUNS");
    const int runs = runs_env && std::atoi(runs_env) > 0 ? std::atoi(runs_env) : 5;
    qvtest::TempDir dir("qx-latex-bench");
    fs::create_directories(dir / "cache");
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::setenv("SOURCE_DATE_EPOCH", "1769900000", 1);
    ::setenv("FORCE_SOURCE_DATE", "1", 1);
    const std::string fontspec = "\\usepackage{fontspec}\n\\setmainfont{Latin Modern Roman}\n";
    for (const char* side : {"ours/", "xelatex/"}) {
        dir.write(std::string(side) + "one.tex", document("", 1));
        dir.write(std::string(side) + "fifty.tex", document("", 77));
        dir.write(std::string(side) + "fiftyfs.tex", document(fontspec, 77));
    }
    compare(dir, "one", "1-page article", runs);
    compare(dir, "fifty", "50-page article", runs);
    compare(dir, "fiftyfs", "50-page fontspec article", runs);
    return 0;
}
