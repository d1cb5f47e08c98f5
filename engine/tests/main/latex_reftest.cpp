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
// fontparams: what the engine measures of fake slanted, emboldened, stretched, scaled,
//   letter-spaced and coloured fonts (\fontname, \fontdimen, \fontchar.., glyph bounds,
//   italic corrections, accents), and \font strings with odd colours, letter spacing,
//   slants, extensions, feature lists, sizes, variants and names
// spacing: \XeTeXinterwordspaceshaping 1 and 2 next to letter spacing, colour, other
//   fonts, ties, control spaces, \spaceskip and \xspaceskip, specials, marks,
//   insertions, penalties, writes and language whatsits, boxes set to a width,
//   locale breaks; words merged when the page ships at 2; dash breaks with mapped dashes
// interchar: \XeTeXinterchartoks inserting kerns, boxes, characters, font changes,
//   paragraph ends and math, gobbling the next token, at boundaries and groups, with
//   active and \chardef characters, a TFM font, ignored classes and astral characters
// locales: ICU's Thai and Japanese breaks (missing glyphs), penalties of 10000 and
//   -10000, a break skip with shrink, Graphite breaks after an ICU locale, "G" with an
//   OpenType font, a locale in a group, a bogus locale, \XeTeXuseglyphmetrics 0
// narrow: narrow columns with shaped spaces, letter spacing, locale breaks, fake fonts
//   and hyphenation settings; missing characters inside hyphenated words, as the
//   \hyphenchar and in discretionaries
// graphite2: Graphite (Padauk) letter-spaced, coloured, fake bold, slanted, stretched and
//   scaled; missing glyphs, shaped spaces, dash breaks and inter-character tokens
// packages: polyglossia (French punctuation spacing, German hyphenation), ucharclasses
//   font switching, xesearch, \setlanguage in a paragraph of native words
// twocolumn: two columns with fancyhdr headers in letter-spaced and fake fonts, footnotes,
//   a margin note, lists and a table under shaped spaces, dash and locale breaks and
//   inter-character kerns
INSTANTIATE_TEST_SUITE_P(Documents, LatexReference,
                         ::testing::Values("article", "fontspec", "unimath", "figure", "tikzpdf", "fontfeatures",
                                           "breaks", "graphite", "missing", "unimathdisplay", "stress", "stress2",
                                           "unimath2", "bidi", "fontnames", "fontparams", "spacing", "interchar",
                                           "locales", "narrow", "graphite2", "packages", "twocolumn"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
