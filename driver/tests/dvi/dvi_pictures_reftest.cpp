// Pictures drawn by the driver program against TeX Live: a TikZ page (fills,
// strokes, dashes, caps and joins, clips, opacity, transforms, arrows) and
// \includegraphics pages of PNG and JPEG files (scale, width only, bb and trim
// with clip, angle), typeset by xelatex -no-pdf and rasterised by
// quarvelle-headless, compared with pdftoppm of xdvipdfmx's PDF of the same XDV
// file. PDF and EPS figures named by image specials, which only the figure fence
// can draw, are reported dropped without any raster attempt when the fence has
// no library or is switched off.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qvtest/image_compare.h"
#include "qvtest/support.h"
#include "texlive_docs.h"

namespace {

namespace fs = std::filesystem;

// Coloured blocks of 25 x 25 pixels, so scaling moves edges but keeps areas flat.
qvtest::RgbImage blocks(int w, int h) {
    qvtest::RgbImage im;
    im.width = w;
    im.height = h;
    // Widening w before multiplying does the whole product in size_t. The pixels are packed three
    // bytes each, row after row, with no padding between rows.
    im.rgb.resize(size_t(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t* p = &im.rgb[(size_t(y) * w + x) * 3];
            const int bx = x / 25, by = y / 25;
            // The products wrap at 256: in a picture 200 pixels wide bx runs from 0 to 7, and bx =
            // 5 gives 265 % 256 = 9.
            p[0] = uint8_t((bx * 53) % 256);
            p[1] = uint8_t((by * 97) % 256);
            // Blue flips between 40 and 230 from each block to the next, like a chessboard, so
            // neighbours always differ strongly in at least one channel.
            p[2] = ((bx + by) % 2) ? 230 : 40;
        }
    return im;
}

// Returns void because ASSERT_NE needs a void function. A failed open leaves only this helper, not
// the test that called it.
void write_jpeg(const fs::path& path, int w, int h) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error handler must be in place before jpeg_create_compress, which may already report
    // through it. The standard one prints its message and exits the process on a fatal error.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first. The quality comes afterwards,
    // as the defaults would overwrite it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    const qvtest::RgbImage im = blocks(w, h);
    // jpeg_write_scanlines advances next_scanline itself, so the loop needs no counter of its own.
    while (c.next_scanline < c.image_height) {
        // The library's row type is not const although compression only reads the samples. Row y
        // starts at byte y * w * 3.
        JSAMPROW row = const_cast<unsigned char*>(&im.rgb[size_t(c.next_scanline) * w * 3]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    // Finishing flushes the last compressed bytes to the stdio stream, so it has to come before
    // fclose.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
}

// After a failed xelatex run both images are still default-made, so the tests check that they are
// not empty before comparing pixels.
struct Rendered {
    qvtest::RunResult run;
    qvtest::RgbImage ours, reference;
};

// Typesets name.tex, draws its first page with the driver and with xdvipdfmx +
// pdftoppm at 72 dpi on letter paper.
Rendered render(const qvtest::TempDir& dir, const std::string& name, const std::string& tex) {
    Rendered r;
    // Both renderers get this one XDV file, so a difference between the images comes from drawing
    // and not from typesetting.
    auto xdv = texlive_docs::typeset(dir.path(), {"xelatex", "-no-pdf"}, name, tex, ".xdv");
    // The function returns a value, so a fatal ASSERT cannot be used here. The failure is recorded
    // and the early return hands back empty images.
    EXPECT_TRUE(xdv) << "xelatex failed";
    if (!xdv) return r;
    const fs::path out = dir / (name + "-out");
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    // 72 dpi makes one pixel per PostScript point, the same as pdftoppm's -r 72 below, so both
    // letter pages come out 612 x 792 pixels.
    r.run = qvtest::run({qvtest::program("quarvelle-headless").string(), "-texlive", "--raster-dir", out.string(),
                         "--raster-dpi", "72", xdv->string()},
                        opt);
    // The first drawing of page 0; a redraw of the page would carry g2 in its name.
    r.ours = qvtest::read_image(out / "p0-g1.png");
    const fs::path pdf = dir / (name + ".pdf");
    auto x = qvtest::run({"xdvipdfmx", "-q", "-o", pdf.string(), xdv->string()}, opt);
    EXPECT_TRUE(x.ok()) << x.err;
    // With -singlefile pdftoppm writes just the first page and adds no page number, so the result
    // has the fixed name read below.
    auto p = qvtest::run(
        {"pdftoppm", "-r", "72", "-png", "-singlefile", pdf.string(), (dir / (name + "-ref")).string()}, opt);
    EXPECT_TRUE(p.ok()) << p.err;
    r.reference = qvtest::read_image(dir / (name + "-ref.png"));
    return r;
}

void require_programs() {
    for (const char* p : {"xelatex", "xdvipdfmx", "pdftoppm"}) QVTEST_REQUIRE_PROGRAM(p);
}

TEST(PicturesReference, TikzPageMatchesXdvipdfmx) {
    require_programs();
    // A skip raised inside require_programs returns only from that function, so the test has to
    // look at the flag and leave by itself.
    if (testing::Test::IsSkipped()) return;
    qvtest::TempDir dir("qv-tikz");
    // Some shapes overlap on purpose. The half-opaque blue circle lies wholly inside the red
    // rectangle, so real blending is compared. The clip circle spans x from 4.5 to 7.5 and the
    // orange rectangle stops at 7, so both the clip's and the rectangle's edges show. The two
    // concentric circles leave a ring only under the even-odd rule.
    const char* tex = R"(\documentclass{article}
\usepackage{tikz}
\usetikzlibrary{arrows.meta}
\pagestyle{empty}
\begin{document}
\begin{tikzpicture}
\fill[red!60] (0,0) rectangle (3,2);
\draw[line width=3pt, blue, dashed] (0,3) -- (5,3);
\draw[line width=2pt, dash pattern=on 6pt off 2pt on 1pt off 2pt] (6,3) -- (11,3);
\draw[line width=6pt, line cap=round, line join=round, green!50!black] (0,4) -- (2,6) -- (4,4);
\draw[line width=6pt, line cap=rect, line join=bevel] (5,4) -- (7,6) -- (9,4);
\draw[line width=6pt, line join=miter] (10,4) -- (11,6) -- (12,4);
\begin{scope}
\clip (6,0) circle (1.5);
\fill[orange] (4.5,-1) rectangle (7,1);
\end{scope}
\fill[blue, opacity=0.5] (1,1) circle (1);
\draw[red, draw opacity=0.4, line width=4pt] (8,0) -- (11,1);
\draw[-{Stealth[length=5mm]}, thick] (0,-2) -- (5,-2);
\draw[{Latex}-{Latex}, thick] (6,-2) -- (7.5,-3);
\draw[rotate=30, fill=yellow] (2,-4) rectangle (4,-3);
\draw[thick, xscale=1.5] (5.5,-2) .. controls (6,0) and (7,-4) .. (7.5,-2);
\fill[even odd rule, purple] (0,-6) circle (1) (0,-6) circle (0.5);
\end{tikzpicture}
\end{document}
)";
    Rendered r = render(dir, "tikz", tex);
    ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
    // An operator reported as unhandled fails the test even when the exit code is 0 and the images
    // are close.
    EXPECT_EQ(r.run.err.find("pdf unhandled op"), std::string::npos) << r.run.err;
    ASSERT_FALSE(r.ours.empty()) << r.run.out;
    ASSERT_FALSE(r.reference.empty());
    // check_images answers with an empty string on a match, so on a mismatch its text appears in
    // the failure message.
    EXPECT_EQ(qvtest::check_images(r.ours, r.reference, "tikz"), "");
}

TEST(PicturesReference, PatternFillsBecomeTheirFlatColour) {
    require_programs();
    if (testing::Test::IsSkipped()) return;
    qvtest::TempDir dir("qv-pattern");
    const char* tex = R"(\documentclass{article}
\usepackage{tikz}
\usetikzlibrary{patterns}
\pagestyle{empty}
\begin{document}
\begin{tikzpicture}
\fill[pattern=north east lines] (0,0) rectangle (4,4);
\end{tikzpicture}
\end{document}
)";
    Rendered r = render(dir, "pattern", tex);
    ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
    ASSERT_FALSE(r.ours.empty());
    // The estimate printed at registration gives the flat grey: 1 - coverage.
    const std::string key = "estimated coverage ";
    // The position is asserted before use: npos plus the key's length would wrap round to a small
    // offset and parse unrelated text.
    const size_t at = r.run.err.find(key);
    ASSERT_NE(at, std::string::npos) << r.run.err;
    // stod stops at the first character that cannot belong to the number, so the rest of the log
    // does no harm.
    const double coverage = std::stod(r.run.err.substr(at + key.size()));
    // Black lines on white: a coverage of 0.12, for example, gives 255 * 0.88 = 224.4.
    const double expect = 255 * (1 - coverage);
    // The mean of the inside of the 4 cm square (away from its edges), ours and
    // the reference's hatching averaged the same way.
    auto mean = [](const qvtest::RgbImage& im, int x0, int y0, int x1, int y1) {
        // Only the red channel is summed, which is enough for grey. The upper bounds are
        // exclusive.
        double sum = 0;
        int n = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++, n++) sum += im.at(x, y)[0];
        return sum / n;
    };
    // Find the square's box from the reference's ink.
    int x0 = r.reference.width, y0 = r.reference.height, x1 = 0, y1 = 0;
    // The box starts inside out, so a page without ink leaves x1 - x0 negative and fails the
    // assertion below. Pixels of 200 or lighter do not count as ink.
    for (int y = 0; y < r.reference.height; y++)
        for (int x = 0; x < r.reference.width; x++)
            if (r.reference.at(x, y)[0] < 200) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x);
                y1 = std::max(y1, y);
            }
    ASSERT_GT(x1 - x0, 40);
    // The square is about 113 pixels wide at 72 dpi, so ten off either side still leave some 90
    // columns of hatching.
    const int m = 10;
    // The box found in the reference serves for both images, as page and resolution are the same.
    // Ours is one flat colour, hence the tight tolerance.
    EXPECT_NEAR(mean(r.ours, x0 + m, y0 + m, x1 - m, y1 - m), expect, 2.0);
    // The estimate stands for the hatching's real ink within a loose margin.
    EXPECT_NEAR(mean(r.reference, x0 + m, y0 + m, x1 - m, y1 - m), expect, 40.0);
}

