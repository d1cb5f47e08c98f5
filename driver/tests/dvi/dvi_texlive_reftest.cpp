// The interpreter against TeX Live: positions that xetex logs with \pdfsavepos,
// glyph codes and positions that dvitype reads from latex output, page sizes of
// xdvipdfmx's PDF (pdfinfo), colours that xcolor and hyperref set, and the page
// counts the driver program reports for finished files and for the fake engine.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "dvi_hooks.h"
#include "dvi_recorder.h"
#include "driver_session.h"
#include "incdvi.h"
#include "qvtest/support.h"
#include "texfont_support.h"
#include "texlive_docs.h"

namespace {

namespace fs = std::filesystem;
// Scaled points to big points, the unit of the recorded positions and page sizes. 72.27pt, one
// inch, comes to 72.
constexpr double kBpPerSp = 72.0 / 72.27 / 65536.0;

// Every page of a file drawn into recorders, through the TeX Live hooks.
struct Pages {
    // All drawing happens in the constructor, which also frees the interpreter and the buffer, so
    // what remains is plain recorded data. The entries of pages and sizes at one index belong to
    // the same page.
    texfont::Ctx ctx;
    std::vector<dvitest::Recorder> pages;
    std::vector<std::pair<float, float>> sizes;
    explicit Pages(const fs::path& file) {
        dvitest::QuietStderr quiet;
        dvi_hooks hooks = dvi_texlive_hooks(ctx, file.parent_path().c_str());
        const auto data = texlive_docs::bytes_of(file);
        qvl_buffer* buf = qvl_buffer_new_from_copied_data(ctx, data.data(), data.size());
        incdvi* d = incdvi_new(ctx, &hooks);
        // The local hooks are freed as soon as incdvi_new returns, before the data is read, so the
        // interpreter must not need this struct any more.
        dvi_free_hooks(ctx, &hooks);
        incdvi_update(ctx, d, buf);
        // The recorders are all created before the first one's device is handed out, because
        // growing the vector later could move them.
        pages.resize(size_t(incdvi_page_count(d)));
        for (int p = 0; p < incdvi_page_count(d); p++) {
            float w, h;
            incdvi_page_dim(d, buf, p, &w, &h, nullptr);
            sizes.emplace_back(w, h);
            // Rendered at scale 1, so recorded positions are in the same units as the page sizes.
            incdvi_render_page(ctx, d, buf, p, pages[size_t(p)].device(), 1.0f);
        }
        incdvi_free(ctx, d);
        qvl_buffer_drop(ctx, buf);
    }
};

// The macro \mk logs its position to a side file and draws a tiny rule at the same spot, so TeX's
// own account can be compared with what the interpreter draws. The \write is carried out when the
// page is shipped out, which puts the log in the order of the rules in the file.
TEST(DviReference, SavedPositionsEqualTheRulesDrawn) {
    QVTEST_REQUIRE_PROGRAM("xelatex");
    qvtest::TempDir dir("dvipos");
    // A 0.01pt rule right after every \pdfsavepos: text, math with virtual fonts
    // (mathptmx), a table, a footnote, fontspec glyph arrays, a second page.
    const char* tex = R"(\documentclass{article}
\usepackage{mathptmx}
\usepackage{fontspec}
\pdfpagewidth=8.5in \pdfpageheight=11in
\newwrite\marks \immediate\openout\marks=\jobname.marks
\newcommand\mk{\pdfsavepos\vrule width 0.01pt height 0.01pt depth 0pt%
  \write\marks{\the\count0 \space\the\pdflastxpos\space\the\pdflastypos}}
\begin{document}
Text\mk{} with words\mk{} and more words that fill the line so that it breaks somewhere
in the middle\mk{} of the paragraph, with ligatures: office\mk{} fluffy\mk.
$a\mk+\sqrt{b^2\mk}=\int_0^1 x\,dx\mk$ and $\sum_{i=1}^n i\mk$.
\[ \frac{a\mk}{b} = \left(\frac{\pi\mk}{2}\right)\mk \]
\begin{tabular}{|l|r|}\hline cell\mk & 12\mk\\\hline \end{tabular}
A footnote\footnote{In the note\mk{} itself.}\mk{} and \textbf{bold\mk} \emph{italic\mk}.
\newpage
Second page\mk{} {\Large big\mk} {\tiny small\mk}.
\end{document}
)";
    auto xdv = texlive_docs::typeset(dir.path(), {"xelatex", "-no-pdf"}, "pos", tex, ".xdv");
    ASSERT_TRUE(xdv) << "xelatex failed";
    std::map<int, std::vector<std::pair<double, double>>> logged;
    std::ifstream marks(dir / "pos.marks");
    // Each line of the log holds the page number and the position in scaled points. TeX numbers
    // pages from 1, so one is subtracted to match the recorder's index.
    int page;
    long long x, y;
    while (marks >> page >> x >> y) logged[page - 1].emplace_back(double(x) * kBpPerSp, double(y) * kBpPerSp);
    ASSERT_EQ(logged.size(), 2u);
    Pages pages(*xdv);
    ASSERT_EQ(pages.pages.size(), 2u);
    size_t compared = 0;
    for (auto& [p, want] : logged) {
        std::vector<dvitest::Rule> marks_drawn;
        // The marks measure 0.01pt both ways. A limit of 0.02 in each direction leaves out table
        // lines, fraction bars and the footnote rule, which are longer in one of them.
        for (const dvitest::Rule& r : pages.pages[size_t(p)].rules)
            if (r.x1 - r.x0 < 0.02f && r.y1 - r.y0 < 0.02f) marks_drawn.push_back(r);
        // The two lists are paired by position below, so a missing or extra mark has to end the
        // test here.
        ASSERT_EQ(marks_drawn.size(), want.size()) << "page " << p;
        const double height = pages.sizes[size_t(p)].second;
        EXPECT_NEAR(height, 792, 1e-3);
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_NEAR(marks_drawn[i].x0, want[i].first, 1e-3) << "page " << p << " mark " << i;
            // TeX measures y from the bottom of the page and the recorder from the top, hence the
            // subtraction. The rule has no depth, so its lower edge, y1, is on the baseline where
            // the position was saved.
            EXPECT_NEAR(marks_drawn[i].y1, height - want[i].second, 1e-3) << "page " << p << " mark " << i;
            EXPECT_EQ(marks_drawn[i].mark, QVL_RULE_TALL) << "a thin square";
            compared++;
        }
    }
    // Keeps the test from passing because hardly any marks were found on either side.
    EXPECT_GE(compared, 20u);
}

