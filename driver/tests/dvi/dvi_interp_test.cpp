// The DVI interpreter on small hand-made streams: instruction sizes, rules and
// their thin-rule marks, virtual fonts, XDV glyph arrays, font numbers the table
// cannot hold, fonts used the wrong way, the page prescan and the default paper.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "dvi_context.h"
#include "dvi_hooks.h"
#include "dvi_interp.h"
#include "dvi_pk.h"
#include "dvi_recorder.h"
#include "incdvi.h"
#include "qvtest/dvibuild.h"
#include "qvtest/support.h"
#include "texfont_support.h"

namespace {

using dvibuild::Builder;
using texfont::be;

// A TeX point is 65536 sp, and 72.27 points make the inch that holds 72 bp, so 10pt, or 655360 sp,
// comes to about 9.963 bp.
constexpr float kUnit = float(72.0 / 72.27 / 65536.0);  // bp per sp

// Indexes the stream and draws one page into a recorder.
struct Drawn {
    texfont::Ctx ctx;
    dvitest::Recorder rec;
    incdvi* index = nullptr;
    qvl_buffer* buffer = nullptr;
    std::string err;
    // The page count is known only after the update, so the index is updated before the page is
    // drawn. A page number past the count draws nothing and leaves the recorder empty.
    Drawn(const std::vector<uint8_t>& bytes, dvi_hooks hooks, int page = 0) {
        buffer = qvl_buffer_new_from_copied_data(ctx, bytes.data(), bytes.size());
        index = incdvi_new(ctx, &hooks);
        testing::internal::CaptureStderr();
        incdvi_update(ctx, index, buffer);
        if (incdvi_page_count(index) > page) incdvi_render_page(ctx, index, buffer, page, rec.device(), 1.0f);
        err = testing::internal::GetCapturedStderr();
    }
    ~Drawn() {
        incdvi_free(ctx, index);
        qvl_buffer_drop(ctx, buffer);
    }
};

dvi_hooks no_hooks() { return dvi_hooks{nullptr, nullptr, nullptr}; }

// Writes the opcode, then height and width as four big-endian bytes each; the cast keeps the two's
// complement of a negative height. Opcode 132 moves right by the rule's width, 137 leaves the
// position alone.
Builder& rule(Builder& b, int op, int32_t a, int32_t w) { return b.op(uint8_t(op)).be(uint32_t(a), 4).be(uint32_t(w), 4); }

// A positive answer is the whole length of the instruction, a negative one the number of bytes to
// have before asking again, and 0 an instruction that is not valid. The fnt_def1 case has 16 fixed
// bytes, and 2 + 5 for area and name make 23. The native font has 12 fixed bytes, 10 of name, 4 of
// face index and 4 for each of its two flags: 34. The glyph array has 3 bytes, 6 of text, 4 of
// width, 2 of count and 10 for each of 2 glyphs: 35.
TEST(DviSizes, FromTheBytesPresent) {
    struct Case {
        std::vector<uint8_t> bytes;
        int64_t size;
    } cases[] = {
        {{239, 5}, 7},                    // xxx1 with its length: the caller waits for the text
        {{239}, -2},                      // only the opcode
        {{}, -1},                         // nothing
        {{243, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 5}, 23},  // fnt_def1, area 2, name 5
        {{252, 0, 0, 0, 1, 0, 0, 0, 0, 0x12, 0x00, 10}, 34},       // colour and extend, 10-byte name
        {{252, 0, 0, 0, 1, 0, 0, 0, 0, 0x08, 0x00, 10}, 0},        // flag 0x0800: invalid
        {{254, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 35},  // text 3, 2 glyphs
        {{254, 0, 3}, -4},
        {{254, 0, 3, 0}, -16},
        {{253, 0, 0, 0, 0, 0}, -7},
        {{255}, 0},
        {{247, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dvi_instr_size(c.bytes.data(), c.bytes.size(), DVI_KIND_PAGE), c.size) << int(c.bytes.empty() ? -1 : c.bytes[0]);
    // The 15 fixed bytes and a comment of 3 letters give 18. The second call starts one byte late,
    // at 2 in place of the opcode 247, and gets 0.
    const uint8_t pre[] = {247, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'};
    EXPECT_EQ(dvi_preamble_size(pre, sizeof pre), 18);
    EXPECT_EQ(dvi_preamble_size(pre + 1, sizeof pre - 1), 0);
    EXPECT_STREQ(dvi_opname(147), "(unknown bytecode)");
    EXPECT_STREQ(dvi_opname(252), "XDV_NATIVE_FONT_DEF");
    EXPECT_STREQ(dvi_opname(99), "SET_CHAR");
}

// The five rule instructions leave four rules: a height of -5 draws nothing but still moves right
// by 100 sp. Opcode 137 does not move, so all four start at the same x.
TEST(DviRules, PositionSizeAndThinMarks) {
    Builder b;
    b.bop();
    b.op(143 + 3).be(655360, 4);  // right4 10pt
    b.op(157 + 3).be(655360 * 2, 4);  // down4 20pt
    rule(b, 132, -5, 100);        // nothing drawn, h += 100
    rule(b, 137, 655360, 65536 * 100);  // 10pt tall, 100pt wide: not thin
    rule(b, 137, 65536, 65536 * 100);   // 1pt tall, 100pt wide: thin, wider than tall
    rule(b, 137, 65536 * 100, 65536);   // thin, taller
    rule(b, 137, 65536, 65536);         // a thin square
    b.eop();
    Drawn d(b.b, no_hooks());
    ASSERT_EQ(d.rec.rules.size(), 4u);
    // The page origin is 72 bp from the left and the top. A rule stands on its reference point and
    // y grows downwards, so y1 is the baseline and y0 lies 10pt, about 9.963 bp, above it.
    const float x0 = 72 + kUnit * (655360 + 100), base = 72 + kUnit * 655360 * 2;
    EXPECT_NEAR(d.rec.rules[0].x0, x0, 1e-3);
    EXPECT_NEAR(d.rec.rules[0].y1, base, 1e-3);
    EXPECT_NEAR(d.rec.rules[0].y0, base - 10 * 72 / 72.27, 1e-3);
    EXPECT_NEAR(d.rec.rules[0].x1 - d.rec.rules[0].x0, 100 * 72 / 72.27, 1e-3);
    // The square is not wider than tall, so it goes with the tall ones.
    const int marks[] = {QVL_RULE_NONE, QVL_RULE_WIDE, QVL_RULE_TALL, QVL_RULE_TALL};
    for (int i = 0; i < 4; i++) EXPECT_EQ(d.rec.rules[i].mark, marks[i]) << i;
}

TEST(DviFonts, NumbersTheTableCannotHoldAreIgnored) {
    // fnt4 10000 and fnt_def4 -1 change nothing: the rule after them is drawn and
    // the characters of the undefined font 0 draw nothing.
    Builder b;
    b.bop();
    // Font number -1, checksum 0, scaled and design size 10pt, an area of 0 letters and a name of
    // 4. The definition has to be complete, because the interpreter must step over all of it to
    // reach the next instruction.
    b.op(246).be(0xffffffff, 4).be(0, 4).be(655360, 4).be(655360, 4).op(0).op(4).text("cmr1");
    b.op(238).be(10000, 4);
    b.text("AB");
    rule(b, 132, 65536, 65536);
    b.eop();
    Drawn d(b.b, no_hooks());
    ASSERT_EQ(d.rec.rules.size(), 1u);
    EXPECT_TRUE(d.rec.glyphs.empty());
    EXPECT_NEAR(d.rec.rules[0].x0, 72, 1e-4);  // undefined characters do not advance
}

// A TFM with characters 65..66 of width 0.5 design size, and a VF whose 'A' is a
// rule and whose 'B' names the VF's own font again.
struct VfFonts {
    qvtest::TempDir dir{"dvivf"};
    texfont::FolderHooks* hooks = nullptr;
    // Both flags shape the VF only: without a font it defines none, and with one it names either
    // inner, which has metrics and nothing more, or itself. Character B then leads to B of that
    // font, while A needs no font at all.
    VfFonts(bool with_font, bool self_reference) {
        texfont::TfmSpec tfm;
        tfm.bc = 65;
        tfm.ec = 66;
        // TFM widths are fractions of the design size with 2^20 for 1, so 1 << 19 is one half, or
        // 5pt at 10pt. Entry 0 has to be 0, as a width index of 0 marks a character that does not
        // exist.
        tfm.widths = {0, 1 << 19};
        tfm.char_info = {texfont::char_info(1, 0, 0, 0), texfont::char_info(1, 0, 0, 0)};
        dir.write("vfont.tfm", texfont::tfm_bytes(tfm));
        dir.write("inner.tfm", texfont::tfm_bytes(tfm));
        std::string cmds;
        if (with_font) cmds += texfont::vf_fnt_def(0, self_reference ? "vfont" : "inner");
        // 'A': a rule 1/8 design size tall and 1/2 wide
        cmds += texfont::vf_short_char('A', 1 << 19, std::string("\x84") + be(1 << 17, 4) + be(1 << 19, 4));
        cmds += texfont::vf_short_char('B', 1 << 19, "B");
        dir.write("vfont.vf", texfont::vf_bytes(cmds));
        hooks = new texfont::FolderHooks({dir.path()});
    }
    ~VfFonts() { delete hooks; }
};

TEST(DviVirtualFonts, PacketRuleAtTheCharacterScaledAndAdvanced) {
    VfFonts fonts(true, false);
    Builder b;
    b.bop().fnt_def(0, "vfont").op(171);  // 10pt
    b.text("A");
    rule(b, 132, 65536, 65536);
    b.eop();
    Drawn d(b.b, fonts.hooks->hooks());
    ASSERT_EQ(d.rec.rules.size(), 2u) << d.err;
    // At 10pt the packet's rule is 10/8 = 1.25pt tall and 5pt wide. The page then goes on by 5pt,
    // half the design size, which is where the second rule starts.
    const float pt = 72 / 72.27f;
    EXPECT_NEAR(d.rec.rules[0].x0, 72, 1e-3);
    EXPECT_NEAR(d.rec.rules[0].x1, 72 + 5 * pt, 1e-3);
    EXPECT_NEAR(d.rec.rules[0].y0, 72 - 1.25f * pt, 1e-3);
    EXPECT_NEAR(d.rec.rules[1].x0, 72 + 5 * pt, 1e-3);  // advanced by the packet's width
}

// B leads to B of the same font again and again until the limit stops it. The text has A after B,
// and the one rule drawn shows that the page goes on once the nesting has been given up.
TEST(DviVirtualFonts, SelfReferenceStopsAtTheNestingLimit) {
    VfFonts fonts(true, true);
    Builder b;
    b.bop().fnt_def(0, "vfont").op(171).text("BA").eop();
    Drawn d(b.b, fonts.hooks->hooks());
    EXPECT_EQ(d.rec.rules.size(), 1u);
    EXPECT_NE(d.err.find("nested more than 32 deep"), std::string::npos) << d.err;
}

TEST(DviVirtualFonts, WithoutFontsItsCharactersDoNothing) {
    VfFonts fonts(false, false);
    Builder b;
    b.bop().fnt_def(0, "vfont").op(171).text("BA").eop();
    Drawn d(b.b, fonts.hooks->hooks());
    EXPECT_EQ(d.rec.rules.size(), 1u);  // 'A' is a rule of its own
    EXPECT_TRUE(d.rec.glyphs.empty());
}

const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

TEST(DviGlyphArrays, TextAndGlyphsPlaceLikeGlyphs) {
    if (!qvtest::fs::exists(kDejaVu)) QVTEST_SKIP_MISSING("fonts-dejavu-core is not installed");
    texfont::Ctx ctx;
    // Builds the same run as opcode 253 or, with three UTF-16 units of text in front, as 254: 30pt
    // wide, the first glyph at 0, 0 and the second 7pt right and 1pt up, as y grows downwards.
    auto glyphs = [](Builder& b, bool with_text) {
        if (with_text) b.op(254).be(3, 2).be('a', 2).be('b', 2).be('c', 2);
        else b.op(253);
        b.be(65536 * 30, 4).be(2, 2);
        b.be(0, 4).be(0, 4).be(65536 * 7, 4).be(uint32_t(-65536), 4);
        b.be(36, 2).be(37, 2);
    };
    std::vector<dvitest::Glyph> seen[2];
    for (int t = 0; t < 2; t++) {
        Builder b;
        b.bop().native_font_def(3, 0, kDejaVu).op(174);
        // Two arrays in a row show the advance: the second one's first glyph, index 2, must lie
        // 30pt to the right of index 0.
        glyphs(b, t == 1);
        glyphs(b, t == 1);
        b.eop();
        dvi_hooks hooks = dvi_texlive_hooks(ctx, "");
        Drawn d(b.b, hooks);
        dvi_free_hooks(ctx, &hooks);
        seen[t] = d.rec.glyphs;
    }
    ASSERT_EQ(seen[0].size(), 4u);
    ASSERT_EQ(seen[1].size(), 4u);
    for (int i = 0; i < 4; i++) {
        EXPECT_FLOAT_EQ(seen[0][i].x, seen[1][i].x);
        EXPECT_FLOAT_EQ(seen[0][i].y, seen[1][i].y);
        EXPECT_EQ(seen[0][i].gid, seen[1][i].gid);
    }
    EXPECT_NEAR(seen[0][1].x - seen[0][0].x, 7 * kUnit * 65536, 1e-3);
    EXPECT_NEAR(seen[0][1].y - seen[0][0].y, -kUnit * 65536, 1e-3);
    EXPECT_NEAR(seen[0][2].x - seen[0][0].x, 30 * kUnit * 65536, 1e-3);  // advanced by the width
    EXPECT_NEAR(seen[0][0].size, 10 * 72 / 72.27, 1e-3);
}

// A native font defined with a colour draws in it, alpha included, even inside a
// colour special, and a colour of all zeros draws nothing visible; glyphs of fonts
// without the coloured flag keep the current colour, next to either in the same run.
TEST(DviGlyphArrays, AColouredNativeFontDrawsInItsOwnColour) {
    if (!qvtest::fs::exists(kDejaVu)) QVTEST_SKIP_MISSING("fonts-dejavu-core is not installed");
    texfont::Ctx ctx;
    struct Seen {
        float r, g, b, alpha;
    };
    const Seen red{1, 0, 0, 128 / 255.0f}, green{0, 1, 0, 1}, blue{0, 0, 1, 1}, black{0, 0, 0, 1}, none{0, 0, 0, 0};
    enum : int { kRed = 3, kPlain = 4, kBlue = 5, kClear = 6 };
    struct Row {
        int font;
        Seen want;
    };
    // Drawn inside "color push rgb 0 1 0", then after its pop.
    const Row pushed[] = {{kRed, red},     {kPlain, green}, {kBlue, blue},   {kRed, red},
                          {kPlain, green}, {kClear, none},  {kPlain, green}, {kClear, none}};
    const Row popped[] = {{kRed, red}, {kPlain, black}, {kClear, none}, {kPlain, black}};
    Builder b;
    // The flag 0x0200 says that a colour follows, as RGBA bytes: 0xFF000080 is full red with alpha
    // 128/255, about 0.502.
    b.bop()
        .native_font_def(kRed, 0x0200, kDejaVu, 0xFF000080)  // half transparent
        .native_font_def(kPlain, 0, kDejaVu)
        .native_font_def(kBlue, 0x0200, kDejaVu, 0x0000FFFF)
        .native_font_def(kClear, 0x0200, kDejaVu, 0x00000000)
        .special("color push rgb 0 1 0");
    // One glyph for each row, so the recorder's glyph i belongs to row i, the 8 pushed ones first
    // and then the 4 popped. The clear font's glyphs count too: they reach the device with alpha 0
    // and are not left out.
    for (const Row& row : pushed) b.op(uint8_t(171 + row.font)).glyphs(1);
    b.special("color pop");
    for (const Row& row : popped) b.op(uint8_t(171 + row.font)).glyphs(1);
    b.eop();
    dvi_hooks hooks = dvi_texlive_hooks(ctx, "");
    Drawn d(b.b, hooks);
    dvi_free_hooks(ctx, &hooks);
    std::vector<Row> want(std::begin(pushed), std::end(pushed));
    want.insert(want.end(), std::begin(popped), std::end(popped));
    ASSERT_EQ(d.rec.glyphs.size(), want.size()) << d.err;
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE("glyph " + std::to_string(i) + " of font " + std::to_string(want[i].font));
        const dvitest::Glyph& g = d.rec.glyphs[i];
        EXPECT_FLOAT_EQ(g.colour[0], want[i].want.r);
        EXPECT_FLOAT_EQ(g.colour[1], want[i].want.g);
        EXPECT_FLOAT_EQ(g.colour[2], want[i].want.b);
        EXPECT_FLOAT_EQ(g.alpha, want[i].want.alpha);
    }
}

// Each wrong use happens twice on the same font, and one message for each font must be enough, or
// a long document would repeat it for every letter. Neither kind may draw a glyph.
TEST(DviFonts, WrongKindOfFontDropsWithOneLinePerFont) {
    if (!qvtest::fs::exists(kDejaVu)) QVTEST_SKIP_MISSING("fonts-dejavu-core is not installed");
    VfFonts fonts(true, false);
    Builder b;
    b.bop().native_font_def(3, 0, kDejaVu).op(174).text("AA");  // characters on a native font
    b.fnt_def(0, "vfont").op(171).glyphs(1).glyphs(1);          // glyphs on a TeX font
    b.eop();
    texfont::Ctx ctx;
    Drawn d(b.b, fonts.hooks->hooks());
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = d.err.find(what); at != std::string::npos; at = d.err.find(what, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count("used by a character instruction"), 1u) << d.err;
    EXPECT_EQ(count("glyph arrays on a TeX font"), 1u) << d.err;
    EXPECT_TRUE(d.rec.glyphs.empty());
}

// The scan gives the size and the landscape flag apart: landscape alone leaves 500 by 700 as it
// is. In the case with 20bp the height is not taken, so the special is ignored as a whole, width
// included, and the default stays. The factor 800/803 is 72/72.27, from pt to bp.
TEST(DviPrescan, PaperSizeLandscapeAndCutSpecials) {
    qvtest::ScopedEnv paper("QUARVELLE_PAPER", "500x700");
    // The default paper is remembered once worked out, so it must be forgotten after the variable
    // is set, and again at the end so that the next test reads its own environment.
    dvi_default_paper_forget();
    struct Case {
        std::vector<std::string> specials;
        float w, h;
        uint8_t landscape;
    } cases[] = {
        {{}, 500, 700, 0},
        {{"landscape"}, 500, 700, 1},
        {{"pdf:pagesize width 10pt height 20mm"}, 10 * 800 / 803.0f, 20 * 2276.2192f / 803, 0},
        {{"pdf:pagesize width 10pt height 20bp"}, 500, 700, 0},
        {{" pdf:pagesize default", " landscape"}, 500, 700, 0},
        {{"pdf: pagesize width 1in height 1in", "landscape"}, 72, 72, 1},
    };
    for (const Case& c : cases) {
        Builder b;
        b.bop();
        for (const std::string& s : c.specials) b.special(s);
        b.op(141).op(142).text("A");
        float w, h;
        uint8_t l;
        const std::vector<uint8_t> page(b.b.begin() + 15, b.b.end());
        // The page starts at bop, with the 15 bytes before it cut off. Push and pop are passed
        // over and the scan stops at the letter A, the last byte, hence the size less 1.
        int64_t stop = dvi_interp_bop(page.data(), page.size(), &w, &h, &l);
        EXPECT_EQ(stop, int64_t(page.size()) - 1);
        EXPECT_NEAR(w, c.w, 1e-3);
        EXPECT_NEAR(h, c.h, 1e-3);
        EXPECT_EQ(l, c.landscape);
        // Cut inside the last special's text, and inside its length.
        if (!c.specials.empty()) {
            // The text ends before push, pop and A. With its last byte held back the answer is the
            // complement of the length needed, so a text ending at 56 gives -57. Being negative,
            // it cannot be taken for a stop position, and ~ gives the length back.
            const int64_t text_end = int64_t(page.size()) - 3;
            float w2, h2;
            EXPECT_EQ(dvi_interp_bop(page.data(), size_t(text_end - 1), &w2, &h2, &l), ~text_end);
        }
    }
    dvi_default_paper_forget();
}

// Sizes are in bp. The expected values show how loosely names are taken: a4r gets the size of a4
// unturned and legalese that of legal, while b5 or a zero side falls back to letter, 612 by 792.
TEST(DviPrescan, DefaultPaperFromTheEnvironment) {
    struct Case {
        const char* value;
        float w, h;
    } cases[] = {{"500x700", 500, 700}, {"a4r", 595.276f, 841.89f}, {"500x0", 612, 792},
                 {"legalese", 612, 1008}, {"b5", 612, 792}, {"tabloid", 792, 1224}};
    for (const Case& c : cases) {
        qvtest::ScopedEnv paper("QUARVELLE_PAPER", std::string(c.value));
        dvi_default_paper_forget();
        float w, h;
        dvi_default_paper(&w, &h);
        EXPECT_FLOAT_EQ(w, c.w) << c.value;
        EXPECT_FLOAT_EQ(h, c.h) << c.value;
    }
    dvi_default_paper_forget();
}

// dvipdfmx.cfg as Debian ships it has no "p" line: the paper is then the system's,
// as Debian's dvipdfmx takes it.
TEST(DviPrescan, DefaultPaperFallsBackToTheSystemsPaper) {
    qvtest::TempDir dir("paper");
    qvtest::write_file(dir / "papersize", "# the paper\n\na5\n");
    struct Case {
        const char* papersize;
        const char* conf;
        float w, h;
    } cases[] = {{"", "papersize", 419.528f, 595.276f}, {"legal", "papersize", 612, 1008}, {"", "missing", 612, 792}};
    // The first row has an empty PAPERSIZE, so the file named by PAPERCONF decides, its comment
    // and blank line skipped: a5. In the second PAPERSIZE wins over the same file, and in the
    // third neither gives a size, which leaves letter.
    for (const Case& c : cases) {
        qvtest::ScopedEnv quarvelle("QUARVELLE_PAPER", "");
        qvtest::ScopedEnv size("PAPERSIZE", c.papersize);
        qvtest::ScopedEnv conf("PAPERCONF", (dir / c.conf).string());
        dvi_default_paper_forget();
        float w, h;
        dvi_default_paper(&w, &h);
        EXPECT_FLOAT_EQ(w, c.w) << c.papersize << " " << c.conf;
        EXPECT_FLOAT_EQ(h, c.h) << c.papersize << " " << c.conf;
    }
    dvi_default_paper_forget();
}

}  // namespace

namespace {

// Landscape swaps the sides here, in the display list, where the prescan only reports a flag. The
// last page sets its own size, and 100pt by 200pt staying upright shows that the flag of the page
// before is not carried over.
TEST(DviPages, LandscapeExchangesTheDisplayListsSides) {
    qvtest::ScopedEnv paper("QUARVELLE_PAPER", "a4");
    dvi_default_paper_forget();
    Builder b;
    b.bop().eop();
    b.bop().special("landscape").eop();
    b.bop().special("pdf:pagesize width 100pt height 200pt").eop();
    texfont::Ctx ctx;
    dvi_hooks none{nullptr, nullptr, nullptr};
    incdvi* d = incdvi_new(ctx, &none);
    qvl_buffer* buf = qvl_buffer_new_from_copied_data(ctx, b.b.data(), b.b.size());
    testing::internal::CaptureStderr();
    incdvi_update(ctx, d, buf);
    const float want[3][2] = {{595.276f, 841.89f}, {841.89f, 595.276f}, {100 * 800 / 803.0f, 200 * 800 / 803.0f}};
    for (int p = 0; p < 3; p++) {
        qvl_display_list* list = incdvi_render_display_list(ctx, d, buf, p, 1.0f);
        EXPECT_FLOAT_EQ(list->page.x1, want[p][0]) << p;
        EXPECT_FLOAT_EQ(list->page.y1, want[p][1]) << p;
        qvl_drop_display_list(ctx, list);
    }
    testing::internal::GetCapturedStderr();
    incdvi_free(ctx, d);
    qvl_buffer_drop(ctx, buf);
    dvi_default_paper_forget();
}

}  // namespace

namespace {

// The hook is a plain function with no argument for the caller's data, so what it hears goes into
// this list; the test empties it before drawing.
std::vector<std::string> drops;
void record_drop(const char* font, const char* reason) { drops.push_back(std::string(font) + ":" + reason); }

TEST(DviFonts, MetricsOnlyFontsAreDroppedAndStillAdvance) {
    VfFonts fonts(true, false);  // inner.tfm has metrics and nothing to draw with
    Builder b;
    b.bop().fnt_def(0, "inner").op(171).text("AB");
    rule(b, 132, 65536, 65536);
    b.eop();
    drops.clear();
    // A bitmap is asked for in the background; here the lookup cannot even start.
    dvi_pk_set_program("/nonexistent/kpsewhich");
    dvi_set_font_drop_hook(record_drop);
    Drawn d(b.b, fonts.hooks->hooks());
    dvi_set_font_drop_hook(nullptr);
    dvi_pk_set_program(nullptr);
    EXPECT_TRUE(d.rec.glyphs.empty());
    // Both letters are reported to the hook, one entry each, whereas the line on stderr must
    // appear once for the font.
    EXPECT_EQ(drops, (std::vector<std::string>{"inner.600pk:pk_pending", "inner.600pk:pk_pending"}));
    const std::string line =
        "[pk] inner.600pk: not had (kpsewhich cannot run: No such file or directory); trying again in 5 s\n";
    // Equal first and last positions rule out a second copy but also hold when the line is absent,
    // which the next check excludes.
    EXPECT_EQ(d.err.find(line), d.err.rfind(line)) << "reported once";
    EXPECT_NE(d.err.find(line), std::string::npos) << d.err;
    EXPECT_EQ(d.err.find("no font program, VF or bitmap"), std::string::npos) << "a bitmap is on its way";
    ASSERT_EQ(d.rec.rules.size(), 1u);
    EXPECT_NEAR(d.rec.rules[0].x0, 72 + 10 * 72 / 72.27, 1e-3) << "two characters of half the design size";
}

}  // namespace
