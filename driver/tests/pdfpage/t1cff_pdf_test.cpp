// A converted font inside a PDF, as the one-page writer will embed it (a
// FontFile3 of subtype Type1C): qpdf finds the file sound, and pdftoppm draws
// the same page as with the original Type 1 program embedded as FontFile.
#include <gtest/gtest.h>

#include <cstdio>

#include "graphics_test_util.h"
#include "pdfpage/t1cff_support.h"
#include "qvtest/support.h"
#include "texfont_support.h"

namespace {

// A one-page PDF showing `text` in a simple font whose program is `program`,
// embedded under `file_key` with the given extra stream entries. The encoding
// names every glyph shown: cmr10's own encoding and the standard one differ.
std::string pdf_with_font(const std::string& program, const std::string& file_key, const std::string& stream_entries,
                          const std::string& text) {
    std::vector<std::string> objects = {
        "<</Type/Catalog/Pages 2 0 R>>",
        "<</Type/Pages/Kids[3 0 R]/Count 1>>",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 160 40]/Resources<</Font<</F1 5 0 R>>>>/Contents 4 0 R>>",
    };
    const std::string content = "BT /F1 24 Tf 8 12 Td (" + text + ") Tj ET";
    objects.push_back("<</Length " + std::to_string(content.size()) + ">>stream\n" + content + "\nendstream");
    std::string widths;
    for (int c = 32; c <= 126; c++) widths += " 520";
    objects.push_back("<</Type/Font/Subtype/Type1/BaseFont/CMR10/FirstChar 32/LastChar 126/Widths[" + widths +
                      "]/Encoding<</Differences[32/space 81/Q 97/a 102/f/g 105/i 114/r 116/t/u 122/z]>>/FontDescriptor 6 0 R>>");
    objects.push_back(
        "<</Type/FontDescriptor/FontName/CMR10/Flags 34/FontBBox[-40 -250 1009 750]/ItalicAngle 0/Ascent 750"
        "/Descent -250/CapHeight 683/StemV 69/" +
        file_key + " 7 0 R>>");
    objects.push_back("<<" + stream_entries + "/Length " + std::to_string(program.size()) + ">>stream\n" + program +
                      "\nendstream");
    return gfx_test::pdf_file(objects);
}

// The page as an 8-bit grey image: pdftoppm's PGM without its header.
std::string render(const qvtest::TempDir& dir, const std::string& name, const std::string& pdf) {
    const auto path = dir.write(name + ".pdf", pdf);
    const auto r = qvtest::run({"pdftoppm", "-gray", "-r", "300", "-singlefile", path.string(), (dir / name).string()});
    EXPECT_TRUE(r.ok()) << r.err;
    const std::string pgm = qvtest::read_file(dir / (name + ".pgm"));
    // "P5\n<w> <h>\n255\n" then the samples.
    size_t at = 0;
    for (int lines = 0; lines < 3 && at != std::string::npos; lines++) at = pgm.find('\n', at) + 1;
    return at == std::string::npos ? std::string() : pgm.substr(at);
}

TEST(T1cffPdf, EmbeddedAsType1CTheFontDrawsLikeTheOriginal) {
    QVTEST_REQUIRE_PROGRAM("pdftoppm");
    QVTEST_REQUIRE_PROGRAM("qpdf");
    const auto path = texfont::kpsewhich("cmr10.pfb");
    if (!path) QVTEST_SKIP_MISSING("needs kpsewhich and cmr10.pfb");
    const std::string pfb = qvtest::read_file(*path);
    const auto parts = t1test::split_pfb(pfb);
    const auto font = t1test::open_parts(parts);
    ASSERT_TRUE(font);
    const std::string text = "Quartz fig";
    const auto cff = t1test::subset(font.get(), {"Q", "u", "a", "r", "t", "z", "space", "f", "i", "g"}, "CMR10");
    ASSERT_TRUE(cff);

    const std::string with_cff = pdf_with_font(*cff, "FontFile3", "/Subtype/Type1C", text);
    const std::string with_type1 =
        pdf_with_font(parts.clear + parts.binary, "FontFile",
                      "/Length1 " + std::to_string(parts.clear.size()) + "/Length2 " +
                          std::to_string(parts.binary.size()) + "/Length3 0",
                      text);
    qvtest::TempDir dir("t1cffpdf");
    const auto check = qvtest::run({"qpdf", "--check", dir.write("cff.pdf", with_cff).string()});
    EXPECT_TRUE(check.ok()) << check.out << check.err;

    const std::string a = render(dir, "type1", with_type1), b = render(dir, "cff", with_cff);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    int worst = 0;
    size_t inked = 0;
    for (size_t k = 0; k < a.size(); k++) {
        worst = std::max(worst, std::abs(int(static_cast<unsigned char>(a[k])) - int(static_cast<unsigned char>(b[k]))));
        inked += static_cast<unsigned char>(b[k]) < 128;
    }
    EXPECT_LE(worst, 2);
    EXPECT_GT(inked, 1000u);  // the text was drawn at all
}

}  // namespace
