// TeX Live's pages drawn by the driver, against pdftoppm of xdvipdfmx's PDF of
// the same XDV file; a page whose colours are the point is checked colour by
// colour, as a PNG and as a one-page PDF. Colours are given in RGB: poppler turns
// CMYK into RGB through its own transform, where the driver uses the plain
// complement.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "qvtest/image_compare.h"
#include "qvtest/support.h"

namespace fs = std::filesystem;

namespace {

const char* kOpenType = R"(\documentclass{article}
\usepackage[a5paper,margin=1.5cm]{geometry}
\usepackage{xcolor,amsmath}
\usepackage{fontspec}
\begin{document}
\section{OpenType text}
Latin Modern through fontspec: \textbf{bold}, \emph{italic}, {\color{red} red}, {\color{blue!60!green} mixed}.
\[ \int_0^1 x^2\,dx = \frac{1}{3}, \qquad \sum_{n=1}^\infty \frac{1}{n^2} = \frac{\pi^2}{6} \]
\noindent\rule{5cm}{2pt}\par
\fcolorbox{blue}{yellow}{boxed} \colorbox{green!30}{shaded}
\end{document}
)";

const char* kType1 = R"(\documentclass{article}
\usepackage[letterpaper,margin=2cm]{geometry}
\usepackage[T1]{fontenc}
\usepackage{lmodern,xcolor}
\begin{document}
Type 1 text in Latin Modern through its TFM files and font map.
{\font\cm=cmr10 at 14pt \cm Computer Modern at fourteen points.}
\[ a^2 + b^2 = c^2 \]
\textcolor[rgb]{0.8,0.1,0.6}{\rule{3cm}{1cm}}
\end{document}
)";

// Families defined with a colour (the main font red, the others blue and half
// transparent green): xdvipdfmx draws their text in it, alpha included, even
// inside a \color group, where only the plain family's text turns green.
const char* kFontColours = R"(\documentclass{article}
\usepackage[paperwidth=12cm,paperheight=5cm,margin=0.5cm]{geometry}
\usepackage{xcolor}
\usepackage{fontspec}
\setmainfont[Color=FF0000]{DejaVu Serif}
\newfontfamily\bluefamily[Color=0000FF]{DejaVu Sans}
\newfontfamily\halffamily[Color=00800080]{DejaVu Sans}
\newfontfamily\plainfamily{DejaVu Sans}
\pagestyle{empty}
\begin{document}
\LARGE\noindent
Red \textbf{serif} {\bluefamily Blue sans}\\
{\color{green} Red {\bluefamily Blue} {\plainfamily\bfseries Green}}\\
{\halffamily\bfseries Half green} {\plainfamily Black} \rule{1cm}{3mm}
\end{document}
)";

// A colour the page should show (or not), as sRGB.
struct Ink {
    const char* what;
    int r, g, b;
};

const Ink kFontColourInks[] = {
    {"red", 255, 0, 0},
    {"blue", 0, 0, 255},
    {"green", 0, 255, 0},
    {"half transparent green", 128, 191, 128},
    {"black", 0, 0, 0},
    // The half transparent green drawn opaque: absent from both pages.
    {"opaque dark green", 0, 128, 0},
};

// Pixels within 24/255 of the ink in every channel.
long pixels_of(const qvtest::RgbImage& image, const Ink& ink) {
    long n = 0;
    const int want[3] = {ink.r, ink.g, ink.b};
    for (int y = 0; y < image.height; y++) {
        for (int x = 0; x < image.width; x++) {
            const uint8_t* p = image.at(x, y);
            bool near = true;
            for (int c = 0; c < 3; c++) near = near && std::abs(int(p[c]) - want[c]) <= 24;
            n += near;
        }
    }
    return n;
}

// "" when each ink covers about as many pixels of ours as of the reference: from
// half to twice as many, or few on both (edges of other glyphs can pass for an
// ink).
std::string ink_differences(const qvtest::RgbImage& ours, const qvtest::RgbImage& reference,
                            const std::vector<Ink>& inks) {
    std::string out;
    for (const Ink& ink : inks) {
        const long a = pixels_of(ours, ink), b = pixels_of(reference, ink);
        std::printf("[ figures  ]   %s: %ld pixels, xdvipdfmx %ld\n", ink.what, a, b);
        const long few = long(reference.width) * reference.height / 20000;
        if ((a <= few && b <= few) || (2 * a >= b && a <= 2 * b)) continue;
        out += std::string(ink.what) + ": " + std::to_string(a) + " pixels, xdvipdfmx " + std::to_string(b) + "\n";
    }
    return out;
}

