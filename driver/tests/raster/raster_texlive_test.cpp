// TeX Live's pages drawn by the driver, against pdftoppm of xdvipdfmx's PDF of
// the same XDV file. Colours are given in RGB: poppler turns CMYK into RGB
// through its own transform, where the driver uses the plain complement.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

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

class TexLivePages : public testing::TestWithParam<int> {};

TEST_P(TexLivePages, DrawnLikePdftoppmDrawsXdvipdfmxsPdf) {
    for (const char* program : {"xelatex", "xdvipdfmx", "pdftoppm"}) QVTEST_REQUIRE_PROGRAM(program);
    const int dpi = GetParam();
    const fs::path driver = qvtest::program("quarvelle-headless");
    for (auto [name, source] : {std::pair{"opentype", kOpenType}, {"type1", kType1}}) {
        SCOPED_TRACE(name);
        qvtest::TempDir dir("texlive-pages");
        qvtest::write_file(dir.path() / "doc.tex", source);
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
        std::printf("[ figures  ] %s at %d dpi: %s\n", name, dpi, qvtest::compare_images(page, reference).describe().c_str());
        EXPECT_EQ(qvtest::check_images(page, reference, std::string("texlive-") + name + "-" + std::to_string(dpi)), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Resolutions, TexLivePages, testing::Values(110, 300));

}  // namespace
