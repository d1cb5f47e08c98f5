// Photo-sized figures on a TeX Live page: a 6000 x 4000 JPEG drawn whole, and
// one of 8200 x 8000 (above what is decoded whole, so held at half its size)
// placed at its natural size and at a given width. The driver's page, drawn
// directly and written as a one-page PDF, looks like pdftoppm's drawing of
// xdvipdfmx's PDF of the same XDV file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "picture_fixtures.h"
#include "qvtest/image_compare.h"
#include "qvtest/support.h"

namespace fs = std::filesystem;

namespace {

const char* kPage = R"(\documentclass{article}
\usepackage[a6paper,margin=1cm]{geometry}
\usepackage{graphicx}
\pagestyle{empty}
\begin{document}
\noindent\includegraphics[width=3cm]{photo.jpg}\hfill\includegraphics[width=2cm]{large.jpg}\par
\noindent\includegraphics{fine.jpg}
\end{document}
)";

TEST(TexLiveLargeImages, PhotoSizedFiguresDrawLikeXdvipdfmx) {
    for (const char* program : {"xelatex", "xdvipdfmx", "pdftoppm"}) QVTEST_REQUIRE_PROGRAM(program);
    const int dpi = 110;
    qvtest::TempDir dir("texlive-large-images");
    fixtures::JpegSpec photo;
    photo.width = 6000;
    photo.height = 4000;
    fixtures::JpegSpec large = photo;
    large.width = 8200;
    large.height = 8000;
    large.fill[0] = 40;
    large.fill[2] = 190;
    // 8200 x 8000 at 3000 dpi: 197 x 192 bp on the page, at whatever size it is held.
    fixtures::JpegSpec fine = large;
    fine.fill[1] = 180;
    fine.density_unit = 1;
    fine.xdensity = fine.ydensity = 3000;
    qvtest::write_file(dir / "photo.jpg", fixtures::make_jpeg(photo));
    qvtest::write_file(dir / "large.jpg", fixtures::make_jpeg(large));
    qvtest::write_file(dir / "fine.jpg", fixtures::make_jpeg(fine));
    qvtest::write_file(dir / "doc.tex", kPage);
    const qvtest::RunOptions in_dir{.timeout = std::chrono::seconds(180), .cwd = dir.path()};
    auto tex = qvtest::run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "doc.tex"}, in_dir);
    ASSERT_TRUE(tex.ok()) << tex.out;
    ASSERT_TRUE(qvtest::run({"xdvipdfmx", "-q", "doc.xdv"}, in_dir).ok());
    ASSERT_TRUE(
        qvtest::run({"pdftoppm", "-r", std::to_string(dpi), "-png", "-singlefile", "doc.pdf", "ref"}, in_dir).ok());
    const qvtest::RgbImage reference = qvtest::read_png(dir / "ref.png");

    for (const char* format : {"png", "pdf"}) {
        SCOPED_TRACE(format);
        fs::remove_all(dir / "pages");
        fs::create_directory(dir / "pages");
        auto ours = qvtest::run({qvtest::program("quarvelle-headless").string(), "-texlive", "--raster-dir", "pages",
                                 "--raster-dpi", std::to_string(dpi), "--raster-format", format, "doc.xdv"},
                                in_dir);
        ASSERT_TRUE(ours.ok()) << ours.err;
        EXPECT_EQ(ours.err.find("error while loading"), std::string::npos) << ours.err;
        const fs::path page = dir / "pages" / (std::string("p0-g1.") + format);
        ASSERT_TRUE(fs::exists(page)) << ours.out << ours.err;
        fs::path png = page;
        if (std::string(format) == "pdf") {
            if (qvtest::reference_available("qpdf")) {
                EXPECT_EQ(qvtest::run({"qpdf", "--check", page.string()}).exit_code, 0);
            }
            ASSERT_TRUE(qvtest::run({"pdftoppm", "-r", std::to_string(dpi), "-png", "-singlefile", page.string(),
                                     (dir / "ours").string()})
                            .ok());
            png = dir / "ours.png";
        }
        const qvtest::RgbImage drawn = qvtest::read_png(png);
        std::printf("[ figures  ] large images (%s): %s\n", format,
                    qvtest::compare_images(drawn, reference).describe().c_str());
        EXPECT_EQ(qvtest::check_images(drawn, reference, std::string("texlive-large-images-") + format), "");
    }
}

}  // namespace