struct PageCase {
    const char* name;
    const char* source;
    std::vector<Ink> inks;  // checked on ours as a PNG and as a one-page PDF
};

class TexLivePages : public testing::TestWithParam<int> {};

TEST_P(TexLivePages, DrawnLikePdftoppmDrawsXdvipdfmxsPdf) {
    for (const char* program : {"xelatex", "xdvipdfmx", "pdftoppm"}) QVTEST_REQUIRE_PROGRAM(program);
    const int dpi = GetParam();
    const fs::path driver = qvtest::program("quarvelle-headless");
    const PageCase cases[] = {
        {"opentype", kOpenType, {}},
        {"type1", kType1, {}},
        {"font-colours", kFontColours, {std::begin(kFontColourInks), std::end(kFontColourInks)}},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        qvtest::TempDir dir("texlive-pages");
        qvtest::write_file(dir.path() / "doc.tex", c.source);
        qvtest::RunOptions in_dir;
        in_dir.cwd = dir.path();
        auto tex = qvtest::run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "doc.tex"}, in_dir);
        ASSERT_TRUE(tex.ok()) << tex.out;
        auto pdf = qvtest::run({"xdvipdfmx", "-q", "doc.xdv"}, in_dir);
        ASSERT_TRUE(pdf.ok()) << pdf.err;
        auto ref = qvtest::run({"pdftoppm", "-r", std::to_string(dpi), "-png", "-singlefile", "doc.pdf", "ref"}, in_dir);
        ASSERT_TRUE(ref.ok()) << ref.err;
        fs::create_directory(dir.path() / "pages");
        auto ours = qvtest::run({driver.string(), "-texlive", "--raster-dir", "pages", "--raster-dpi",
                                 std::to_string(dpi), "doc.xdv"},
                                in_dir);
        ASSERT_TRUE(ours.ok()) << ours.err;
        ASSERT_TRUE(fs::exists(dir.path() / "pages" / "p0-g1.png")) << ours.out << ours.err;
        const qvtest::RgbImage page = qvtest::read_png(dir.path() / "pages" / "p0-g1.png");
        const qvtest::RgbImage reference = qvtest::read_png(dir.path() / "ref.png");
        std::printf("[ figures  ] %s at %d dpi: %s\n", c.name, dpi,
                    qvtest::compare_images(page, reference).describe().c_str());
        EXPECT_EQ(qvtest::check_images(page, reference, "texlive-" + name + "-" + std::to_string(dpi)), "");
        if (c.inks.empty()) continue;
        EXPECT_EQ(ink_differences(page, reference, c.inks), "");

        // The one-page PDF draws through the same interpreter: the same colours.
        fs::create_directory(dir.path() / "pdf");
        auto one = qvtest::run({driver.string(), "-texlive", "--raster-dir", "pdf", "--raster-dpi", std::to_string(dpi),
                                "--raster-format", "pdf", "doc.xdv"},
                               in_dir);
        ASSERT_TRUE(one.ok()) << one.err;
        ASSERT_TRUE(fs::exists(dir.path() / "pdf" / "p0-g1.pdf")) << one.out << one.err;
        auto drawn = qvtest::run(
            {"pdftoppm", "-r", std::to_string(dpi), "-png", "-singlefile", "pdf/p0-g1.pdf", "ours"}, in_dir);
        ASSERT_TRUE(drawn.ok()) << drawn.err;
        const qvtest::RgbImage ours_pdf = qvtest::read_png(dir.path() / "ours.png");
        std::printf("[ figures  ] %s at %d dpi, pdftoppm of our PDF: %s\n", c.name, dpi,
                    qvtest::compare_images(ours_pdf, reference).describe().c_str());
        EXPECT_EQ(qvtest::check_images(ours_pdf, reference, "texlive-" + name + "-pdf-" + std::to_string(dpi)), "");
        EXPECT_EQ(ink_differences(ours_pdf, reference, c.inks), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Resolutions, TexLivePages, testing::Values(110, 300));

}  // namespace