// Our glyphs of a latex DVI file against dvitype's characters of the same file
// (or, for virtual fonts, of the file dvicopy expanded them into).
void compare_with_dvitype(const fs::path& drawn, const fs::path& reference, double mag) {
    Pages pages(drawn);
    const auto chars = texlive_docs::dvitype_chars(reference);
    // Sorts dvitype's characters by page and keeps their order within each one. Characters on a
    // page that wasn't drawn are left out here.
    std::vector<std::vector<texlive_docs::SetChar>> by_page(pages.pages.size());
    for (const auto& c : chars)
        if (c.page >= 0 && size_t(c.page) < by_page.size()) by_page[size_t(c.page)].push_back(c);
    // Magnification scales distances from the origin but not the one-inch offset added below. At
    // 1200, a position of 65536 is 72 + 0.9963 * 1.2, or about 73.196.
    const double unit = kBpPerSp * mag / 1000.0;
    size_t compared = 0;
    for (size_t p = 0; p < pages.pages.size(); p++) {
        const auto& glyphs = pages.pages[p].glyphs;
        // Glyphs and characters are matched by index, so the counts must agree before any pair is
        // compared.
        ASSERT_EQ(glyphs.size(), by_page[p].size()) << "page " << p;
        for (size_t i = 0; i < glyphs.size(); i++) {
            const auto& c = by_page[p][i];
            // For these fonts the recorder's unicode field must hold the character code from the
            // DVI file, which is what dvitype prints.
            EXPECT_EQ(glyphs[i].unicode, c.code) << "page " << p << " char " << i;
            EXPECT_NEAR(glyphs[i].x, 72 + double(c.h) * unit, 1e-3) << "page " << p << " char " << i;
            EXPECT_NEAR(glyphs[i].y, 72 + double(c.v) * unit, 1e-3) << "page " << p << " char " << i;
            compared++;
        }
    }
    EXPECT_GT(compared, 30u);
}

