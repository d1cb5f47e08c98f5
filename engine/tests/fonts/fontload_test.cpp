// TFM fonts loaded by \font: the arrays and font memory a load fills, the fonts
// the format allows at its edges, the stop when the font tables are full, and the
// host warnings about characters a font lacks.
#include <gtest/gtest.h>

#include <string>

#include "qvtest/support.h"
#include "scan_driver.h"

namespace {

using namespace qx;
using qxtest::ScanTest;

class FontLoadTest : public ScanTest {
protected:
    // A TFM file of 4-byte words: the twelve sizes, then the rest as given.
    static std::string tfm(std::initializer_list<int> sizes, std::initializer_list<uint32_t> words) {
        std::string t;
        for (int v : sizes) {
            t += static_cast<char>(v >> 8);
            t += static_cast<char>(v & 0xFF);
        }
        for (uint32_t w : words)
            for (int shift = 24; shift >= 0; shift -= 8) t += static_cast<char>((w >> shift) & 0xFF);
        return t;
    }
};

TEST_F(FontLoadTest, Cmr10FillsTheFontArrays) {
    const int32_t fonts_before = font_ptr;
    const int32_t fmem_before = fmem_ptr;
    assign(U"\\defaulthyphenchar=`- \\defaultskewchar=-1 \\font\\x=cmr10 scaled 2000");
    ASSERT_EQ(font_ptr, fonts_before + 1) << terminal();
    const int32_t f = font_ptr;
    EXPECT_EQ(font_bc[f], 0);
    EXPECT_EQ(font_ec[f], 127);
    EXPECT_EQ(font_params[f], 7);
    EXPECT_EQ(font_dsize[f], pt(10));
    EXPECT_EQ(font_size[f], pt(20));
    EXPECT_EQ(hyphen_char[f], '-');
    EXPECT_EQ(skew_char[f], -1);
    EXPECT_EQ(font_bchar[f], too_big_char) << "cmr10 has no right boundary character";
    EXPECT_EQ(bchar_label[f], 0);
    // The parameters are the last words the font took, so the newest font can grow.
    EXPECT_EQ(param_base[f] + font_params[f], fmem_ptr - 1);
    EXPECT_GT(fmem_ptr, fmem_before);
    EXPECT_EQ(param(quad_code, f), 1310723);  // cmr10's quad (10.00002pt) at twice its size
    assign(U"\\fontdimen12\\x=1pt");
    EXPECT_EQ(font_params[f], 12);
    EXPECT_EQ(param(12, f), pt(1));
    EXPECT_EQ(occurrences("! "), 0) << terminal();
}

// bc = 256 with ec = 255 is a font without characters; ec = 256 is a bad file.
TEST_F(FontLoadTest, FontsAtTheEdgesOfTheCharacterRange) {
    qvtest::TempDir dir("qx-tfm");
    const uint32_t design_size_10pt = 10u << 20;
    // lf lh bc ec nw nh nd ni nl nk ne np; header: checksum, design size; one zero
    // each for width, height, depth and italic correction.
    dir.write("empty.tfm", tfm({12, 2, 256, 255, 1, 1, 1, 1, 0, 0, 0, 0}, {0, design_size_10pt, 0, 0, 0, 0}));
    dir.write("toobig.tfm", tfm({13, 2, 256, 256, 1, 1, 1, 1, 0, 0, 0, 0}, {0, design_size_10pt, 0, 0, 0, 0, 0}));
    const std::string dir_name = dir.path().string();
    const std::u32string area(dir_name.begin(), dir_name.end());

    assign(U"\\font\\e=" + area + U"/empty ");
    const int32_t f = font_ptr;
    EXPECT_EQ(font_bc[f], 1);
    EXPECT_EQ(font_ec[f], 0);
    EXPECT_EQ(font_params[f], 7);
    EXPECT_EQ(font_size[f], pt(10));
    EXPECT_EQ(occurrences("! "), 0) << terminal();

    assign(U"\\font\\t=" + area + U"/toobig ");
    EXPECT_EQ(font_ptr, f) << "nothing was loaded";
    // The message names the folder, so where the engine breaks its line depends on how long
    // the temporary folder's path is.
    std::string unbroken = terminal();
    std::erase(unbroken, '\n');
    const std::string said = "not loadable: Bad metric (TFM) file.";
    const auto at = unbroken.find(said);
    EXPECT_NE(at, std::string::npos) << terminal();
    EXPECT_EQ(unbroken.find(said, at + 1), std::string::npos) << "said once: " << terminal();
}

// With the font table full, loading one more TFM font stops the run.
TEST_F(FontLoadTest, FullFontTableStopsTheRun) {
    EXPECT_EXIT(
        {
            font_max = font_ptr;
            assign(U"\\font\\x=cmr10 ");
        },
        ::testing::ExitedWithCode(1), "not enough memory to load another font");
}

// A character that a font lacks reaches the host as a warning even when
// \tracinglostchars is 0 (printed into a string, so raw, not in ^^ form); the two
// hint lines come once per process.
TEST_F(FontLoadTest, LostCharactersAreHostWarnings) {
    assign(U"\\font\\x=cmr10 \\tracinglostchars=0 ");
    ::testing::internal::CaptureStderr();
    char_warning(font_ptr, 0x1234);
    char_warning(font_ptr, 0x80);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: could not represent character \"\xE1\x88\xB4\" (0x1234) in font \"cmr10\"\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Warning: could not represent character \"\xC2\x80\" (0x80) in font \"cmr10\"\n"), std::string::npos)
        << err;
    size_t hints = 0;
    for (size_t at = err.find("you may need to load the `fontspec` package"); at != std::string::npos;
         at = err.find("you may need to load the `fontspec` package", at + 1))
        ++hints;
    EXPECT_LE(hints, 1u) << err;
    EXPECT_TRUE(gave_char_warning_help);
    EXPECT_EQ(log().find("Missing character"), std::string::npos) << log();
}

}  // namespace
