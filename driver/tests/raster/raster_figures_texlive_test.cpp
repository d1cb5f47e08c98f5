// A TeX Live page with a PDF and an EPS figure written by the driver as a
// one-page PDF: the figures kept as forms of a carrier that the page updates
// incrementally, or flattened by the figure child; sound for qpdf and drawn
// by pdftoppm like pdftoppm draws xdvipdfmx's PDF of the same XDV file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "driver_session.h"
#include "pdfpage/figure_support.h"
#include "graphics_test_util.h"
#include "qvtest/image_compare.h"
#include "qvtest/support.h"

namespace fs = std::filesystem;

namespace {

const char* kFigures = R"(\documentclass{article}
\usepackage[a6paper,margin=1cm]{geometry}
\usepackage{graphicx}
\pagestyle{empty}
\begin{document}
\noindent\includegraphics[width=4cm]{chart.pdf}\par
\noindent\includegraphics[width=3cm]{mark.eps}\hfill\includegraphics[width=2cm]{chart.pdf}
\end{document}
)";

// The bounding box is 100 by 60, so at a width of 3 cm the figure stands 1.8 cm high.
const char* kEps = R"(%!PS-Adobe-3.0 EPSF-3.0
%%BoundingBox: 0 0 100 60
newpath 0 0 moveto 100 0 lineto 100 60 lineto 0 60 lineto closepath 0.9 0.6 0.1 setrgbcolor fill
0 0 0.5 setrgbcolor 4 setlinewidth 10 10 moveto 90 50 lineto stroke
showpage
)";

// Builds a one-page PDF of 200 by 100 pt: a blue ground, a fan of white lines and a red box. The
// loop alone writes 60 operators (20 times m, l and S), well over the limit of 20 that the
// flattening tests set, so simplifying this drawing could stop it from being flattened.
std::string chart() {
    std::string content = "0.2 0.4 0.8 rg 0 0 200 100 re f 1 1 1 RG 2 w\n";
    // The lines cross: i = 0 runs from (0,0) to (200,100), i = 19 from (190,0) to (10,100).
    for (int i = 0; i < 20; i++)
        content += std::to_string(i * 10) + " 0 m " + std::to_string(200 - i * 10) + " 100 l S\n";
    content += "1 0 0 rg 60 30 80 40 re f\n";
    // The objects name each other by their place in this list, counted from 1, so inserting or
    // moving one means renumbering the references. /Length counts the content alone, without the
    // line break before endstream.
    return gfx_test::pdf_file({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    });
}

// What the tests start from: the folder with the sources and doc.xdv, the options that run a
// program inside it, and the drawing of xdvipdfmx's PDF to compare with.
struct Prepared {
    qvtest::TempDir dir{"texlive-figures"};
    qvtest::RunOptions in_dir;
    qvtest::RgbImage reference;
};

// Fills a struct through a pointer and returns nothing because the ASSERT macros work only in
// functions returning void. The dpi must be the one the test later draws its own page at, or the
// two images differ in size.
void prepare(Prepared* p, int dpi) {
    qvtest::write_file(p->dir.path() / "chart.pdf", chart());
    qvtest::write_file(p->dir.path() / "mark.eps", kEps);
    qvtest::write_file(p->dir.path() / "doc.tex", kFigures);
    p->in_dir.cwd = p->dir.path();
    // -no-pdf stops at doc.xdv, which both xdvipdfmx and the driver then read, so a difference in
    // the drawings does not come from typesetting.
    auto tex = qvtest::run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "doc.tex"}, p->in_dir);
    ASSERT_TRUE(tex.ok()) << tex.out;
    auto pdf = qvtest::run({"xdvipdfmx", "-q", "doc.xdv"}, p->in_dir);
    ASSERT_TRUE(pdf.ok()) << pdf.err;
    // -singlefile leaves the page number out of the name, so the output is exactly ref.png.
    auto ref = qvtest::run({"pdftoppm", "-r", std::to_string(dpi), "-png", "-singlefile", "doc.pdf", "ref"},
                           p->in_dir);
    ASSERT_TRUE(ref.ok()) << ref.err;
    p->reference = qvtest::read_png(p->dir.path() / "ref.png");
}