TEST(PicturesReference, RasterImagesMatchXdvipdfmx) {
    require_programs();
    if (testing::Test::IsSkipped()) return;
    qvtest::TempDir dir("qv-images");
    // The pictures must exist before typesetting. They lie in the directory the programs run in,
    // so the document names them without a path.
    qvtest::write_png(dir / "blocks.png", blocks(200, 100));
    write_jpeg(dir / "blocks.jpg", 160, 120);
    // The trimmed PNG keeps 200 - 40 - 60 = 100 by 100 - 20 - 10 = 70 units, so a width of 3 cm
    // makes it 2.1 cm high. The trimmed JPEG has no clip: its box shrinks to 100 x 60 but the
    // whole picture is still drawn over its surroundings.
    const char* tex = R"(\documentclass{article}
\usepackage{graphicx}
\pagestyle{empty}
\begin{document}
\noindent\includegraphics[scale=0.5]{blocks.png}\quad
\includegraphics[width=4cm]{blocks.jpg}\par
\noindent\includegraphics[bb=0 0 200 100, trim=40 20 60 10, clip, width=3cm]{blocks.png}\quad
\includegraphics[bb=0 0 160 120, trim=30 30 30 30]{blocks.jpg}\par
\noindent\includegraphics[angle=30, width=3cm]{blocks.jpg}\quad
\includegraphics[angle=-90, height=2cm]{blocks.png}
\end{document}
)";
    Rendered r = render(dir, "images", tex);
    ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
    EXPECT_EQ(r.run.err.find("error rendering image"), std::string::npos) << r.run.err;
    ASSERT_FALSE(r.ours.empty()) << r.run.out;
    ASSERT_FALSE(r.reference.empty());
    EXPECT_EQ(qvtest::check_images(r.ours, r.reference, "images"), "");
}

