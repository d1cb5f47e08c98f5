// The charstring interpreter: path items, stems and hint sets, flex, seac,
// othersubrs, and the limits that end hostile programs.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "pdfpage/t1cff_support.h"
#include "t1cff_glyph.h"

namespace {

using t1test::FontSpec;

// The items of a description as text: "M x y", "L x y", "C ...", "F ... depth", "H set".
std::string items_text(const t1cff::glyph& g) {
    std::string out;
    for (const auto& it : g.items) {
        static const char kinds[] = "MLCFH";
        static const int counts[] = {2, 2, 6, 13, 1};
        out += out.empty() ? "" : ", ";
        out += kinds[it.kind];
        for (int k = 0; k < counts[it.kind]; k++) {
            char b[32];
            std::snprintf(b, sizeof b, " %g", it.v[k]);
            out += b;
        }
    }
    return out;
}

std::string stems_text(const std::vector<t1cff::stem>& stems) {
    std::string out;
    for (const auto& s : stems) {
        char b[64];
        std::snprintf(b, sizeof b, "%s%s %g %g", out.empty() ? "" : ", ", s.horizontal ? "h" : "v", s.position, s.width);
        out += b;
    }
    return out;
}

std::unique_ptr<t1cff::glyph> interpret(const t1cff_font* font, const std::string& name) {
    auto g = std::make_unique<t1cff::glyph>();
    g->font = font;
    g->generation = 1;
    for (const auto& entry : font->glyphs)
        if (entry.name == name) {
            t1cff::run(g.get(), entry.program.bytes.data(), entry.program.bytes.size());
            return g;
        }
    ADD_FAILURE() << "no glyph " << name;
    return g;
}

// A font of one glyph "X" (and .notdef) with the given program and subroutines.
t1test::FontPtr font_of(const std::string& program, const std::vector<std::string>& subrs = {}) {
    FontSpec spec;
    spec.subrs = subrs;
    spec.glyphs = {{".notdef", "0 500 hsbw endchar"}, {"X", program}};
    return t1test::open_spec(spec);
}

TEST(T1cffCharstring, PathItems) {
    T1TEST_NEED_T1ASM();
    struct Case {
        const char* program;
        const char* items;
    };
    const Case cases[] = {
        {"20 600 hsbw 0 0 rmoveto 100 vlineto 100 hlineto -100 vlineto closepath endchar",
         "M 20 0, L 20 100, L 120 100, L 120 0"},
        {"20 600 hsbw 5 hmoveto 7 vmoveto 1 2 rlineto endchar", "M 25 0, M 25 7, L 26 9"},
        {"0 600 hsbw 0 0 rmoveto 1 2 3 4 5 6 rrcurveto 10 20 30 40 vhcurveto 1 2 3 4 hvcurveto endchar",
         "M 0 0, C 1 2 4 6 9 12, C 9 22 29 52 69 52, C 70 52 72 55 72 59"},
        {"10 20 300 0 sbw 0 0 rmoveto 10 hlineto endchar", "M 10 20, L 20 20"},
        {"0 600 hsbw 0 0 rmoveto 500 500 setcurrentpoint 10 hlineto endchar", "M 0 0, L 510 500"},
        {"0 600 hsbw 10 4 div 0 rmoveto endchar", "M 2.5 0"},
        // Operators that draw nothing clear the stack: closepath, dotsection, unknown ones.
        {"0 600 hsbw 1 2 closepath 3 hmoveto endchar", "M 3 0"},
        {"0 600 hsbw 0 0 rmoveto dotsection 7 hlineto endchar", "M 0 0, L 7 0"},
        // Nothing is interpreted after endchar.
        {"0 600 hsbw endchar 0 0 rmoveto", ""},
        // An othersubr without a special meaning hands its arguments back in order.
        {"0 600 hsbw 5 7 2 15 callothersubr pop pop rmoveto endchar", "M 5 7"},
        // pop with no result left pushes 0.
        {"0 600 hsbw 9 pop rmoveto endchar", "M 9 0"},
    };
    for (const Case& c : cases) {
        const auto font = font_of(c.program);
        ASSERT_TRUE(font) << c.program;
        const auto g = interpret(font.get(), "X");
        EXPECT_FALSE(g->error) << c.program;
        EXPECT_TRUE(g->end) << c.program;
        EXPECT_EQ(items_text(*g), c.items) << c.program;
    }
}

TEST(T1cffCharstring, StemsAndHintSets) {
    T1TEST_NEED_T1ASM();
    // Stems take the side bearing; a drawing item after a change of stems is preceded by a hint-set item.
    const auto font = font_of(
        "30 600 hsbw 0 20 hstem 10 40 vstem 0 20 hstem 0 0 rmoveto 100 hlineto "
        "1 2 10 3 20 4 vstem3 100 100 rlineto endchar");
    ASSERT_TRUE(font);
    const auto g = interpret(font.get(), "X");
    ASSERT_FALSE(g->error);
    EXPECT_EQ(items_text(*g), "H 0, M 30 0, L 130 0, H 1, L 230 100");
    ASSERT_EQ(g->hint_sets.size(), 2u);
    EXPECT_EQ(stems_text(g->hint_sets[0].stems), "h 0 20, v 40 40");
    EXPECT_EQ(stems_text(g->hint_sets[1].stems), "h 0 20, v 40 40, v 31 2, v 40 3, v 50 4");
    EXPECT_EQ(g->width, 600);
    EXPECT_EQ(g->sbx, 30);
}

TEST(T1cffCharstring, HintReplacementStartsAFreshSetWithoutDuplicates) {
    T1TEST_NEED_T1ASM();
    // The replacement subroutine names one stem twice and one of the old stems again.
    const auto font = font_of(
        "0 500 hsbw 0 20 hstem 10 30 vstem 0 0 rmoveto 100 vlineto "
        "1 1 3 callothersubr pop callsubr 100 hlineto endchar",
        {"return", "0 20 hstem 300 20 hstem 300 20 hstem return"});
    ASSERT_TRUE(font);
    const auto g = interpret(font.get(), "X");
    ASSERT_FALSE(g->error);
    EXPECT_EQ(items_text(*g), "H 0, M 0 0, L 0 100, H 1, L 100 100");
    ASSERT_EQ(g->hint_sets.size(), 2u);
    EXPECT_EQ(stems_text(g->hint_sets[0].stems), "h 0 20, v 10 30");
    EXPECT_EQ(stems_text(g->hint_sets[1].stems), "h 0 20, h 300 20");
    EXPECT_EQ(g->hint_replacements, 1);
}

// A flex from (0, 0) to (200, 0): the reference point, then six points.
std::string flex_program(int moves) {
    const char* const all[] = {"100 -10", "-50 10", "20 -10", "30 0", "30 0", "20 10", "50 0", "0 0"};
    std::string p = "0 500 hsbw 0 0 rmoveto 0 1 callothersubr ";
    for (int k = 0; k < moves; k++) p += std::string(all[k]) + " rmoveto 0 2 callothersubr ";
    return p + "50 200 0 3 0 callothersubr pop pop setcurrentpoint 0 100 rlineto endchar";
}

TEST(T1cffCharstring, FlexNeedsExactlySevenMoves) {
    T1TEST_NEED_T1ASM();
    for (int moves : {6, 7, 8}) {
        const auto font = font_of(flex_program(moves));
        ASSERT_TRUE(font);
        const auto g = interpret(font.get(), "X");
        if (moves != 7) {
            EXPECT_TRUE(g->error) << moves;
            continue;
        }
        ASSERT_FALSE(g->error);
        EXPECT_EQ(items_text(*g), "M 0 0, F 50 0 70 -10 100 -10 130 -10 150 0 200 0 50, L 200 100");
        EXPECT_EQ(g->flexes, 1);
    }
}

TEST(T1cffCharstring, Seac) {
    T1TEST_NEED_T1ASM();
    const auto font = font_of("15 700 hsbw 120 200 180 65 194 seac 0 0 rmoveto endchar");
    ASSERT_TRUE(font);
    const auto g = interpret(font.get(), "X");
    ASSERT_FALSE(g->error);
    EXPECT_TRUE(g->seac);
    EXPECT_TRUE(g->end);
    EXPECT_EQ(g->accent_x, 200 + 15 - 120);
    EXPECT_EQ(g->accent_y, 180);
    EXPECT_EQ(g->base_code, 65);
    EXPECT_EQ(g->accent_code, 194);
    EXPECT_EQ(items_text(*g), "");
}

TEST(T1cffCharstring, FailingPrograms) {
    T1TEST_NEED_T1ASM();
    std::string many_numbers = "0 500 hsbw";
    for (int k = 0; k < 97; k++) many_numbers += " 1";
    std::string many_stems = "0 500 hsbw";
    for (int k = 0; k < 513; k++) many_stems += " " + std::to_string(2 * k) + " 1 hstem";
    std::string enough_stems = "0 500 hsbw";
    for (int k = 0; k < 512; k++) enough_stems += " " + std::to_string(2 * k) + " 1 hstem";
    struct Case {
        std::string program;
        std::vector<std::string> subrs;
        bool fails;
    };
    const Case cases[] = {
        {"0 500 hsbw 1 rlineto endchar", {}, true},                      // too few operands
        {"0 500 hsbw 3 callsubr endchar", {"return"}, true},             // no such subroutine
        {"0 500 hsbw -1 callsubr endchar", {"return"}, true},
        {"0 500 hsbw 1 0 div endchar", {}, true},                        // division by zero
        {many_numbers + " endchar", {}, true},                           // a 97th number
        {many_numbers.substr(0, many_numbers.size() - 2) + " endchar", {}, false},
        {many_stems + " 0 0 rmoveto endchar", {}, true},                 // a 513th stem
        {enough_stems + " 0 0 rmoveto endchar", {}, false},
        {"0 500 hsbw 0 5 7 callothersubr endchar", {}, true},           // more arguments than the stack holds
        {"0 500 hsbw 50 0 2 3 0 callothersubr endchar", {}, false},        // flex end outside flex: no item
        {"0 500 hsbw 0 0 rmoveto 0 callsubr endchar", {"0 callsubr return"}, true},  // endless recursion
    };
    for (const Case& c : cases) {
        const auto font = font_of(c.program, c.subrs);
        ASSERT_TRUE(font) << c.program;
        EXPECT_EQ(interpret(font.get(), "X")->error, c.fails) << c.program.substr(0, 60);
    }
}

TEST(T1cffCharstring, NestingStopsAtElevenLevels) {
    T1TEST_NEED_T1ASM();
    // Subroutine k calls k + 1; the last draws. Eleven nested levels work, twelve do not.
    for (int levels : {11, 12}) {
        std::vector<std::string> subrs;
        for (int k = 0; k < levels - 1; k++) subrs.push_back(std::to_string(k + 1) + " callsubr return");
        subrs.push_back("5 hlineto return");
        const auto font = font_of("0 500 hsbw 0 0 rmoveto 0 callsubr endchar", subrs);
        ASSERT_TRUE(font);
        const auto g = interpret(font.get(), "X");
        EXPECT_EQ(g->error, levels > 11) << levels;
        EXPECT_EQ(g->depth, 0);
    }
}

TEST(T1cffCharstring, WorkBudgetEndsAnExplodingCallTree) {
    T1TEST_NEED_T1ASM();
    // Each subroutine calls the next four times: 4^10 calls without the budget.
    std::vector<std::string> subrs;
    for (int k = 0; k < 10; k++) {
        const std::string next = std::to_string(k + 1) + " callsubr ";
        subrs.push_back(next + next + next + next + "return");
    }
    subrs.push_back("1 hlineto return");
    const auto font = font_of("0 500 hsbw 0 0 rmoveto 0 callsubr endchar", subrs);
    ASSERT_TRUE(font);
    const auto g = interpret(font.get(), "X");
    EXPECT_TRUE(g->error);
    EXPECT_EQ(g->work, t1cff::kWorkLimit);
    EXPECT_LT(g->items.size(), size_t(t1cff::kWorkLimit));
}

// Raw bytes that t1asm cannot write: cut numbers and escapes, 32-bit numbers.
TEST(T1cffCharstring, RawBytes) {
    t1cff_font font;
    struct Case {
        std::vector<unsigned char> bytes;
        bool fails;
        const char* items;
    };
    const Case cases[] = {
        {{139, 139, 13, 255, 0, 1, 0, 0, 139, 21, 14}, false, "M 65536 0"},
        {{139, 139, 13, 255, 0xFF, 0xFF, 0xFF, 0xFF, 139, 21, 14}, false, "M -1 0"},
        {{139, 139, 13, 255, 0, 1}, true, ""},  // cut 32-bit number
        {{139, 139, 13, 247}, true, ""},        // cut two-byte number
        {{139, 139, 13, 12}, true, ""},         // cut escape
        {{139, 139, 13, 139, 139, 21}, false, "M 0 0"},  // no endchar: what was read stands
        {{139, 139, 13, 140, 140, 12, 99, 140, 22, 14}, false, "M 1 0"},  // unknown escape clears the stack
    };
    for (const Case& c : cases) {
        t1cff::glyph g;
        g.font = &font;
        t1cff::run(&g, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(g.error, c.fails) << &c - cases;
        if (!c.fails) {
            EXPECT_EQ(items_text(g), c.items) << &c - cases;
        }
    }
}

}  // namespace
