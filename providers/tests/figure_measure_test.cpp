// Figure measurement from bytes in memory: raster headers and PDF page boxes.
#include <gtest/gtest.h>

#include <string>

#include "figure_fixtures.h"
#include "figure_measure.h"

using namespace qv::providers;
using namespace figtest;

namespace {

// An inch is 72.27 points or 72 big points, hence 1.00375. Images without a usable density are
// expected to measure one big point per pixel, so 100 pixels give 100.375 points.
constexpr double kBp = 72.27 / 72;  // points per big point

// Points measured by `px` pixels at `ppm` pixels per metre.
double at_ppm(double px, double ppm) { return px * 2834.645669291339 / ppm / 72 * 72.27; }

// One image file and what measuring it must give. For a case expected to fail, width and height
// are not looked at and are written as 0.
struct SizeCase {
    const char* name;
    std::string bytes;
    int expect;     // result code
    double width;   // points, when measured
    double height;
};

// Runs each case under its name. A wrong result code ends the whole list, because the sizes mean
// nothing after it, while a wrong size is reported and the next case still runs.
void check_cases(const std::vector<SizeCase>& cases, int type = 0, int page = 0) {
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from -7 lets the failure branch tell an untouched output from one set to zero.
        figm_bounds b{-7, -7, -7, -7};
        ASSERT_EQ(measure(c.bytes, type, page, &b), c.expect);
        if (c.expect == figm_ok) {
            // The tolerance absorbs whole-number densities: 300 pixels at 11811 per metre come to
            // about 72.27014 points, not exactly 72.27.
            EXPECT_NEAR(b.width, c.width, 1e-3);
            EXPECT_NEAR(b.height, c.height, 1e-3);
            // Raster images have no offset, so their origin is zero.
            EXPECT_EQ(b.x, 0);
            EXPECT_EQ(b.y, 0);
        } else {
            EXPECT_EQ(b.width, -7) << "the output is left untouched on failure";
        }
    }
}