TEST(PicturesReference, PdfAndEpsFiguresAreDroppedWithoutTheFence) {
    for (const char* p : {"xelatex", "gs"}) QVTEST_REQUIRE_PROGRAM(p);
    qvtest::TempDir dir("qv-figures");
    auto gs = qvtest::run({"gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pdfwrite",
                           "-dDEVICEWIDTHPOINTS=100", "-dDEVICEHEIGHTPOINTS=100", "-o", (dir / "fig.pdf").string(),
                           "-c", "newpath 0 0 moveto 100 100 lineto stroke showpage"});
    ASSERT_TRUE(gs.ok()) << gs.err;
    dir.write("fig.eps",
              "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 100\nnewpath 0 0 moveto 100 100 lineto stroke\n");
    // The PDF figure comes in through graphicx and the EPS figure through a raw special, so both
    // kinds reach the driver in one XDV file.
    const char* tex = R"(\documentclass{article}
\usepackage{graphicx}
\pagestyle{empty}
\begin{document}
\includegraphics{fig.pdf}\special{pdf:image (fig.eps)}
\end{document}
)";
    auto xdv = texlive_docs::typeset(dir.path(), {"xelatex", "-no-pdf"}, "figs", tex, ".xdv");
    ASSERT_TRUE(xdv) << "xelatex failed";
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    opt.env["QUARVELLE_PDF_FENCE"] = std::nullopt;
    // A library beside the driver is not tried while the variable names one.
    opt.env["QUARVELLE_PDFIUM_LIB"] = (dir / "missing" / "libpdfium.so").string();
    auto run = qvtest::run({qvtest::program("quarvelle-headless").string(), "-texlive", "--raster-dir",
                            (dir / "out").string(), "--raster-dpi", "72", xdv->string()},
                           opt);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The drawing's number comes before the page here, while page-raster below gives the page
    // first.
    EXPECT_NE(run.out.find("(figure-dropped 1 0 \""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("fig.pdf\" \"lib_unloadable\")"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("fig.eps\" \"lib_unloadable\")"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("[fence] embedded PDF "), std::string::npos);
    // Two figures need the library, yet the complaint may appear only once: the second search
    // starts just past the first hit.
    const size_t said = run.err.find("is set but not loadable");
    EXPECT_NE(said, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("is set but not loadable", said + 1), std::string::npos) << "said once\n" << run.err;
    EXPECT_EQ(run.err.find("loading image"), std::string::npos) << "no raster attempt";
    EXPECT_NE(run.out.find("(page-raster 0 1"), std::string::npos) << "the page itself is drawn";

    // The library path still points nowhere, so the reason fence_off shows that the switch is
    // looked at before the library.
    opt.env["QUARVELLE_PDF_FENCE"] = "off";
    run = qvtest::run({qvtest::program("quarvelle-headless").string(), "-texlive", "--raster-dir",
                       (dir / "out2").string(), "--raster-dpi", "72", xdv->string()},
                      opt);
    EXPECT_NE(run.out.find("fig.pdf\" \"fence_off\")"), std::string::npos) << run.out;
}

}  // namespace