TEST(DviReference, LatexGlyphsEqualDvitypes) {
    QVTEST_REQUIRE_PROGRAM("latex");
    QVTEST_REQUIRE_PROGRAM("dvitype");
    qvtest::TempDir dir("dviglyphs");
    const std::string body = R"(\begin{document}
\section{Glyphs} The quick brown fox jumps over the lazy dog: office, fluffy, ``quotes''.
$\sum_{i=1}^n x_i^2 = \int_0^\infty e^{-t}\,dt$ \footnote{A note.}
\begin{tabular}{lr} a & b \\ c & d \end{tabular}
\newpage Second page.
\end{document}
)";
    // Each magnification gets its own file name. At 1200 the \mag line goes after \documentclass
    // and before the document body, and the same file serves as both drawing and reference.
    for (int mag : {1000, 1200}) {
        std::string tex = "\\documentclass{article}\n";
        if (mag != 1000) tex += "\\mag=" + std::to_string(mag) + "\n";
        auto dvi = texlive_docs::typeset(dir.path(), {"latex"}, "g" + std::to_string(mag), tex + body, ".dvi");
        ASSERT_TRUE(dvi) << "latex failed";
        compare_with_dvitype(*dvi, *dvi, mag);
    }
}

TEST(DviReference, VirtualFontGlyphsEqualDvicopysExpansion) {
    QVTEST_REQUIRE_PROGRAM("latex");
    QVTEST_REQUIRE_PROGRAM("dvitype");
    QVTEST_REQUIRE_PROGRAM("dvicopy");
    qvtest::TempDir dir("dvivf");
    const char* tex = R"(\documentclass{article}
\usepackage{mathptmx}
\begin{document}
Times text with ``quotes'', fi and fl; $\alpha + \beta = \sqrt{\gamma^2}$, $\sum_i x_i$.
\end{document}
)";
    auto dvi = texlive_docs::typeset(dir.path(), {"latex"}, "vf", tex, ".dvi");
    ASSERT_TRUE(dvi) << "latex failed";
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    // dvicopy replaces characters of virtual fonts with those of the fonts they are built from.
    // The original is still the file that gets drawn, so the interpreter has to do the same
    // expansion itself to match. The names are relative, so it runs in the test's folder.
    auto copy = qvtest::run({"dvicopy", "vf.dvi", "flat.dvi"}, opt);
    ASSERT_TRUE(copy.ok()) << copy.err;
    compare_with_dvitype(*dvi, dir / "flat.dvi", 1000);
}

TEST(DviReference, PageSizesEqualXdvipdfmxs) {
    QVTEST_REQUIRE_PROGRAM("xelatex");
    QVTEST_REQUIRE_PROGRAM("xdvipdfmx");
    QVTEST_REQUIRE_PROGRAM("pdfinfo");
    qvtest::TempDir dir("dvipaper");
    // These cover named paper sizes, explicit dimensions and a landscape page, where width and
    // height change places.
    const char* options[] = {"a4paper", "letterpaper", "paperwidth=10cm,paperheight=15cm", "a4paper,landscape",
                             "a5paper"};
    int n = 0;
    for (const char* o : options) {
        const std::string name = "paper" + std::to_string(n++);
        // The second page sets its own size, so a size read once for the whole file would fail.
        // 300pt by 400pt comes to about 298.88 by 398.51bp.
        std::string tex = std::string("\\documentclass{article}\\usepackage[") + o +
                          "]{geometry}\\begin{document}Page\\newpage\\pdfpagewidth=300pt\\pdfpageheight=400pt "
                          "Small\\end{document}\n";
        auto xdv = texlive_docs::typeset(dir.path(), {"xelatex", "-no-pdf"}, name, tex, ".xdv");
        ASSERT_TRUE(xdv) << o;
        qvtest::RunOptions opt;
        opt.cwd = dir.path();
        ASSERT_TRUE(qvtest::run({"xdvipdfmx", "-q", "-o", name + ".pdf", name + ".xdv"}, opt).ok()) << o;
        const auto want = texlive_docs::pdfinfo_page_sizes(dir / (name + ".pdf"));
        Pages pages(*xdv);
        // Both lists must have a size for every page, since the loop indexes them together.
        ASSERT_EQ(pages.sizes.size(), want.size()) << o;
        for (size_t p = 0; p < want.size(); p++) {
            EXPECT_NEAR(pages.sizes[p].first, want[p].first, 0.01) << o << " page " << p;
            EXPECT_NEAR(pages.sizes[p].second, want[p].second, 0.01) << o << " page " << p;
        }
    }
}

