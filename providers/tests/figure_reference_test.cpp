// Figure sizes against TeX Live's xetex on the same files: raster images written
// here, and PDFs made at test time by pdflatex and by xetex + xdvipdfmx.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "figure_fixtures.h"
#include "figure_measure.h"
#include "qvtest/support.h"

using namespace qv::providers;
using namespace figtest;

namespace {

// A size as whole numbers, the form in which xetex prints a dimension through \number. For a page
// count, `width` holds the count and `height` is 0.
struct Size {
    long width = 0;  // scaled points
    long height = 0;
};

// Runs xetex on `body` (plain TeX) in `dir` and collects the "[key width/height]" lines it writes.
std::map<std::string, Size> xetex_report(const qvtest::TempDir& dir, const std::string& body) {
    // Defines three macros that each print one line: \m for an image, \p for a page and box of a
    // PDF, \n for a page count. Their keys are "file", "file:page:box" and "count:file", and
    // callers must build the same keys to find the results. The space after \wd0 and \ht0 ends the
    // register number and is not printed. \n adds "/0" so that its line has the same shape as the
    // others.
    const std::string preamble =
        "\\def\\m#1{\\setbox0\\hbox{\\XeTeXpicfile #1 \\relax}"
        "\\immediate\\write16{[#1 \\number\\wd0 /\\number\\ht0 ]}}\n"
        "\\def\\p#1#2#3{\\setbox0\\hbox{\\XeTeXpdffile #1 page #2 #3\\relax}"
        "\\immediate\\write16{[#1:#2:#3 \\number\\wd0 /\\number\\ht0 ]}}\n"
        "\\def\\n#1{\\immediate\\write16{[count:#1 \\number\\XeTeXpdfpagecount #1 /0]}}\n";
    dir.write("measure.tex", preamble + body + "\\end\n");
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    auto r = qvtest::run({"xetex", "-interaction=nonstopmode", "-no-pdf", "measure.tex"}, opt);
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    std::map<std::string, Size> sizes;
    // Picks out only lines with a key and two numbers, so TeX's own bracketed page numbers are
    // ignored.
    std::regex line(R"(\[(\S+) (-?\d+)/(-?\d+)\])");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
        sizes[(*it)[1]] = Size{std::stol((*it)[2]), std::stol((*it)[3])};
    return sizes;
}

// One point is 65536 scaled points, so 1.5 becomes 98304.
long to_sp(float points) { return std::lround(static_cast<double>(points) * 65536.0); }

// Measures `bytes` and compares the result with the entry xetex printed under `key`. A missing
// entry is a failure, not a skipped comparison.
void expect_same_size(const std::string& key, const std::string& bytes, int type, int page,
                      const std::map<std::string, Size>& reference) {
    SCOPED_TRACE(key);
    auto it = reference.find(key);
    ASSERT_NE(it, reference.end()) << "xetex reported nothing";
    figm_bounds b;
    ASSERT_EQ(measure(bytes, type, page, &b), figm_ok);
    // The tolerance covers float rounding: between 512 and 1024 points, neighbouring floats are 4
    // scaled points apart, so the nearest one can be off by 2.
    EXPECT_NEAR(to_sp(b.width), it->second.width, 2);
    EXPECT_NEAR(to_sp(b.height), it->second.height, 2);
}

TEST(FigureReference, RasterSizesMatchXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    qvtest::TempDir dir("figref");
    const std::string frame = sof(300, 150);
    // These files must be complete enough for xetex to load. In grey.png, 41 one-bit pixels take 6
    // bytes plus a filter byte, and 7 such rows give the 7 * 7 bytes that are compressed.
    const std::map<std::string, std::string> files = {
        {"p300.png", png_image(300, 150, {{11811, 11811}})},
        {"plain.png", png_image(100, 50)},
        {"aniso.png", png_image(37, 23, {{3000, 4000}})},
        {"grey.png", png_signature() + png_ihdr(41, 7, 1, 0) + png_chunk("IDAT", deflate(std::string(7 * 7, '\0'))) +
                         png_chunk("IEND", "")},
        {"units0.jpg", jpeg({jfif(0, 1, 1), frame})},
        {"dpi300.jpg", jpeg({jfif(1, 300, 300), frame})},
        {"dpcm.jpg", jpeg({jfif(2, 100, 50), frame})},
        {"exif300.jpg", jpeg({jfif(1, 0, 0), exif(300), frame})},
        {"exifcm.jpg", jpeg({exif(100, 3, true), frame})},
        {"exifonly.jpg", jpeg({exif(std::nullopt), frame})},
        {"rotated.jpg", jpeg({jfif(1, 72, 72), exif(std::nullopt, 2, false, 6), frame})},
        {"units0exif.jpg", jpeg({jfif(0, 0, 0), exif(300), frame})},
        {"nodensity.jpg", jpeg({sof(123, 45)})},
        {"halfdensity.jpg", jpeg({jfif(1, 300, 0), frame})},
        {"padded.jpg", jpeg({jfif(1, 300, 300, std::string(6, '\0')), frame})},
        {"thumbnail.jpg", jpeg({jfif(1, 300, 300, std::string("\1\2abcdef", 8)), frame})},
        {"core.bmp", bmp(12, 30, 20)},
        {"info96.bmp", bmp(40, 96, 48, 3780, 3780)},
        {"topdown.bmp", bmp(40, 64, -32, 2835, 5670)},
        {"v5.bmp", bmp(124, 10, 20, 2000, 3000)},
        {"v4.bmp", bmp(108, 17, 19, 100, 100)},
        // Info headers without a resolution are left out: xetex divides by zero there
        // (its width comes out as -2147483648sp); we measure one big point per pixel.
    };
    std::string body;
    // All files are written first and measured in a single xetex run; the file name serves as the
    // key.
    for (const auto& [name, bytes] : files) {
        dir.write(name, bytes);
        body += "\\m{" + name + "}\n";
    }
    auto reference = xetex_report(dir, body);
    for (const auto& [name, bytes] : files) expect_same_size(name, bytes, figm_raster, 0, reference);
}

// Boxes of a PDF file: each page with each box keyword, and the page count.
void check_pdf_against_xetex(const qvtest::TempDir& dir, const std::string& name, int pages) {
    const std::string bytes = qvtest::read_file(dir / name);
    EXPECT_EQ(figm_pdf_page_count(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), pages);
    // The empty keyword leaves the choice of box to xetex and is paired with a selector outside
    // the named ones, which must give the same box.
    const std::vector<std::pair<std::string, int>> boxes = {{"", figm_crop + 5}, {"crop", figm_crop},
                                                            {"media", figm_media}, {"bleed", figm_bleed},
                                                            {"trim", figm_trim}, {"art", figm_art}};
    std::string body = "\\n{" + name + "}\n";
    // Goes from -1 to one past the last page, so page 0 and both kinds of out-of-range number are
    // compared as well. Three pages with six box choices make 36 measurements.
    for (int page = -1; page <= pages + 1; ++page)
        for (const auto& [keyword, type] : boxes)
            body += "\\p{" + name + "}{" + std::to_string(page) + "}{" + keyword + "}\n";
    auto reference = xetex_report(dir, body);
    ASSERT_TRUE(reference.count("count:" + name));
    EXPECT_EQ(reference["count:" + name].width, pages);
    // Repeats the loops above, and the key must match what \p prints, including the trailing colon
    // when the keyword is empty.
    for (int page = -1; page <= pages + 1; ++page)
        for (const auto& [keyword, type] : boxes)
            expect_same_size(name + ":" + std::to_string(page) + ":" + keyword, bytes, type, page, reference);
}

// Expected boxes in big points of the three pages the documents below make.
void check_known_boxes(const std::string& bytes, bool with_boxes) {
    // Absolute sizes, so that an error shared with xetex would still show. Page 2 is 612 by 792
    // before its rotation.
    struct Case {
        int page, type;
        double w, h;
    };
    std::vector<Case> cases = {{1, figm_media, 200, 300}, {2, figm_media, 792, 612}, {3, figm_media, 612, 792}};
    if (with_boxes) {
        // These follow from the boxes written by pdflatex_pages(): crop is 500 - 10 by 400 - 20,
        // trim 105 - 5 by 206 - 6.
        cases.push_back({3, figm_crop, 490, 380});
        cases.push_back({3, figm_trim, 100, 200});
        cases.push_back({3, figm_art, 20, 20});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "page " << c.page << " type " << c.type);
        figm_bounds b;
        ASSERT_EQ(measure(bytes, c.type, c.page, &b), figm_ok);
        EXPECT_NEAR(b.width, c.w * 1.00375, 1e-3);
        EXPECT_NEAR(b.height, c.h * 1.00375, 1e-3);
    }
}