// Binary mode keeps the PDF's bytes and offsets exact. A file that cannot be opened gives an empty
// string.
std::string slurp(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TexLiveFigurePages, KeptFiguresAreFormsOfAnUpdatedCarrierLikeXdvipdfmx) {
    for (const char* program : {"xelatex", "xdvipdfmx", "pdftoppm", "qpdf", "gs"}) QVTEST_REQUIRE_PROGRAM(program);
    if (std::string why; !figtest::carrier_ready(&why)) QVTEST_SKIP_MISSING(why);
    const int dpi = 110;
    Prepared p;
    prepare(&p, dpi);
    const fs::path driver = qvtest::program("quarvelle-headless");
    std::string first;
    // Two separate processes write into separate folders. The first pass stores its bytes, the
    // second compares with them, which catches output that varies from run to run.
    for (const char* dirname : {"pages", "again"}) {
        fs::create_directory(p.dir.path() / dirname);
        auto ours = qvtest::run({driver.string(), "-texlive", "--raster-dir", dirname, "--raster-dpi",
                                 std::to_string(dpi), "--raster-format", "pdf", "doc.xdv"},
                                p.in_dir);
        ASSERT_TRUE(ours.ok()) << ours.err;
        const fs::path page = p.dir.path() / dirname / "p0-g1.pdf";
        ASSERT_TRUE(fs::exists(page)) << ours.out << ours.err;
        const std::string bytes = slurp(page);
        // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files.
        if (first.empty()) first = bytes;
        else EXPECT_TRUE(bytes == first) << "the same figures give the same file";
    }
    const fs::path page = p.dir.path() / "pages" / "p0-g1.pdf";
    auto check = qvtest::run({"qpdf", "--check", page.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    // An incremental update of the carrier: its /Prev is the carrier's startxref.
    const size_t eof = first.find("%%EOF");
    ASSERT_NE(eof, std::string::npos);
    // Cutting at the first %%EOF leaves the carrier without the appended update, so the rfind
    // below meets the carrier's own startxref and not the later one.
    const std::string carrier = first.substr(0, eof);
    // The 10 steps over the nine letters of startxref and one line break. atoll stops at the first
    // character that is no digit, so "startxref", a line break and "1234" give "1234".
    const std::string xref = std::to_string(std::atoll(carrier.c_str() + carrier.rfind("startxref") + 10));
    // The closing >> makes the number match whole: an offset of 123 is not found in /Prev 1234.
    EXPECT_NE(first.find("/Prev " + xref + ">>"), std::string::npos);
    // Names count from /Fg0, so /Fg1 present and /Fg2 absent means two forms for three placements.
    // The space after the name keeps /Fg1 from matching /Fg10.
    EXPECT_NE(first.find("/Fg1 "), std::string::npos) << "two figures kept: the PDF (placed twice) and the EPS";
    EXPECT_EQ(first.find("/Fg2 "), std::string::npos);

    auto mine = qvtest::run({"pdftoppm", "-r", std::to_string(dpi), "-png", "-singlefile", page.string(), "ours"},
                            p.in_dir);
    ASSERT_TRUE(mine.ok()) << mine.err;
    const qvtest::RgbImage a = qvtest::read_png(p.dir.path() / "ours.png");
    std::printf("[ figures  ] figure page at %d dpi: %s\n", dpi, qvtest::compare_images(a, p.reference).describe().c_str());
    // check_images gives an empty string when the images agree well enough, otherwise text that
    // the failure shows.
    EXPECT_EQ(qvtest::check_images(a, p.reference, "texlive-figure-page"), "");
}

TEST(TexLiveFigurePages, FlattenedFiguresAreRenderedByTheChild) {
    for (const char* program : {"xelatex", "xdvipdfmx", "pdftoppm", "qpdf", "gs"}) QVTEST_REQUIRE_PROGRAM(program);
    if (std::string why; !figtest::carrier_ready(&why)) QVTEST_SKIP_MISSING(why);
    const int dpi = 110;
    Prepared p;
    prepare(&p, dpi);
    const fs::path driver = qvtest::program("quarvelle-headless");
    fs::create_directory(p.dir.path() / "pages");
    qvtest::RunOptions opt = p.in_dir;
    // The limit of 20 makes the chart too costly to keep as a form. The long wait of 20000 ms lets
    // its render arrive before the page is first written, so p0-g1.pdf is already the flattened
    // page.
    opt.env = {{"QUARVELLE_PDFPAGE_FIGURE_OPS", "20"}, {"QUARVELLE_PDFPAGE_SYNC_RENDER_MS", "20000"}};
    auto ours = qvtest::run({driver.string(), "-texlive", "--raster-dir", "pages", "--raster-dpi", std::to_string(dpi),
                             "--raster-format", "pdf", "--pdfpage-flatten", "doc.xdv"},
                            opt);
    ASSERT_TRUE(ours.ok()) << ours.err;
    // The plural matters: the chart counts once for each of its two placements.
    EXPECT_NE(ours.err.find("figure placements over the drawing budget flattened"), std::string::npos) << ours.err;
    const fs::path page = p.dir.path() / "pages" / "p0-g1.pdf";
    ASSERT_TRUE(fs::exists(page)) << ours.out << ours.err;
    auto check = qvtest::run({"qpdf", "--check", page.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    auto mine = qvtest::run({"pdftoppm", "-r", std::to_string(dpi), "-png", "-singlefile", page.string(), "flat"},
                            p.in_dir);
    ASSERT_TRUE(mine.ok()) << mine.err;
    const qvtest::RgbImage a = qvtest::read_png(p.dir.path() / "flat.png");
    std::printf("[ figures  ] flattened figure page at %d dpi: %s\n", dpi,
                qvtest::compare_images(a, p.reference).describe().c_str());
    EXPECT_EQ(qvtest::check_images(a, p.reference, "texlive-flattened-figure-page"), "");
}

// With no time to wait for renders, the page is written at once with its
// figures as forms, and written again by the main loop's idle work once the
// child's renders land.
TEST(TexLiveFigurePages, DeferredFiguresAreWrittenAgainWhenTheirRendersLand) {
    for (const char* program : {"xelatex", "xdvipdfmx", "pdftoppm", "qpdf", "gs"}) QVTEST_REQUIRE_PROGRAM(program);
    if (std::string why; !figtest::carrier_ready(&why)) QVTEST_SKIP_MISSING(why);
    Prepared p;
    prepare(&p, 110);
    fs::create_directory(p.dir.path() / "pages");
    // These are set in the test's own process, from which the driver started below inherits them.
    // A wait of 0 ms forces the deferral.
    qvtest::ScopedEnv ops("QUARVELLE_PDFPAGE_FIGURE_OPS", "20");
    qvtest::ScopedEnv sync("QUARVELLE_PDFPAGE_SYNC_RENDER_MS", "0");
    // The session is kept going until its output names a file ending in -c1.pdf, since the second
    // writing comes only after the first page is out.
    const auto r = drivertest::run_session(qvtest::program("quarvelle-headless"),
                                           {"-texlive", "--raster-dir", "pages", "--raster-format", "pdf",
                                            "--pdfpage-flatten", "doc.xdv"},
                                           "", p.dir.path(), "-c1.pdf");
    ASSERT_TRUE(r.saw_until) << r.out << r.err;
    EXPECT_NE(r.err.find("figure placements waiting for a render"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("over the drawing budget flattened"), std::string::npos) << r.err;
    // The second writing goes to a name of its own, so both stages can still be examined after the
    // session.
    const fs::path first = p.dir.path() / "pages" / "p0-g1.pdf", second = p.dir.path() / "pages" / "p0-g1-c1.pdf";
    ASSERT_TRUE(fs::exists(first) && fs::exists(second)) << r.out;
    // /Fg0 names a figure form and /Im0 an image, which tells the two stages apart without drawing
    // them.
    EXPECT_NE(slurp(first).find("/Fg0 "), std::string::npos) << "forms while the renders run";
    EXPECT_NE(slurp(second).find("/Im0 "), std::string::npos) << "renders once they landed";
    for (const fs::path& f : {first, second}) EXPECT_EQ(qvtest::run({"qpdf", "--check", f.string()}).exit_code, 0);
}

}  // namespace
