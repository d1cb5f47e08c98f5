// LaTeX documents typeset by `quarvelle-xetex -texlive` against TeX Live's
// `xelatex -no-pdf`, interleaved in the same run: a 1-page article in LaTeX's default
// font, a 50-page article (sections, lists, footnotes, tables, cross references), the
// same 50 pages with fontspec's Latin Modern Roman, 50 pages with fontspec features in
// every section (small caps, old-style numbers, letter spacing, colour, DejaVu Sans
// scaled, Latin Modern Mono, tex-text dashes and quotes), and 50 pages of unicode-math
// in Latin Modern Math with displays in every section (fractions, radicals, operators
// with limits, stretchy delimiters, wide accents and braces, aligned equations). The
// documents warn of no box, so both programs end every run with status 0. The format is baked and the
// labels written before the timed runs, into a cache of the benchmark's own. Every run
// must end with status 0 and write the XDV with the expected page count; min / median
// / max of both and the ratio are printed. Target: ratio <= 1.0.
// QV_BENCH_RUNS sets the number of runs (default 5).
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;

// extra(n) is set after the first paragraph of section n.
std::string body(int sections, const std::function<std::string(const std::string&)>& extra = {}) {
    std::string text;
    for (int s = 1; s <= sections; ++s) {
        const std::string n = std::to_string(s);
        text += "\\section{Section " + n + "}\\label{sec:" + n + "}\n";
        if (extra) text += extra(n);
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

std::string document(const std::string& preamble, int sections,
                     const std::function<std::string(const std::string&)>& extra = {}) {
    return "\\documentclass{article}\n" + preamble + "\\begin{document}\n" + body(sections, extra) +
           "\\end{document}\n";
}

const char* const kFeaturesPreamble =
    "\\usepackage{fontspec}\n\\usepackage{xcolor}\n\\setmainfont{Latin Modern Roman}\n"
    "\\setsansfont{DejaVu Sans}[Scale=MatchLowercase]\n\\setmonofont{Latin Modern Mono}\n"
    "\\hbadness=10000 \\hfuzz=2pt\n";

std::string features(const std::string& n) {
    return "Section " + n +
           " in \\textsc{Small Capitals}, {\\addfontfeatures{Numbers=OldStyle}old-style 1234567890}, "
           "{\\addfontfeatures{LetterSpace=6}letter spaced words} and {\\color{blue}coloured text}; "
           "\\textsf{DejaVu Sans scaled to the lowercase}, \\texttt{monospaced code()} and "
           "\\textit{italic} -- dashes --- and ``quotes'' through tex-text, café, naïve, Æsop.\n\n";
}

const char* const kMathPreamble =
    "\\usepackage{amsmath}\n\\usepackage{unicode-math}\n\\setmathfont{latinmodern-math.otf}\n"
    "\\hbadness=10000 \\hfuzz=2pt\n";

std::string formulas(const std::string& n) {
    return "Formulas of section " + n +
           ": $\\alpha_" + n + " + \\beta^2 \\le \\sqrt{\\gamma}$ and\n"
           "\\[ \\sum_{k=1}^{" + n + "} \\frac{1}{k^2} = \\int_0^\\infty \\frac{x^{s-1}}{e^x-1}\\,dx "
           "+ \\sqrt[3]{\\frac{a+b}{c}} + \\left( \\frac{\\frac{a}{b}}{c} \\middle| x \\right) \\]\n"
           "\\begin{align} \\widehat{xyz} &= \\overbrace{a_1 + \\cdots + a_n}^{n} + f'(x) \\\\\n"
           "  \\prod_{i \\in I} x_i &= \\underbrace{\\mathbb{R} \\times \\mathbb{R}}_{2} "
           "\\xrightarrow{\\text{map}} \\mathcal{C} \\end{align}\n";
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
        dir.write(std::string(side) + "fiftyfeat.tex", document(kFeaturesPreamble, 72, features));
        dir.write(std::string(side) + "fiftymath.tex", document(kMathPreamble, 57, formulas));
    }
    compare(dir, "one", "1-page article", runs);
    compare(dir, "fifty", "50-page article", runs);
    compare(dir, "fiftyfs", "50-page fontspec article", runs);
    compare(dir, "fiftyfeat", "50-page article with fontspec features", runs);
    compare(dir, "fiftymath", "50-page unicode-math article", runs);
    return 0;
}