TEST(DviReference, ColoursTheDocumentSets) {
    QVTEST_REQUIRE_PROGRAM("xelatex");
    qvtest::TempDir dir("dvicolour");
    // Every letter from A to H is typeset in a colour set in a different way or follows one, so
    // the plain C and H show that the earlier colour was restored.
    const char* tex = R"(\documentclass{article}
\usepackage{xcolor}
\usepackage[colorlinks,urlcolor=magenta]{hyperref}
\begin{document}
\noindent A\textcolor{red}{B}C\colorbox{blue}{D}\textcolor[rgb]{0,0.5,0}{E}%
\href{http://example.org}{F}\textcolor[cmyk]{0,0,0,0.25}{G}H
\end{document}
)";
    auto xdv = texlive_docs::typeset(dir.path(), {"xelatex", "-no-pdf"}, "colour", tex, ".xdv");
    ASSERT_TRUE(xdv) << "xelatex failed";
    Pages pages(*xdv);
    ASSERT_EQ(pages.pages.size(), 1u);
    const auto& glyphs = pages.pages[0].glyphs;
    ASSERT_EQ(glyphs.size(), 9u);  // the letters and the page number
    // The colours of A to H in order. D is black because \colorbox colours only its background, F
    // takes the link colour magenta, and G is cmyk with 0.25 black, which is 0.75 in each channel.
    // The page number isn't checked.
    const float want[8][3] = {{0, 0, 0}, {1, 0, 0},   {0, 0, 0}, {0, 0, 0},
                              {0, 0.5, 0}, {1, 0, 1}, {0.75, 0.75, 0.75}, {0, 0, 0}};
    for (int i = 0; i < 8; i++)
        for (int k = 0; k < 3; k++) EXPECT_NEAR(glyphs[size_t(i)].colour[k], want[i][k], 1e-6) << "letter " << i;
    bool blue_box = false;
    // The background is a rule, not a glyph. Any pure blue rule wider than 5bp will do, since its
    // exact size depends on the font and the box margins.
    for (const auto& r : pages.pages[0].rules)
        if (r.colour[0] == 0 && r.colour[1] == 0 && r.colour[2] == 1 && r.x1 - r.x0 > 5) blue_box = true;
    EXPECT_TRUE(blue_box) << "the \\colorbox background";
}

// "(render-page 99)" makes the driver say how many pages there are.
int pages_reported(const std::string& out) {
    int page, gen, pages;
    // Reads the first render-miss reply, whose third number is the page count. A reply that is
    // absent or has fewer than three numbers gives -1, which can't equal the count the test
    // expects.
    size_t at = out.find("(render-miss ");
    if (at == std::string::npos || std::sscanf(out.c_str() + at, "(render-miss %d %d %d)", &page, &gen, &pages) != 3)
        return -1;
    return pages;
}

TEST(DviReference, DriverReportsPageCounts) {
    QVTEST_REQUIRE_PROGRAM("xelatex");
    QVTEST_REQUIRE_PROGRAM("latex");
    qvtest::TempDir dir("dvicount");
    const char* tex = "\\documentclass{article}\\begin{document}One\\newpage Two\\newpage Three\\end{document}\n";
    // Both runs use the name "doc", so the two results differ only in their extension and should
    // report the same three pages.
    ASSERT_TRUE(texlive_docs::typeset(dir.path(), {"xelatex", "-no-pdf"}, "doc", tex, ".xdv"));
    ASSERT_TRUE(texlive_docs::typeset(dir.path(), {"latex"}, "doc", tex, ".dvi"));
    for (const char* doc : {"doc.xdv", "doc.dvi"}) {
        qvtest::RunOptions opt;
        opt.cwd = dir.path();
        // Page 99 is far beyond the end, so the driver has to answer with a miss, and that answer
        // carries the count.
        opt.stdin_data = "(render-page 99)\n";
        auto r = qvtest::run({qvtest::program("quarvelle-headless").string(), "-texlive", doc}, opt);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(pages_reported(r.out), 3) << doc << "\n" << r.out;
    }
    // The fake engine's XDV as it grows over the channel.
    fs::path driver = drivertest::driver_with_fake_engine(dir / "tools");
    // Two "page" lines separate three texts. The last text has no such line after it but still
    // makes a page, so 3 is expected.
    dir.write("fake.tex", "text One\npage\ntext Two\npage\ntext Three\n");
    auto r = drivertest::run_session(driver, {"fake.tex"}, "", dir.path(), "(typeset-done");
    EXPECT_NE(r.out.find("(typeset-done 1 3 ok)"), std::string::npos) << r.out;
}

}  // namespace