// made.pdf in `dir`: its known boxes, and every page and box as xetex measures them.
void check_made_pdf(const qvtest::TempDir& dir, bool with_boxes) {
    // Both checks read the same file, so made.pdf has to exist before the call.
    check_known_boxes(qvtest::read_file(dir / "made.pdf"), with_boxes);
    check_pdf_against_xetex(dir, "made.pdf", 3);
}

// Runs a tool in `dir`; false (with the tool's output in a failure) when it does not succeed.
bool run_in(const qvtest::TempDir& dir, const std::vector<std::string>& argv) {
    // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value;
    // callers wrap the result in ASSERT_TRUE to stop the test.
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    auto r = qvtest::run(argv, opt);
    EXPECT_TRUE(r.ok()) << argv[0] << ":\n" << r.out << r.err;
    return r.ok();
}

// made.pdf by pdflatex: pages of 200×300, 612×792 rotated by 90, and 612×792 with
// crop, trim, bleed and art boxes.
bool pdflatex_pages(const qvtest::TempDir& dir) {
    // Page size and attributes stay in force until they are set again. Page 3 therefore keeps 612
    // by 792, and its new \pdfpageattr replaces the /Rotate of page 2.
    dir.write("made.tex",
              "\\documentclass{article}\\pagestyle{empty}\n"
              "\\begin{document}\n"
              "\\pdfpagewidth=200bp \\pdfpageheight=300bp x\\newpage\n"
              "\\pdfpagewidth=612bp \\pdfpageheight=792bp \\pdfpageattr{/Rotate 90}x\\newpage\n"
              "\\pdfpageattr{/CropBox [10 20 500 400] /TrimBox [5 6 105 206] /BleedBox [1 2 3 4]"
              " /ArtBox [50 60 70 80]}x\n"
              "\\end{document}\n");
    return run_in(dir, {"pdflatex", "-interaction=nonstopmode", "made.tex"});
}