// The cases fix which damage matters. A pHYs chunk with a bad CRC is passed over and a later good
// one is used, but a bad CRC in IHDR or in a needed PLTE makes the file malformed. Among good pHYs
// chunks the first wins.
TEST(FigureMeasure, Png) {
    const std::string sig = png_signature();
    // A chunk is 4 bytes of length, 4 of type, the data and a CRC. The bad-CRC case therefore
    // takes substr(8, 13) to get the 13 data bytes of this header and wraps them again with a
    // wrong checksum.
    const std::string ihdr = png_ihdr(100, 50);
    // Used both before an IDAT and in place of one; either way the image ends without pixel data
    // and is malformed.
    const std::string iend = png_chunk("IEND", "");
    // Each direction falls back on its own: with 5669 across and 0 down, the width uses the
    // density and the height is 50 big points. Unknown chunks are skipped only when ancillary,
    // which PNG marks by a lowercase first letter, so "xyZz" passes and "ABCD" does not. A known
    // chunk such as gAMA before IHDR is refused even though it is ancillary.
    check_cases({
        {"300x150 at 11811 px/m", png_image(300, 150, {{11811, 11811}}), figm_ok, 72.27, 36.135},
        {"100x50 without pHYs", png_image(100, 50), figm_ok, 100.375, 50.1875},
        {"pHYs per direction", sig + ihdr + png_phys(5669, 0) + png_idat(), figm_ok, at_ppm(100, 5669), 50 * kBp},
        {"pHYs in unknown unit ignored", sig + ihdr + png_phys(11811, 11811, 0) + png_idat(), figm_ok, 100.375,
         50.1875},
        {"pHYs with bad CRC ignored, later one counts",
         sig + ihdr + png_phys(1, 1, 1, false) + png_phys(5669, 5669) + png_idat(), figm_ok, at_ppm(100, 5669),
         at_ppm(50, 5669)},
        {"first good pHYs wins", sig + ihdr + png_phys(5669, 5669) + png_phys(1, 1) + png_idat(), figm_ok,
         at_ppm(100, 5669), at_ppm(50, 5669)},
        {"ancillary chunk before IHDR skipped", sig + png_chunk("xyZz", "junk") + ihdr + png_idat(), figm_ok,
         100.375, 50.1875},
        {"palette image with PLTE", sig + png_ihdr(10, 10, 8, 3) + png_chunk("PLTE", "abc") + png_idat(), figm_ok,
         10 * kBp, 10 * kBp},
        {"palette image without PLTE", sig + png_ihdr(10, 10, 8, 3) + png_idat(), figm_malformed, 0, 0},
        {"PLTE with bad CRC", sig + png_ihdr(10, 10, 8, 3) + png_chunk("PLTE", "abc", false) + png_idat(),
         figm_malformed, 0, 0},
        {"IEND before IDAT", sig + ihdr + iend + png_idat(), figm_malformed, 0, 0},
        {"unknown critical chunk after IHDR", sig + ihdr + png_chunk("ABCD", "") + png_idat(), figm_malformed, 0,
         0},
        {"known chunk before IHDR", sig + png_chunk("gAMA", "abcd") + ihdr + png_idat(), figm_malformed, 0, 0},
        {"IDAT before IHDR", sig + png_idat() + ihdr, figm_malformed, 0, 0},
        {"two IHDR", sig + ihdr + ihdr + png_idat(), figm_malformed, 0, 0},
        {"IHDR with bad CRC", sig + png_chunk("IHDR", ihdr.substr(8, 13), false) + png_idat(), figm_malformed, 0,
         0},
        {"zero width", sig + png_ihdr(0, 5) + png_idat(), figm_malformed, 0, 0},
        {"too wide", sig + png_ihdr(1000001, 5) + png_idat(), figm_malformed, 0, 0},
        {"RGB at 4 bits", sig + png_ihdr(5, 5, 4, 2) + png_idat(), figm_malformed, 0, 0},
        {"grey at 2 bits", sig + png_ihdr(5, 5, 2, 0) + png_idat(), figm_ok, 5 * kBp, 5 * kBp},
        {"bad chunk type letters", sig + ihdr + png_chunk("a1cd", "") + png_idat(), figm_malformed, 0, 0},
        {"chunk past the end", sig + ihdr + be32(50) + "tEXt" + "short", figm_malformed, 0, 0},
        {"length with top bit", sig + ihdr + be32(0x80000001u) + "tEXtx", figm_malformed, 0, 0},
        {"no IDAT", sig + ihdr + iend, figm_malformed, 0, 0},
        {"too short", sig + "abcd", figm_malformed, 0, 0},
    });
}

