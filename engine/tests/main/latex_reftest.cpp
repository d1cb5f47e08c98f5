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
// fontspec: Latin Modern and DejaVu OpenType fonts by name, tex-text mapping,
//   italic, bold, small caps, old-style numbers
// unimath: inline unicode-math with Latin Modern Math
// figure: a floating figure with \includegraphics of a PNG and a caption referenced
// tikzpdf: \includegraphics of a PDF and a tikz picture (arrow, node, filled circle)
// fontfeatures: LetterSpace, Color (with transparency), FakeSlant, FakeBold, FakeStretch,
//   Scale and Scale=MatchLowercase, xcolor around native text, a letter-spaced font hyphenated
// breaks: \XeTeXlinebreaklocale with its skip and penalty, \XeTeXdashbreakstate 0 and 1,
//   \XeTeXinterwordspaceshaping 1 and 2, \XeTeXinterchartoks between classes and at boundaries
// graphite: Padauk shaped by Graphite (Myanmar and Latin), Graphite features by number, an
//   unknown feature's warning, Graphite line breaks (locale "G"), Charis SIL asked for Graphite
//   (no Graphite tables in the version installed here: it takes the OpenType path)
// missing: characters neither Latin Modern nor DejaVu has, with LaTeX's \tracinglostchars and with 2
// unimathdisplay: unicode-math displays in Latin Modern Math and DejaVu Math TeX Gyre (a math
//   version): fractions and stacks in every style, radicals with degrees, operators from
//   variants and assemblies, \left\middle\right and big delimiters, wide accents, braces and
//   long arrows, scripts with MATH kerns, primes, \Umathchar and \Udelimiter, alphabets, align
// stress: a font by file name with tex-text and LetterSpace, ICU's Burmese breaks in Padauk,
//   Graphite with \XeTeXinterwordspaceshaping 2, DejaVu Sans scaled to the uppercase and fake
//   bold, missing characters in math, more OpenType features, negative FakeSlant
// stress2: microtype protrusion, \font with variant and feature strings (bold, italic,
//   optical size, letterspace, colour, embolden, slant, extend, vertical, a missing
//   mapping), a file from the system's font folders, \XeTeXtracingfonts and
//   \XeTeXgenerateactualtext, inter-character tokens between LaTeX's CJK classes
// unimath2: ams environments (gather, multline, cases, matrices, split, align), wide
//   accents past the largest variant, nested scripts, \Bigg delimiters, a bold math
//   version by FakeBold, a range from DejaVu Math, extensible arrows, missing characters
// bidi: mixed-direction native words, Hebrew points, Arabic joining, \beginR/\beginL
// fontnames: system fonts by family and style names (DejaVu and Latin Modern faces and
//   optical sizes, Padauk, Charis SIL), SizeFeatures by PostScript name, and a family
//   of font files found in the system's font folders
INSTANTIATE_TEST_SUITE_P(Documents, LatexReference,
                         ::testing::Values("article", "fontspec", "unimath", "figure", "tikzpdf", "fontfeatures",
                                           "breaks", "graphite", "missing", "unimathdisplay", "stress", "stress2", "unimath2", "bidi", "fontnames"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