TEST(FigureReference, PdflatexPagesMatchXetex) {
    QVTEST_REQUIRE_PROGRAM("pdflatex");
    QVTEST_REQUIRE_PROGRAM("xetex");
    qvtest::TempDir dir("figref");
    ASSERT_TRUE(pdflatex_pages(dir));
    // This document sets crop, trim and art boxes on page 3, so they are checked too.
    check_made_pdf(dir, true);
}

TEST(FigureReference, XdvipdfmxPagesMatchXetex) {
    QVTEST_REQUIRE_PROGRAM("xdvipdfmx");
    QVTEST_REQUIRE_PROGRAM("xetex");
    qvtest::TempDir dir("figref");
    // \penalty-10000 forces each page break. The rotation goes through a \special for the current
    // page only, so page 3 is upright and keeps the size set for page 2.
    dir.write("made.tex",
              "\\hsize=100bp \\vsize=100bp \\parindent=0pt\n"
              "\\pdfpagewidth=200bp \\pdfpageheight=300bp x\\vfill\\penalty-10000\n"
              "\\pdfpagewidth=612bp \\pdfpageheight=792bp\n"
              "\\special{pdf:put @thispage << /Rotate 90 >>}x\\vfill\\penalty-10000\n"
              "x\\vfill\\penalty-10000\n"
              "\\end\n");
    // With -no-pdf, xetex stops at made.xdv, which the next command turns into made.pdf.
    ASSERT_TRUE(run_in(dir, {"xetex", "-interaction=nonstopmode", "-no-pdf", "made.tex"}));
    ASSERT_TRUE(run_in(dir, {"xdvipdfmx", "-q", "-o", "made.pdf", "made.xdv"}));
    // No box other than the page size is set here, so only the media sizes are known in advance.
    check_made_pdf(dir, false);
}

// The same pages after qpdf rewrites the file: classic table, object streams,
// linearized (a first-page section at the start chained to the main one), and QDF.
TEST(FigureReference, QpdfRewritesMeasureAlike) {
    QVTEST_REQUIRE_PROGRAM("pdflatex");
    QVTEST_REQUIRE_PROGRAM("qpdf");
    qvtest::TempDir dir("figref");
    // Made once; each rewrite below starts from this file and overwrites out.pdf.
    ASSERT_TRUE(pdflatex_pages(dir));
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    const std::vector<std::vector<std::string>> rewrites = {
        {"--object-streams=disable"},
        {"--object-streams=generate"},
        {"--linearize"},
        {"--linearize", "--object-streams=generate"},
        {"--qdf", "--object-streams=disable"},
    };
    for (const auto& flags : rewrites) {
        std::string label;
        for (const auto& f : flags) label += f + " ";
        SCOPED_TRACE(label);
        std::vector<std::string> argv = {"qpdf"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.push_back("made.pdf");
        argv.push_back("out.pdf");
        // Called directly and not through run_in(), because exit code 3 is accepted here.
        auto r = qvtest::run(argv, opt);
        ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 3) << r.err;  // 3: warnings only
        const std::string bytes = qvtest::read_file(dir / "out.pdf");
        EXPECT_EQ(figm_pdf_page_count(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 3);
        check_known_boxes(bytes, false);
        figm_bounds b;
        // Page -1 is the last of the three, so this also needs the right page count. Its /TrimBox
        // must survive each rewrite.
        ASSERT_EQ(measure(bytes, figm_trim, -1, &b), figm_ok);
        EXPECT_NEAR(b.width, 100 * 1.00375, 1e-3);
        EXPECT_NEAR(b.height, 200 * 1.00375, 1e-3);
    }
}

}  // namespace