// Density is taken from JFIF first, then from EXIF, and otherwise is 72 dpi. With JFIF at 150 dpi
// and EXIF at 300, 300 pixels are two inches, or 144.54 points. A JFIF density of zero in both
// directions counts as absent, but zero in one direction only gives that direction a size of 0
// with a successful result.
TEST(FigureMeasure, Jpeg) {
    // Shared by most cases, so that differences in the result come from the density segments and
    // not from the pixel size.
    const std::string frame = sof(300, 150);
    // For dots per centimetre, 300 pixels at 100 and 150 pixels at 50 are both 3 cm, about 85.36
    // points. A JFIF thumbnail needs three bytes per pixel: 2 by 1 fits in the six bytes "abcdef",
    // while 1 by 1 with no bytes after it overruns the segment. A segment length counts its own
    // two bytes, so 1 is impossible.
    check_cases({
        {"JFIF units 0: one big point per pixel", jpeg({jfif(0, 1, 1), frame}), figm_ok, 300 * kBp, 150 * kBp},
        {"JFIF 300 dpi", jpeg({jfif(1, 300, 300), frame}), figm_ok, 72.27, 36.135},
        {"JFIF dots per cm", jpeg({jfif(2, 100, 50), frame}), figm_ok, 300 / 2.54 * 0.7227,
         150 / 1.27 * 0.7227},
        {"JFIF says nothing, EXIF 300 dpi", jpeg({jfif(1, 0, 0), exif(300), frame}), figm_ok, 72.27, 36.135},
        {"EXIF little-endian, per cm", jpeg({exif(100, 3, true), frame}), figm_ok, 300 / 2.54 * 0.7227,
         150 / 2.54 * 0.7227},
        {"JFIF density wins over EXIF", jpeg({jfif(1, 150, 150), exif(300), frame}), figm_ok, 144.54, 72.27},
        {"EXIF without resolution: 72 dpi", jpeg({exif(std::nullopt), frame}), figm_ok, 300 * kBp, 150 * kBp},
        {"orientation is not applied", jpeg({jfif(1, 72, 72), exif(std::nullopt, 2, false, 6), frame}), figm_ok,
         300 * kBp, 150 * kBp},
        {"no density at all", jpeg({frame}), figm_ok, 300 * kBp, 150 * kBp},
        {"zero vertical density gives no height", jpeg({jfif(1, 300, 0), frame}), figm_ok, 72.27, 0},
        {"progressive frame", jpeg({jfif(1, 300, 300), sof(300, 150, 0xC2)}), figm_ok, 72.27, 36.135},
        {"fill bytes and other segments skipped",
         jpeg({std::string("\xFF\xFF", 2) + jpeg_segment(0xE2, "ICC_PROFILE"), jpeg_segment(0xFE, "comment"),
               jpeg_segment(0xE1, "http://ns.adobe.com/xap/1.0/"), frame}),
         figm_ok, 300 * kBp, 150 * kBp},
        {"DHT (C4) is not a frame", jpeg({jpeg_segment(0xC4, "x"), frame}), figm_ok, 300 * kBp, 150 * kBp},
        {"JFIF with thumbnail", jpeg({jfif(1, 300, 300, std::string("\2\1abcdef", 8)), frame}), figm_ok, 72.27,
         36.135},
        {"JFIF padded past its fields", jpeg({jfif(1, 300, 300, std::string(9, '\0')), frame}), figm_ok, 72.27,
         36.135},
        {"thumbnail running past its segment", jpeg({jfif(1, 300, 300, std::string("\1\1", 2)), frame}),
         figm_malformed, 0, 0},
        {"no frame before the end", jpeg({jfif(1, 300, 300)}), figm_malformed, 0, 0},
        {"garbage where a marker is due", std::string("\xFF\xD8xx", 4) + frame, figm_malformed, 0, 0},
        {"truncated frame", std::string("\xFF\xD8", 2) + frame.substr(0, 6), figm_malformed, 0, 0},
        {"segment length below 2", std::string("\xFF\xD8\xFF\xFE\0\1", 6) + frame, figm_malformed, 0, 0},
    });
}

// Both resolutions must be present to count. With 3780 across and 0 down, both directions fall
// back to one big point per pixel, unlike PNG, where each direction stands alone. A negative
// height only marks row order, so its magnitude is measured.
TEST(FigureMeasure, Bmp) {
    std::string reserved = bmp(40, 10, 10);
    // Bytes 6 to 9 of the BMP file header are reserved and have to be zero.
    reserved[7] = 1;
    // 3780 pixels per metre are 96.012 dpi, not 96, which is why the expected sizes carry the
    // factor 96 / 96.012.
    check_cases({
        {"core header", bmp(12, 30, 20), figm_ok, 30 * kBp, 20 * kBp},
        {"info header, 96 dpi", bmp(40, 96, 48, 3780, 3780), figm_ok, 72.27 * 96 / 96.012, 36.135 * 96 / 96.012},
        {"bottom-up and top-down alike", bmp(40, 96, -48, 3780, 3780), figm_ok, 72.27 * 96 / 96.012,
         36.135 * 96 / 96.012},
        {"one resolution missing: one big point", bmp(124, 10, 20, 3780, 0), figm_ok, 10 * kBp, 20 * kBp},
        {"v4 header", bmp(108, 10, 20), figm_ok, 10 * kBp, 20 * kBp},
        {"reserved bytes set", reserved, figm_malformed, 0, 0},
        {"unknown header size", bmp(52, 10, 20), figm_malformed, 0, 0},
        {"two planes", bmp(40, 10, 20, 0, 0, 2), figm_malformed, 0, 0},
        {"header past the end", bmp(124, 10, 20).substr(0, 60), figm_malformed, 0, 0},
        {"too short", std::string("BM", 2) + std::string(10, '\0'), figm_malformed, 0, 0},
    });
}

