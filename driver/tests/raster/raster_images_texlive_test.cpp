// A TeX Live page with PNG and JPEG pictures written by the driver as a
// one-page PDF: sound for qpdf, the JPEG carried byte for byte, and drawn by
// pdftoppm like pdftoppm draws xdvipdfmx's PDF of the same XDV file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "picture_fixtures.h"
#include "qvtest/image_compare.h"
#include "qvtest/support.h"

namespace fs = std::filesystem;

namespace {

// Six pictures in three rows, one for each kind of image made below. At 3 cm and 110 dpi a picture
// is about 130 pixels wide, so a PNG of 16 samples is enlarged some eight times and wrong samples
// show plainly in the comparison.
const char* kImages = R"(\documentclass{article}
\usepackage[a6paper,margin=1cm]{geometry}
\usepackage{graphicx}
\pagestyle{empty}
\begin{document}
\noindent\includegraphics[width=3cm]{rgb.png}\hfill\includegraphics[width=3cm]{photo.jpg}\par
\noindent\includegraphics[width=3cm]{deep.png}\hfill\includegraphics[width=3cm]{pal.png}\par
\noindent\includegraphics[width=3cm]{alpha.png}\hfill\includegraphics[width=3cm]{inter.png}
\end{document}
)";

// Returns the samples row by row without PNG filter bytes. Squares of 4 by 4 pixels share a
// colour, and the channels differ by a fixed step, so swapped channels or rows change the picture.
std::vector<uint8_t> blocks(int w, int h, int channels, int depth) {
    std::vector<uint8_t> rows;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < channels; c++) {
                // The sum wraps at 256: for x = 4, y = 8, c = 1 it is 60 + 180 + 100 = 340, which
                // is stored as 84.
                const uint8_t v = uint8_t(((x / 4) * 60 + (y / 4) * 90 + c * 100) & 0xff);
                // Only a fourth channel is alpha: opaque in the left half, 96 of 255 in the right.
                rows.push_back(c == 3 && channels == 4 ? uint8_t(x < w / 2 ? 255 : 96) : v);
                // Writing the byte twice gives v * 257, the same fraction of 65535 as v is of 255,
                // so deep.png shows the same picture as rgb.png.
                if (depth == 16) rows.push_back(v);
            }
    return rows;
}

// Colour types are PNG's own: 2 is RGB, 3 a palette, 6 RGB with alpha. The palette branch writes
// one byte per pixel and so fits a depth of 8 only.
std::string png(int colour_type, int depth, bool interlace) {
    fixtures::PngSpec s;
    s.width = s.height = 16;
    s.colour_type = colour_type;
    s.depth = depth;
    s.interlace = interlace;
    if (colour_type == 3) {
        // The 256 indices fill 16 by 16 pixels and stay within 0 to 2, matching the three palette
        // entries. Row 0 starts with 0, row 1 (i = 16) with 4 % 3 = 1, row 4 (i = 64) with 17 % 3
        // = 2.
        for (int i = 0; i < 256; i++) s.rows.push_back(uint8_t((i / 4 + i / 64) % 3));
        s.palette = {200, 30, 30, 30, 160, 30, 30, 30, 200};
        // One alpha for each palette entry: the middle one, green, is fully transparent, so the
        // paper must show through there.
        s.trns = {255, 0, 255};
    } else {
        s.rows = blocks(16, 16, colour_type == 6 ? 4 : 3, depth);
    }
    return fixtures::make_png(s);
}

