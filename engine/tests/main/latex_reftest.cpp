// LaTeX documents of engine/tests/main/latex (with the files they read in NAME.files)
// typeset by hand like `xelatex -no-pdf`, over two runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "latex_runs.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

class LatexReference : public ::testing::TestWithParam<const char*> {};

TEST_P(LatexReference, PagesAndWarningsEqualXelatex) {
    QVTEST_REQUIRE_PROGRAM("xelatex");
    const std::string name = GetParam();
    const fs::path source = qvtest::source_dir() / "engine" / "tests" / "main" / "latex" / (name + ".tex");
    ASSERT_TRUE(fs::exists(source)) << source;
    const fs::path files = source.parent_path() / (name + ".files");
    qxtest::expect_latex_like_xelatex(name, [&](const fs::path& dir) {
        fs::copy_file(source, dir / (name + ".tex"));
        if (fs::is_directory(files))
            for (const auto& e : fs::directory_iterator(files)) fs::copy_file(e.path(), dir / e.path().filename());
    });
}

// article: sections, itemize and enumerate, a footnote, a tabular with rules, \ref and
//   \pageref resolved on the second run
// fontspec: Latin Modern and TeX Gyre OpenType fonts by name, tex-text mapping,
//   italic, bold, small caps, old-style numbers
// unimath: inline unicode-math with TeX Gyre Termes Math
// figure: a floating figure with \includegraphics of a PNG and a caption referenced
// tikzpdf: \includegraphics of a PDF and a tikz picture (arrow, node, filled circle)
INSTANTIATE_TEST_SUITE_P(Documents, LatexReference,
                         ::testing::Values("article", "fontspec", "unimath", "figure", "tikzpdf", "fontfeatures",
                                           "breaks", "graphite", "missing", "unimathdisplay"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