// Separates bytes that match no raster signature from input that cannot be read. A null pointer
// with length 0 is merely an unknown format, but a null pointer with a non-zero length is
// malformed, for raster and PDF types alike.
TEST(FigureMeasure, UnknownFormatsAndMissingBytes) {
    figm_bounds b{};
    EXPECT_EQ(measure("GIF89a....", 0, 0, &b), figm_unknown_format);
    EXPECT_EQ(measure("%PDF-1.4", 0, 0, &b), figm_unknown_format) << "a PDF is not a raster image";
    // One byte is too short to match the two-byte "BM" signature, and must not be taken for a BMP.
    EXPECT_EQ(measure("B", 0, 0, &b), figm_unknown_format);
    EXPECT_EQ(figm_measure(nullptr, 0, 0, 0, &b), figm_unknown_format);
    EXPECT_EQ(figm_measure(nullptr, 10, 0, 0, &b), figm_malformed);
    EXPECT_EQ(figm_measure(nullptr, 10, 1, 0, &b), figm_malformed);
    EXPECT_EQ(figm_pdf_page_count(nullptr, 10), 0);
    EXPECT_EQ(measure(png_image(4, 4), 1, 1, &b), figm_malformed) << "a PNG is not a PDF";
}

// PDF pages: the three-page fixture has 200×300, 612×792 rotated by 90, and 400×500.
TEST(FigureMeasure, PdfPageChoice) {
    struct Case {
        int page;
        double w, h;  // big points
    };
    // Page 0 means the first page, and numbers past the end give the last. Negative numbers count
    // from the end, so -1 is page 3 and -3 is page 1; anything lower stays at page 1. Page 2 has
    // its sides swapped by the rotation.
    const Case cases[] = {
        {1, 200, 300}, {0, 200, 300}, {2, 792, 612}, {3, 400, 500},  {7, 400, 500},
        {-1, 400, 500}, {-2, 792, 612}, {-3, 200, 300}, {-4, 200, 300}, {-100, 200, 300},
    };
    // The same choices must hold for both ways build() writes the file.
    for (bool compressed : {false, true}) {
        const std::string pdf = three_pages().build(compressed);
        EXPECT_EQ(figm_pdf_page_count(reinterpret_cast<const uint8_t*>(pdf.data()), pdf.size()), 3);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "page " << c.page << (compressed ? " compressed" : ""));
            figm_bounds b;
            ASSERT_EQ(measure(pdf, figm_crop, c.page, &b), figm_ok);
            // The bounds are floats, so the expected value is rounded to float as well before the
            // comparison.
            EXPECT_FLOAT_EQ(b.width, static_cast<float>(c.w * 1.00375));
            EXPECT_FLOAT_EQ(b.height, static_cast<float>(c.h * 1.00375));
        }
    }
    // Checks page 2 against literal points, without the factor used above: 792 big points are
    // 794.97 points and 612 are 614.295.
    figm_bounds b;
    ASSERT_EQ(measure(three_pages().build(), figm_crop, 2, &b), figm_ok);
    EXPECT_NEAR(b.width, 794.97, 1e-3);
    EXPECT_NEAR(b.height, 614.295, 1e-3);
}