TEST(TexLiveImagePages, WrittenAsOnePagePdfsLikeXdvipdfmx) {
    for (const char* program : {"xelatex", "xdvipdfmx", "pdftoppm", "qpdf"}) QVTEST_REQUIRE_PROGRAM(program);
    const int dpi = 110;
    const fs::path driver = qvtest::program("quarvelle-headless");
    qvtest::TempDir dir("texlive-images");
    fixtures::JpegSpec js;
    js.width = 32;
    js.height = 24;
    // Kept in memory as well as written to disk, for the byte comparison further down.
    const std::string jpeg = fixtures::make_jpeg(js);
    qvtest::write_file(dir.path() / "photo.jpg", jpeg);
    qvtest::write_file(dir.path() / "rgb.png", png(2, 8, false));
    qvtest::write_file(dir.path() / "deep.png", png(2, 16, false));
    qvtest::write_file(dir.path() / "pal.png", png(3, 8, false));
    qvtest::write_file(dir.path() / "alpha.png", png(6, 8, false));
    // The same samples as rgb.png, stored interlaced.
    qvtest::write_file(dir.path() / "inter.png", png(2, 8, true));
    qvtest::write_file(dir.path() / "doc.tex", kImages);
    qvtest::RunOptions in_dir;
    in_dir.cwd = dir.path();
    auto tex = qvtest::run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "doc.tex"}, in_dir);
    ASSERT_TRUE(tex.ok()) << tex.out;
    auto pdf = qvtest::run({"xdvipdfmx", "-q", "doc.xdv"}, in_dir);
    ASSERT_TRUE(pdf.ok()) << pdf.err;
    auto ref = qvtest::run({"pdftoppm", "-r", std::to_string(dpi), "-png", "-singlefile", "doc.pdf", "ref"}, in_dir);
    ASSERT_TRUE(ref.ok()) << ref.err;

    fs::create_directory(dir.path() / "pages");
    auto ours = qvtest::run({driver.string(), "-texlive", "--raster-dir", "pages", "--raster-dpi", std::to_string(dpi),
                             "--raster-format", "pdf", "doc.xdv"},
                            in_dir);
    ASSERT_TRUE(ours.ok()) << ours.err;
    const fs::path page = dir.path() / "pages" / "p0-g1.pdf";
    ASSERT_TRUE(fs::exists(page)) << ours.out << ours.err;
    auto check = qvtest::run({"qpdf", "--check", page.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;

    // pdfimages is optional: without it only this block is left out, and the qpdf check and the
    // drawing still count.
    if (qvtest::reference_available("pdfimages")) {
        auto list = qvtest::run({"pdfimages", "-list", page.string()});
        EXPECT_NE(list.out.find("jpeg"), std::string::npos) << list.out;
        // With -j, JPEG streams come out as .jpg files just as they are stored, while other images
        // are converted, so equal bytes show that the picture was not encoded anew.
        auto jpg = qvtest::run({"pdfimages", "-j", page.string(), (dir.path() / "img").string()});
        ASSERT_TRUE(jpg.ok()) << jpg.err;
        bool found = false;
        // The img- prefix is needed because photo.jpg lies in the same folder and would always
        // equal itself. Scanning avoids relying on the number pdfimages gives the picture.
        for (const auto& f : fs::directory_iterator(dir.path()))
            if (f.path().extension() == ".jpg" && f.path().filename().string().rfind("img-", 0) == 0) {
                std::ifstream in(f.path(), std::ios::binary);
                found = found || std::string(std::istreambuf_iterator<char>(in), {}) == jpeg;
            }
        EXPECT_TRUE(found) << "the JPEG file does not come back byte for byte";
    }

    auto mine = qvtest::run({"pdftoppm", "-r", std::to_string(dpi), "-png", "-singlefile", page.string(), "ours"},
                            in_dir);
    ASSERT_TRUE(mine.ok()) << mine.err;
    const qvtest::RgbImage a = qvtest::read_png(dir.path() / "ours.png");
    const qvtest::RgbImage b = qvtest::read_png(dir.path() / "ref.png");
    std::printf("[ figures  ] image page at %d dpi: %s\n", dpi, qvtest::compare_images(a, b).describe().c_str());
    EXPECT_EQ(qvtest::check_images(a, b, "texlive-image-page"), "");
}

// A page over --pdfpage-max-bytes is written again with its images capped:
// at 110 dpi the caps are 220 (which shrinks nothing here), 110 and 72, and
// the first that fits is kept.
TEST(TexLiveImagePages, OverTheCeilingImagesAreCappedUntilThePageFits) {
    // Only xelatex is required, since nothing here is compared with a reference drawing.
    QVTEST_REQUIRE_PROGRAM("xelatex");
    const fs::path driver = qvtest::program("quarvelle-headless");
    qvtest::TempDir dir("texlive-ceiling");
    fixtures::PngSpec noise;
    noise.width = noise.height = 400;
    uint32_t seed = 3;
    // Noise hardly compresses, so the size of the page follows the number of samples: 480000 bytes
    // at full size, above both ceilings. The fixed seed gives the same picture in every run.
    for (int i = 0; i < 400 * 400 * 3; i++) noise.rows.push_back(uint8_t((seed = seed * 1103515245u + 12345u) >> 16));
    qvtest::write_file(dir.path() / "noise.png", fixtures::make_png(noise));
    qvtest::write_file(dir.path() / "doc.tex", R"(\documentclass{article}
\usepackage{graphicx}
\pagestyle{empty}
\begin{document}
\includegraphics[width=5cm]{noise.png}
\end{document}
)");
    qvtest::RunOptions in_dir;
    in_dir.cwd = dir.path();
    auto tex = qvtest::run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "doc.tex"}, in_dir);
    ASSERT_TRUE(tex.ok()) << tex.out;
    // At 5 cm the picture holds about 203 samples per inch. Capped to 110 dpi it is about 217
    // pixels square, some 141000 bytes of RGB: under 200000 but over 80000. At 72 dpi it is about
    // 142 square, some 60000 bytes, which fits the second ceiling. Changing the width, the noise
    // or a ceiling can move a case to another cap.
    struct {
        const char* ceiling;
        const char* message;
    } cases[] = {
        {"200000", "images capped to 110 dpi to fit (session 110 dpi;"},
        {"80000", "images capped to 72 dpi to fit (session 110 dpi, images softer than the session's;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ceiling);
        // Clears the previous case's p0-g1.pdf, which could otherwise pass for this one's.
        fs::remove_all(dir.path() / "pages");
        fs::create_directory(dir.path() / "pages");
        auto ours = qvtest::run({driver.string(), "-texlive", "--raster-dir", "pages", "--raster-dpi", "110",
                                 "--raster-format", "pdf", "--pdfpage-max-bytes", c.ceiling, "doc.xdv"},
                                in_dir);
        ASSERT_TRUE(ours.ok()) << ours.err;
        EXPECT_NE(ours.err.find(c.message), std::string::npos) << ours.err;
        const fs::path page = dir.path() / "pages" / "p0-g1.pdf";
        ASSERT_TRUE(fs::exists(page)) << ours.out << ours.err;
        EXPECT_LE(fs::file_size(page), std::stoull(c.ceiling));
        if (qvtest::reference_available("qpdf")) {
            EXPECT_EQ(qvtest::run({"qpdf", "--check", page.string()}).exit_code, 0);
        }
    }
}

}  // namespace
