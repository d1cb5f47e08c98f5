// A 50-page LaTeX article typeset by hand like `xelatex -no-pdf` over two runs: many
// pages of paragraphs, footnotes, lists, tables and cross references in LaTeX's default
// font. Its pages are larger than the XDV buffer, so the movements are compared by
// amount (see normalise_xdv).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "latex_runs.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

std::string fifty_pages() {
    std::string doc = "\\documentclass{article}\n\\begin{document}\n";
    for (int s = 1; s <= 77; ++s) {
        const std::string n = std::to_string(s);
        doc += "\\section{Part " + n + "}\\label{s" + n + "}\n";
        for (int p = 0; p < 4; ++p)
            doc += "Paragraph " + std::to_string(p) + " of part " + n +
                   " is long enough to be broken into several lines with hyphenation of words like "
                   "typesetting and demonstration, and it refers to part~\\ref{s1} on page~\\pageref{s1}."
                   "\\footnote{Note " +
                   n + ".} Math $x_" + n + "^2+y^2$ too.\n\n";
        doc +=
            "\\begin{enumerate}\\item One.\\item Two, \\emph{stressed}.\\end{enumerate}\n"
            "\\begin{tabular}{|l|r|}\\hline A & " +
            n + "\\\\\\hline\\end{tabular}\n\n";
    }
    return doc + "\\end{document}\n";
}

TEST(LatexLong, FiftyPagesEqualXelatex) {
    QVTEST_REQUIRE_PROGRAM("xelatex");
    const std::string doc = fifty_pages();
    qxtest::expect_latex_like_xelatex(
        "fifty", [&](const fs::path& dir) { std::ofstream(dir / "fifty.tex") << doc; }, true);
}

}  // namespace
