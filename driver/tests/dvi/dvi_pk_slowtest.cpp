// Bitmap fonts made in the background, end to end: a latex document with
// T1-encoded fonts (which exist here only as METAFONT sources, so mktexpk must make
// their PK files) is first drawn without their glyphs (font-dropped with
// pk_pending), then pk-ready arrives, the editor's rescan redraws the page, and the
// redraw matches pdftoppm of dvipdfmx's PDF of the same DVI file.
#include <gtest/gtest.h>

#include <string>

#include "driver_session.h"
#include "qvtest/image_compare.h"
#include "qvtest/support.h"
#include "texlive_docs.h"

namespace {

namespace fs = std::filesystem;

size_t ink(const qvtest::RgbImage& im) {
    size_t n = 0;
    for (int y = 0; y < im.height; y++)
        for (int x = 0; x < im.width; x++) n += im.at(x, y)[0] < 128 ? 1 : 0;
    return n;
}

TEST(PkFontsEndToEnd, PendingThenReadyThenRedrawn) {
    for (const char* p : {"latex", "dvipdfmx", "pdftoppm", "mktexpk", "mf", "kpsewhich"}) QVTEST_REQUIRE_PROGRAM(p);
    qvtest::TempDir dir("qv-pk-e2e");
    // A fresh TEXMFVAR: the PK file is made by this test, not found from an earlier run.
    qvtest::ScopedEnv var("TEXMFVAR", (dir / "texmf-var").string());
    const char* tex = R"(\documentclass{article}
\usepackage[T1]{fontenc}
\pagestyle{empty}
\begin{document}
\Huge Bitmap fonts, made while the page waits.
\end{document}
)";
    auto dvi = texlive_docs::typeset(dir.path(), {"latex"}, "pk", tex, ".dvi");
    ASSERT_TRUE(dvi) << "latex failed";
    const fs::path out = dir / "out";
    auto r = drivertest::run_script(qvtest::program("quarvelle-headless"),
                                    {"-texlive", "--raster-dir", out.string(), "--raster-dpi", "100", dvi->string()},
                                    {{"(pk-ready 1)", "(rescan)\n"}, {"(page-raster 0 2", ""}}, dir.path(), 180);
    ASSERT_TRUE(r.saw_until) << r.out << "\n" << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
    EXPECT_NE(r.out.find("(font-dropped 1 0 \"ecrm2488.600pk\" \"pk_pending\")"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[pk] ecrm2488.600pk: not found, making it (mktexpk)\n"), std::string::npos);
    EXPECT_NE(r.err.find("[pk] bitmap fonts ready: pages repaint\n"), std::string::npos);
    EXPECT_EQ(r.out.find("(font-dropped 2 0"), std::string::npos) << "the redraw has every glyph\n" << r.out;

    const qvtest::RgbImage first = qvtest::read_image(out / "p0-g1.png");
    const qvtest::RgbImage redraw = qvtest::read_image(out / "p0-g2.png");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(redraw.empty());
    EXPECT_EQ(ink(first), 0u) << "drawn before the font arrived";

    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    opt.env["TEXMFVAR"] = (dir / "texmf-var").string();
    ASSERT_TRUE(qvtest::run({"dvipdfmx", "-q", "-o", "pk.pdf", dvi->string()}, opt).ok());
    ASSERT_TRUE(qvtest::run({"pdftoppm", "-r", "100", "-png", "-singlefile", "pk.pdf", "ref"}, opt).ok());
    const qvtest::RgbImage reference = qvtest::read_image(dir / "ref.png");
    EXPECT_GT(ink(reference), 1000u);
    // pdftoppm draws dvipdfmx's bitmap glyphs as image masks sampled without
    // anti-aliasing; ours are the traced outlines, anti-aliased, and enclose whole
    // PK pixels: their edges fall a pixel either side of the ink threshold (at
    // every resolution), so only the ink overlap is held looser for this page.
    qvtest::ImageThresholds text;
    text.ink_iou = 0.75;
    EXPECT_EQ(qvtest::check_images(redraw, reference, "pk-redraw", text), "");
}

}  // namespace
