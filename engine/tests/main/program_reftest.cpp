// quarvelle-xetex run by hand on a LaTeX document, in the document's folder, against
// `xelatex -no-pdf` on the same file: both write doc.log and doc.xdv there, and the
// pages are the same bytes. The document uses TeX fonts and no paragraph (its text is
// an \hbox on the main vertical list), and it is run twice, as for cross references.
#include <gtest/gtest.h>

#include <string>

#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

// The bytes from the first page's BOP to the postamble: the pages. The preamble's
// comment names the program, and the postamble's pointers move with it.
std::string pages_of(const std::string& xdv) {
    if (xdv.size() < 20) return "(too short)";
    size_t end = xdv.size();
    while (end > 0 && static_cast<unsigned char>(xdv[end - 1]) == 223) --end;
    if (end < 6 || static_cast<unsigned char>(xdv[end - 6]) != 249) return "(no post-postamble)";
    size_t post = 0;
    for (size_t i = end - 5; i < end - 1; ++i) post = post << 8 | static_cast<unsigned char>(xdv[i]);
    size_t first = 15 + static_cast<unsigned char>(xdv[14]);
    if (post <= first || post > xdv.size()) return "(bad postamble pointer)";
    return xdv.substr(first, post - first);
}

TEST(ProgramReference, AHandRunWritesTheLogAndTheSamePagesAsXelatex) {
    QVTEST_REQUIRE_PROGRAM("xelatex");
    qvtest::TempDir ours("qx-hand"), theirs("qx-hand-xelatex");
    const std::string doc =
        "\\RequirePackage[T1]{fontenc}\n\\documentclass{article}\n\\usepackage{lmodern}\n\\begin{document}\n"
        "\\hbox{Hello world, \\textbf{bold} $x^2+y$ (see \\pageref{here})}\\label{here}\n\\end{document}\n";
    ours.write("doc.tex", doc);
    theirs.write("doc.tex", doc);
    qvtest::RunOptions opt;
    opt.timeout = std::chrono::seconds(180);
    opt.env = {{"SOURCE_DATE_EPOCH", "1769900000"}, {"FORCE_SOURCE_DATE", "1"}, {"TZ", "UTC"},
               {"XDG_CACHE_HOME", (ours / "cache").string()}};
    for (int pass = 1; pass <= 2; ++pass) {
        opt.cwd = ours.path();
        qvtest::RunResult r = qvtest::run({qvtest::program("quarvelle-xetex").string(), "-texlive", "doc.tex"}, opt);
        ASSERT_EQ(r.exit_code, 0) << "pass " << pass << "\n" << r.err;
        EXPECT_NE(r.err.find("Document generation: Spotless execution.\n"), std::string::npos) << r.err;
        opt.cwd = theirs.path();
        // xelatex rewrites its .xdv in place; start each pass from an empty folder state.
        fs::remove(theirs / "doc.xdv");
        ASSERT_EQ(qvtest::run({"xelatex", "-no-pdf", "-interaction=batchmode", "doc.tex"}, opt).exit_code, 0);
        ASSERT_TRUE(fs::exists(ours / "doc.log") && fs::exists(ours / "doc.xdv"));
        const std::string pages = pages_of(qvtest::read_file(ours / "doc.xdv"));
        ASSERT_EQ(static_cast<unsigned char>(pages.at(0)), 139u) << "a BOP first: " << pages;
        EXPECT_EQ(pages, pages_of(qvtest::read_file(theirs / "doc.xdv"))) << "pass " << pass;
    }
    // The second pass read the label the first one wrote.
    EXPECT_NE(qvtest::read_file(ours / "doc.aux").find("\\newlabel{here}"), std::string::npos);
}

}  // namespace
