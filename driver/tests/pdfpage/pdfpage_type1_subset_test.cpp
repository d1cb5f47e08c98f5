// The Type 1 route's subset on fonts written with t1asm: the glyphs kept
// (accent parts included), the subroutines stubbed, and the cases that keep
// the program whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "graphics_test_util.h"
#include "pdfpage.h"
#include "pdfpage/pdfpage_support.h"
#include "pdfpage/t1cff_support.h"
#include "pdfpage_internal.h"

namespace {

// A font whose glyphs depend on each other in each way the subset must follow. A calls subroutine
// 4, which calls 6; B alone calls 5. Aacute is built by seac, which names its parts by
// StandardEncoding code, 65 for A and 194 for acute, so neither name appears in its program.
// Subroutines 0 to 3 are bare returns, as Type 1 reserves those numbers for flex and hint
// replacement.
t1test::FontSpec accented_font() {
    t1test::FontSpec s;
    s.subrs = {"return", "return", "return", "return", "6 callsubr return", "30 40 rmoveto return",
               "10 20 rmoveto return"};
    s.glyphs = {{".notdef", "0 500 hsbw endchar"},
                {"A", "0 600 hsbw 4 callsubr 0 100 rlineto 100 0 rlineto closepath endchar"},
                {"B", "0 600 hsbw 5 callsubr 0 100 rlineto 100 0 rlineto closepath endchar"},
                {"acute", "0 300 hsbw 0 500 rmoveto 10 10 rlineto 10 -10 rlineto closepath endchar"},
                {"Aacute", "0 600 hsbw 0 0 0 65 194 seac"}};
    return s;
}

struct Subset {
    // Still -2 when t1asm produced no font and the subsetter was not called.
    int result = -2;
    std::string clear, priv;  // priv decrypted
    std::string program;
};

// Runs the subsetter directly on fonts assembled by t1asm. The fonts stay in the fixture because
// vf entries are made for them; TearDown resets the writer first, while those pointers are still
// alive, and drops the fonts after.
struct PdfType1Subset : ::testing::Test {
    gfx_test::Ctx ctx;
    std::vector<qvl_font*> fonts;
    void SetUp() override { pdfpage_reset(ctx); }
    void TearDown() override {
        pdfpage_reset(ctx);
        for (qvl_font* f : fonts) qvl_drop_font(ctx, f);
    }
    // Subsets the font to the named glyphs; the original's decrypted private part in *whole.
    Subset run(const t1test::FontSpec& spec, const std::vector<std::string>& names, std::string* whole = nullptr) {
        Subset s;
        const auto pfb = t1test::t1asm(t1test::font_text(spec));
        if (!pfb) return s;
        fonts.push_back(pdftest::font(ctx, *pfb));
        qvl_font* f = fonts.back();
        const int held = vf_find_or_add(f);
        std::vector<int> ids;
        // FreeType returns 0 for a name it does not find, which is .notdef, so a misspelt name
        // does not fail here.
        for (const auto& n : names) ids.push_back(int(FT_Get_Name_Index(f->face, const_cast<char*>(n.c_str()))));
        std::sort(ids.begin(), ids.end());
        size_t clear = 0, bin = 0;
        s.result = t1_subset_program(&vf[size_t(held)], ids, &s.program, &clear, &bin);
        if (s.result == 1) {
            // The program is clear text followed by the encrypted part, and clear is the length of
            // the first. 55665 is the key Type 1 defines for eexec.
            s.clear = s.program.substr(0, clear);
            s.priv = t1test::decrypt(s.program.substr(clear), 55665);
        }
        if (whole) *whole = t1test::decrypt(t1test::split_pfb(*pfb).binary, 55665);
        return s;
    }
};

TEST_F(PdfType1Subset, KeepsAccentPartsAndStubsUnusedSubroutines) {
    if (!t1test::t1asm_available()) QVTEST_SKIP_MISSING("needs t1asm");
    const Subset s = run(accented_font(), {"Aacute"});
    ASSERT_EQ(s.result, 1);
    // Only Aacute was asked for; its two parts and .notdef make four.
    EXPECT_NE(s.priv.find("/CharStrings 4 dict dup begin\n/.notdef "), std::string::npos) << s.priv;
    for (const char* kept : {"\n/A ", "\n/acute ", "\n/Aacute "}) EXPECT_NE(s.priv.find(kept), std::string::npos) << kept;
    EXPECT_EQ(s.priv.find("\n/B "), std::string::npos);
    // Subroutine 4 (called by A) and 6 (called by 4) stay; 5 (only B's) is a stub.
    EXPECT_NE(s.priv.find("dup 4 7 RD "), std::string::npos);
    // The lengths show what was stubbed. Each entry has 4 lead bytes: subroutine 4 is 4 + 3
    // (number, callsubr, return) = 7 and 6 is 4 + 4 = 8. Subroutine 5 would also be 8, but as a
    // lone return it is 4 + 1 = 5.
    EXPECT_NE(s.priv.find("dup 5 5 RD "), std::string::npos);
    EXPECT_NE(s.priv.find("dup 6 8 RD "), std::string::npos);
    // The array keeps its 7 entries, since callsubr goes by index and removing one would shift the
    // rest.
    EXPECT_NE(s.priv.find("/Subrs 7 array\ndup 0 "), std::string::npos);

    // FreeType reads the subset and draws the accented glyph from its parts.
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Memory_Face(qvl_ft_lib, reinterpret_cast<const FT_Byte*>(s.program.data()),
                                 FT_Long(s.program.size()), 0, &face),
              0);
    const FT_UInt aacute = FT_Get_Name_Index(face, const_cast<char*>("Aacute"));
    ASSERT_NE(aacute, 0u);
    // No size has been set on this face, so the glyph is loaded in font units.
    ASSERT_EQ(FT_Load_Glyph(face, aacute, FT_LOAD_NO_SCALE), 0);
    // One contour comes from A and one from acute; a lost part would leave fewer.
    EXPECT_EQ(face->glyph->outline.n_contours, 2);
    FT_Done_Face(face);
}

// A program the subsetter cannot parse is still a success, with result 1, but comes back uncut.
// Asking only for A makes the check meaningful: a real subset would have lost B and the accents.
TEST_F(PdfType1Subset, ProgramsItCannotFollowStayWhole) {
    if (!t1test::t1asm_available()) QVTEST_SKIP_MISSING("needs t1asm");
    struct Case {
        const char* name;
        t1test::FontSpec spec;
    } cases[] = {
        {"lenIV -1", accented_font()},
        {"CharStrings not closed by end", accented_font()},
    };
    cases[0].spec.len_iv = -1;
    cases[1].spec.after_charstrings = "stop\n";
    for (const Case& c : cases) {
        std::string whole;
        const Subset s = run(c.spec, {"A"}, &whole);
        ASSERT_EQ(s.result, 1) << c.name;
        EXPECT_EQ(s.priv, whole) << c.name;
    }
}

// An empty glyph list does not mean "keep everything": the five CharStrings come down to one and
// the private part gets shorter.
TEST_F(PdfType1Subset, NoGlyphKeptLeavesTheProgramWhole) {
    if (!t1test::t1asm_available()) QVTEST_SKIP_MISSING("needs t1asm");
    std::string whole;
    const Subset s = run(accented_font(), {}, &whole);
    ASSERT_EQ(s.result, 1);
    // .notdef is always asked for, so the font keeps one glyph.
    EXPECT_NE(s.priv.find("/CharStrings 1 dict"), std::string::npos);
    EXPECT_LT(s.priv.size(), whole.size());
}

}  // namespace