TEST(FigureMeasure, PdfBoxes) {
    // The dictionary is left open so that each case can add entries before one_page() closes it.
    // It already holds a /MediaBox, so the two out-of-range cases add a second one; they expect a
    // failure that the first box alone would not cause.
    const std::string page_head = "<< /Type /Page /Parent 2 0 R /Resources << >> /MediaBox [0 0 612 792] ";
    auto one_page = [&](const std::string& page_extra) {
        return Pdf{{"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                    page_head + page_extra + " >>"}}
            .build();
    };
    // The five page boxes, counting /MediaBox, all differ in size, so picking the wrong one cannot
    // pass by chance.
    const std::string boxes =
        "/CropBox [10 20 300 400] /BleedBox [1 2 3 4] /TrimBox [5 6 105 206] /ArtBox [50 60 70 80]";
    struct Case {
        const char* name;
        std::string extra;
        int selector;
        int expect;
        double x, y, w, h;  // big points
    };
    // Sizes are differences of corners: crop is 300 - 10 by 400 - 20. A rotation of -90 counts as
    // 270 and swaps these to 380 by 290 while the origin stays at 10, 20; 540 counts as 180. A
    // malformed box fails the page even when another box is asked for. The oversized numbers are
    // 1e50, which fits a double but not a float, and 1e400, which fits neither.
    const Case cases[] = {
        {"crop", boxes, figm_crop, figm_ok, 10, 20, 290, 380},
        {"media", boxes, figm_media, figm_ok, 0, 0, 612, 792},
        {"bleed", boxes, figm_bleed, figm_ok, 1, 2, 2, 2},
        {"trim", boxes, figm_trim, figm_ok, 5, 6, 100, 200},
        {"art", boxes, figm_art, figm_ok, 50, 60, 20, 20},
        {"unknown selector means crop", boxes, 6, figm_ok, 10, 20, 290, 380},
        {"absent trim box falls back to crop", "/CropBox [10 20 300 400]", figm_trim, figm_ok, 10, 20, 290, 380},
        {"no crop box: media", "", figm_crop, figm_ok, 0, 0, 612, 792},
        {"crop box larger than media is cut", "/CropBox [-10 -20 700 800]", figm_crop, figm_ok, 0, 0, 612, 792},
        {"reversed box corners", "/CropBox [300 400 10 20]", figm_crop, figm_ok, 10, 20, 290, 380},
        {"rotate 270 about the lower-left corner", "/CropBox [10 20 300 400] /Rotate -90", figm_crop, figm_ok, 10,
         20, 380, 290},
        {"rotate 180", "/Rotate 540", figm_crop, figm_ok, 0, 0, 612, 792},
        {"rotate 45 ignored", "/Rotate 45", figm_crop, figm_ok, 0, 0, 612, 792},
        {"rotate not an integer", "/Rotate 90.5", figm_crop, figm_malformed, 0, 0, 0, 0},
        {"rotate not a number", "/Rotate /R", figm_crop, figm_malformed, 0, 0, 0, 0},
        {"box of three numbers", "/CropBox [1 2 3]", figm_crop, figm_malformed, 0, 0, 0, 0},
        {"unused box malformed", "/ArtBox (x)", figm_media, figm_malformed, 0, 0, 0, 0},
        {"box with a name", "/CropBox [0 0 /a 4]", figm_crop, figm_malformed, 0, 0, 0, 0},
        {"box beyond float range", "/MediaBox [0 0 1" + std::string(50, '0') + " 10]", figm_media,
         figm_malformed, 0, 0, 0, 0},
        {"box beyond double range", "/MediaBox [0 0 1" + std::string(400, '0') + " 10]", figm_media,
         figm_malformed, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        figm_bounds b{-7, -7, -7, -7};
        ASSERT_EQ(measure(one_page(c.extra), c.selector, 1, &b), c.expect);
        if (c.expect != figm_ok) {
            EXPECT_EQ(b.width, -7);
            // The expected box of a failing case is only filler, so the comparisons below are
            // skipped.
            continue;
        }
        EXPECT_FLOAT_EQ(b.x, static_cast<float>(c.x * 1.00375));
        EXPECT_FLOAT_EQ(b.y, static_cast<float>(c.y * 1.00375));
        EXPECT_FLOAT_EQ(b.width, static_cast<float>(c.w * 1.00375));
        EXPECT_FLOAT_EQ(b.height, static_cast<float>(c.h * 1.00375));
    }
}

// Each document is sound except for the fault in its name, which keeps the failure tied to that
// fault. For example, the one without /Resources still inherits a /MediaBox.
TEST(FigureMeasure, PdfPageTreeFaults) {
    struct Case {
        const char* name;
        std::vector<std::string> objects;
        int page;
    };
    // Becomes object 1 in each document, so the second string, object 2, is the root of the page
    // tree.
    const std::string cat = "<< /Type /Catalog /Pages 2 0 R >>";
    // Page 2 is asked for where /Count claims two pages but /Kids has one: the number passes as in
    // range and the search then finds nothing. In the looping tree, object 2 is its own kid, so
    // the walk has to give up instead of descending forever.
    const Case cases[] = {
        {"no /Resources in the ancestry",
         {cat, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 1 1] >>", "<< /Type /Page >>"}, 1},
        {"no /MediaBox", {cat, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << >> >>", "<< >>"}, 1},
        {"no pages", {cat, "<< /Type /Pages /Kids [] /Count 0 >>"}, 1},
        {"count larger than the kids", {cat, "<< /Kids [3 0 R] /Count 2 /Resources << >> /MediaBox [0 0 1 1] >>",
                                         "<< /Type /Page >>"}, 2},
        {"kid not a dictionary", {cat, "<< /Kids [5] /Count 1 /Resources << >> /MediaBox [0 0 1 1] >>"}, 1},
        {"kid count not a number",
         {cat, "<< /Kids [3 0 R] /Count 1 /Resources << >> /MediaBox [0 0 1 1] >>", "<< /Count /x >>"}, 1},
        {"kids not an array", {cat, "<< /Kids 3 /Count 1 /Resources << >> /MediaBox [0 0 1 1] >>"}, 1},
        {"page tree that loops",
         {cat, "<< /Kids [2 0 R] /Count 1 /Resources << >> /MediaBox [0 0 1 1] >>"}, 1},
        {"pages not a dictionary", {cat, "[1 2]"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        figm_bounds b{};
        EXPECT_EQ(measure(Pdf{c.objects}.build(), figm_crop, c.page, &b), figm_malformed);
    }
    // Inherited attributes: the nearest ancestor's value wins.
    figm_bounds b;
    // The page takes /MediaBox from its parent and /Resources from the root, and its own /Rotate 0
    // overrides the 90 above. Using the root's box would give 1 by 1, and using its rotation 20 by
    // 10. None of the three tree nodes has a /Type, and the page must still be found.
    ASSERT_EQ(measure(Pdf{{cat, "<< /Kids [3 0 R] /Count 1 /Resources << >> /MediaBox [0 0 1 1] /Rotate 90 >>",
                           "<< /Kids [4 0 R] /Count 1 /MediaBox [0 0 10 20] >>", "<< /Rotate 0 >>"}}
                          .build(),
                      figm_crop, 1, &b),
              figm_ok);
    EXPECT_FLOAT_EQ(b.width, static_cast<float>(10 * 1.00375));
    EXPECT_FLOAT_EQ(b.height, static_cast<float>(20 * 1.00375));
}

// The count has no separate error code: zero stands for a file that cannot be read as well as for
// a /Count that cannot be used.
TEST(FigureMeasure, PageCountOfUnreadablePdfsIsZero) {
    const std::string good = three_pages().build();
    auto count = [](const std::string& s) {
        return figm_pdf_page_count(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(count(good), 3);
    // Half the file lacks its end, where a PDF reader looks for the offset of the cross-reference
    // data.
    EXPECT_EQ(count(good.substr(0, good.size() / 2)), 0);
    EXPECT_EQ(count("not a pdf"), 0);
    EXPECT_EQ(count(""), 0);
    Pdf negative = three_pages();
    // Index 1 is object 2, the page tree root; only /Count is unusable here, as the kids still
    // exist.
    negative.objects[1] = "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count -3 >>";
    EXPECT_EQ(count(negative.build()), 0);
    Pdf huge = three_pages();
    huge.objects[1] = "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 1e99 >>";
    EXPECT_EQ(count(huge.build()), 0) << "a count out of the int range";
}

}  // namespace
