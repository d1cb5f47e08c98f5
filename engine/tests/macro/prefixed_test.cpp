// Assignments: prefixes, \globaldefs, \let and \futurelet, token lists, codes,
// shorthand definitions and \afterassignment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sstream>

#include "qvtest/support.h"
#include "scan_driver.h"
#include "xetex_reference.h"

namespace {

using namespace qx;
using qxtest::ScanTest;
using qxtest::utf8;

class PrefixedTest : public ScanTest {
protected:
    // The tokens of a stored list (after its reference-count node) as text.
    static std::string list_text(int32_t list) {
        std::string out;
        for (int32_t p = link(list); p != null_pointer; p = link(p)) {
            int32_t t = info(p);
            if (t >= cs_token_flag) {
                out += "\\cs";
            } else if (t == protected_token) {
                out += "<protected>";
            } else if (t == end_match_token) {
                out += "->";
            } else {
                out += static_cast<char>(t % cmd_shift);
            }
        }
        return out;
    }
    // One prefixed command read from text; the tokens left after it.
    static std::string one_command(std::u32string_view text) {
        input(text);
        get_x_token();
        prefixed_command();
        return rest();
    }
};

// The prefixes in every combination that is allowed, and \globaldefs.
TEST_F(PrefixedTest, PrefixesChooseTheMacroKindAndTheLevel) {
    struct row {
        std::u32string text;
        uint16_t type;
        bool global;
    };
    const std::vector<row> rows = {
        {U"\\def\\a{x}", call, false},
        {U"\\long\\def\\a{x}", long_call, false},
        {U"\\outer\\def\\a{x}", outer_call, false},
        {U"\\long\\outer\\def\\a{x}", long_outer_call, false},
        {U"\\global\\long\\def\\a{x}", long_call, true},
        {U"\\long\\global\\long\\relax\\outer \\def\\a{x}", long_outer_call, true},
        {U"\\gdef\\a{x}", call, true},
        {U"\\protected\\xdef\\a{x}", call, true},
        {U"\\globaldefs=1 \\def\\a{x}", call, true},
        {U"\\globaldefs=-1 \\gdef\\a{x}", call, false},
        {U"\\globaldefs=-1 \\global\\edef\\a{x}", call, false},
    };
    const int32_t a = cs(U"a");
    for (const row& r : rows) {
        new_save_level(semi_simple_group);
        assign(r.text);
        EXPECT_EQ(eq_type(a), r.type) << int_par(global_defs_code);
        EXPECT_EQ(eq_level(a), r.global ? level_one : cur_level);
        int_par(global_defs_code) = 0;
        unsave();
        EXPECT_EQ(eq_type(a), r.global ? r.type : undefined_cs);
        eq_define(a, undefined_cs, null_pointer);
    }
    EXPECT_EQ(occurrences("! "), 0) << terminal();

    // \protected puts its marker first; \edef expands the body.
    assign(U"\\def\\b{yz}\\protected\\edef\\a#1{x\\b#1}");
    EXPECT_EQ(list_text(equiv(a)), "<protected>#->xyz" + std::string(1, static_cast<char>(1)));
}

TEST_F(PrefixedTest, MisplacedPrefixes) {
    // A prefix before something that is not an assignment: nothing is assigned and
    // the command stays in the input, \afterassignment not yet inserted.
    after_token = cs_token(cs(U"x"));
    EXPECT_EQ(one_command(U"\\global\\global\\hbox"), "\\hbox ");
    EXPECT_EQ(occurrences("! You can't use a prefix with `\\hbox'."), 1) << terminal();
    EXPECT_EQ(after_token, cs_token(cs(U"x")));
    after_token = 0;

    // \long, \outer or \protected with another assignment: an error, but the
    // assignment is made (and \global still counts).
    clear_output();
    new_save_level(semi_simple_group);
    assign(U"\\global\\long\\tolerance=7 \\protected\\escapechar=`!");
    unsave();
    EXPECT_EQ(occurrences("! You can't use `\\long' or `\\outer' or `\\protected' with `\\tolerance'."), 1)
        << terminal();
    EXPECT_EQ(occurrences("! You can't use `\\long' or `\\outer' or `\\protected' with `\\escapechar'."), 1)
        << terminal();
    EXPECT_EQ(int_par(tolerance_code), 7);
    EXPECT_EQ(int_par(escape_char_code), '\\');
}

// With \tracingcommands above 2 every command after a prefix is shown.
TEST_F(PrefixedTest, TracingShowsWhatFollowsAPrefix) {
    int_par(tracing_commands_code) = 3;
    int_par(tracing_online_code) = 1;
    assign(U"\\global\\long\\def\\a{}");
    EXPECT_EQ(occurrences("{vertical mode: \\long}"), 1) << terminal();
    EXPECT_EQ(occurrences("{\\def}"), 1) << terminal();
    clear_output();
    int_par(tracing_commands_code) = 2;
    assign(U"\\global\\def\\a{}");
    EXPECT_EQ(occurrences("{\\def}"), 0) << terminal();
}

// \let in its three spellings, \let with "==", and \futurelet leaving both tokens.
TEST_F(PrefixedTest, LetAndFutureLet) {
    const int32_t a = cs(U"a");
    const int32_t b = cs(U"b");
    assign(U"\\def\\b{x}");
    const int32_t body = equiv(b);
    for (std::u32string text : {U"\\let\\a= \\b", U"\\let\\a=\\b", U"\\let\\a\\b", U"\\let\\a  =  \\b"}) {
        eq_define(a, undefined_cs, null_pointer);
        const int32_t refs = token_ref_count(body);
        EXPECT_EQ(one_command(text), "");
        EXPECT_EQ(eq_type(a), call);
        EXPECT_EQ(equiv(a), body);
        EXPECT_EQ(token_ref_count(body), refs + 1);
    }
    EXPECT_EQ(one_command(U"\\let\\a==\\b"), "\\b ");
    EXPECT_EQ(eq_type(a), other_char);
    EXPECT_EQ(equiv(a), '=');
    EXPECT_EQ(one_command(U"\\let\\a= b"), "");
    EXPECT_EQ(eq_type(a), letter);
    EXPECT_EQ(equiv(a), 'b');

    EXPECT_EQ(one_command(U"\\futurelet\\a\\b\\tolerance"), "\\b \\tolerance ");
    EXPECT_EQ(eq_type(a), assign_int);
    EXPECT_EQ(equiv(a), int_base + tolerance_code);
    EXPECT_EQ(one_command(U"\\futurelet\\a\\b{"), "\\b {");
    EXPECT_EQ(eq_type(a), left_brace);

    // A sparse register gains a reference through \let.
    assign(U"\\countdef\\c=300");
    const int32_t element = equiv(cs(U"c"));
    const int32_t refs = sa_ref(element);
    EXPECT_EQ(one_command(U"\\let\\a\\c"), "");
    EXPECT_EQ(eq_type(a), register_cmd);
    EXPECT_EQ(sa_ref(element), refs + 1);
    EXPECT_EQ(occurrences("! "), 0) << terminal();
}

// Token-list assignments: shared lists, empty lists, the output routine's braces,
// sparse registers and the inter-character lists.
TEST_F(PrefixedTest, TokenListAssignments) {
    assign(U"\\toks0={abc}\\toks1=\\toks0");
    EXPECT_EQ(toks(1), toks(0));
    EXPECT_EQ(token_ref_count(toks(0)), null_pointer + 1);
    EXPECT_EQ(list_text(toks(0)), "abc");
    assign(U"\\toks1={}");
    EXPECT_EQ(toks(1), null_pointer);
    EXPECT_EQ(eq_type(toks_base + 1), undefined_cs);
    EXPECT_EQ(token_ref_count(toks(0)), null_pointer);
    assign(U"\\toks2=\\toks1");
    EXPECT_EQ(toks(2), null_pointer);

    assign(U"\\output={x}\\everypar\\toks0");
    EXPECT_EQ(list_text(equiv(output_routine_loc)), "{x}");
    EXPECT_EQ(equiv(every_par_loc), toks(0));

    // Registers above 255 live in the sparse tree.
    assign(U"\\toks300={de}\\toks301=\\toks300 \\toksdef\\t=302 \\t=\\toks300");
    find_sa_element(5, 300, false);
    ASSERT_NE(cur_ptr, null_pointer);
    const int32_t list = sa_ptr(cur_ptr);
    EXPECT_EQ(list_text(list), "de");
    find_sa_element(5, 302, false);
    ASSERT_NE(cur_ptr, null_pointer);
    EXPECT_EQ(sa_ptr(cur_ptr), list);
    assign(U"\\toks3=\\toks301");
    EXPECT_EQ(toks(3), list);
    // An empty sparse register removes its element again.
    assign(U"\\toks301={}");
    find_sa_element(5, 301, false);
    EXPECT_EQ(cur_ptr, null_pointer);

    assign(U"\\XeTeXinterchartoks 4 4095 = {q}");
    find_sa_element(6, 4 * 4096 + 4095, false);
    ASSERT_NE(cur_ptr, null_pointer);
    EXPECT_EQ(list_text(sa_ptr(cur_ptr)), "q");
    EXPECT_EQ(occurrences("! "), 0) << terminal();
}

// The code tables: limits, the kept character class, math codes.
TEST_F(PrefixedTest, CodesAndTheirLimits) {
    struct row {
        std::u32string text;
        int32_t position;
        int32_t value;
        const char* message;
    };
    const std::vector<row> rows = {
        {U"\\catcode`\\^=16", cat_code_base + '^', 0, "! Invalid code (16), should be in the range 0..15."},
        {U"\\catcode`\\^=-1", cat_code_base + '^', 0, "! Invalid code (-1), should be in the range 0..15."},
        {U"\\catcode`\\^=7", cat_code_base + '^', 7, nullptr},
        {U"\\lccode`A=\"10FFFF", lc_code_base + 'A', 0x10FFFF, nullptr},
        {U"\\uccode`A=\"110000", uc_code_base + 'A', 0,
         "! Invalid code (1114112), should be in the range 0..1114111."},
        {U"\\sfcode`A=32768", sf_code_base + 'A', 0, "! Invalid code (32768), should be in the range 0..32767."},
        {U"\\mathcode`a=\"8000", math_code_base + 'a', active_math_char, nullptr},
        {U"\\mathcode`a=\"7161", math_code_base + 'a', 0x1E00061, nullptr},
        {U"\\mathcode`a=\"8001", math_code_base + 'a', 0, "! Invalid code (32769), should be in the range 0..32768."},
        {U"\\delcode`a=-1", del_code_base + 'a', -1, nullptr},
        {U"\\delcode`a=\"1000000", del_code_base + 'a', 0, "! Invalid code (16777216), should be at most 16777215."},
        {U"\\Umathcode`a=7 255 \"10FFFF", math_code_base + 'a', static_cast<int32_t>(0xFFF0FFFFu), nullptr},
        {U"\\Umathcodenum`a=\"3FFFFFF", math_code_base + 'a', active_math_char,
         "! Bad active XeTeX math code (67108863)."},
        {U"\\Udelcode`a=2 \"1D400", del_code_base + 'a', 0x4041D400, nullptr},
        {U"\\Udelcodenum`a=-7", del_code_base + 'a', -7, nullptr},
        {U"\\textfont 3=\\nullfont", math_font_base + 3, 0, nullptr},
        {U"\\scriptfont 256=\\nullfont", math_font_base + 256, 0, "! Bad math family (256)."},
    };
    for (const row& r : rows) {
        clear_output();
        assign(r.text);
        EXPECT_EQ(eqtb[r.position].b32.s1, r.value);
        if (r.message == nullptr) {
            EXPECT_EQ(occurrences("! "), 0) << terminal();
        } else {
            EXPECT_EQ(occurrences(r.message), 1) << terminal();
        }
    }
    // \sfcode keeps the class above it, \XeTeXcharclass keeps the space factor.
    assign(U"\\XeTeXcharclass`A=7 \\sfcode`A=999");
    EXPECT_EQ(sf_code('A'), 7 * 0x10000 + 999);
    assign(U"\\XeTeXcharclass`A=4096");
    EXPECT_EQ(sf_code('A'), 4096 * 0x10000 + 999);
}

// Shorthand definitions below and above 256, and the harmless meaning while the
// number is scanned.
TEST_F(PrefixedTest, ShorthandDefinitions) {
    const int32_t c = cs(U"c");
    assign(U"\\chardef\\c=\"10FFFF");
    EXPECT_EQ(eq_type(c), char_given);
    EXPECT_EQ(equiv(c), 0x10FFFF);
    assign(U"\\mathchardef\\c=\"8000");
    EXPECT_EQ(eq_type(c), math_given);
    EXPECT_EQ(equiv(c), 0);
    EXPECT_EQ(occurrences("! Bad mathchar (32768)."), 1);
    assign(U"\\Umathchardef\\c=1 2 `x");
    EXPECT_EQ(eq_type(c), XeTeX_math_given);
    EXPECT_EQ(equiv(c), 1 * 0x200000 + 2 * 0x1000000 + 'x');
    struct row {
        std::u32string text;
        uint16_t type;
        int32_t value;
    };
    for (const row& r : std::vector<row>{{U"\\countdef\\c=5", assign_int, count_base + 5},
                                         {U"\\dimendef\\c=255", assign_dimen, scaled_base + 255},
                                         {U"\\skipdef\\c=0", assign_glue, skip_base},
                                         {U"\\muskipdef\\c=1", assign_mu_glue, mu_skip_base + 1},
                                         {U"\\toksdef\\c=2", assign_toks, toks_base + 2}}) {
        assign(r.text);
        EXPECT_EQ(eq_type(c), r.type);
        EXPECT_EQ(equiv(c), r.value);
    }
    assign(U"\\countdef\\c=300");
    EXPECT_EQ(eq_type(c), register_cmd);
    EXPECT_EQ(sa_index(equiv(c)) / 64, int_val);
    assign(U"\\toksdef\\c=32767");
    EXPECT_EQ(eq_type(c), toks_register);
    EXPECT_EQ(sa_index(equiv(c)) / 64, 5);
    clear_output();
    assign(U"\\countdef\\c=32768");
    EXPECT_EQ(occurrences("! Bad register code (32768)."), 1) << terminal();
    EXPECT_EQ(equiv(c), count_base);

    // While the number is scanned the name means \relax, so \c=\c reads no number.
    clear_output();
    assign(U"\\chardef\\c=\\c");
    EXPECT_EQ(occurrences("! Missing number, treated as zero."), 1) << terminal();
    EXPECT_EQ(eq_type(c), char_given);
    EXPECT_EQ(equiv(c), 0);
}

// Glue assignments share zero glue; shapes and penalty arrays.
TEST_F(PrefixedTest, GlueAndShapes) {
    assign(U"\\baselineskip=0pt plus 0fil minus 0pt \\skipdef\\s=3 \\s=1pt plus 1fil");
    EXPECT_EQ(glue_par(baseline_skip_code), zero_glue);
    EXPECT_EQ(spec_text(skip(3)), "1.0pt plus 1.0fil");
    assign(U"\\thinmuskip=2mu minus 1mu");
    EXPECT_EQ(spec_text(glue_par(thin_mu_skip_code), "mu"), "2.0mu minus 1.0mu");

    assign(U"\\parshape 2 1pt 2pt 3pt 4pt");
    int32_t p = equiv(par_shape_loc);
    ASSERT_NE(p, null_pointer);
    EXPECT_EQ(info(p), 2);
    EXPECT_EQ(std::vector<int32_t>({mem[p + 1].b32.s1, mem[p + 2].b32.s1, mem[p + 3].b32.s1, mem[p + 4].b32.s1}),
              std::vector<int32_t>({pt(1), pt(2), pt(3), pt(4)}));
    assign(U"\\interlinepenalties 2 10 20 \\clubpenalties 3 1 2 3");
    p = equiv(inter_line_penalties_loc);
    EXPECT_EQ(info(p), 2);
    EXPECT_EQ(std::vector<int32_t>({mem[p + 1].b32.s1, mem[p + 2].b32.s1, mem[p + 3].b32.s1, mem[p + 4].b32.s1}),
              std::vector<int32_t>({2, 10, 20, 0}));
    p = equiv(club_penalties_loc);
    EXPECT_EQ(info(p), 2);
    assign(U"\\parshape=0");
    EXPECT_EQ(equiv(par_shape_loc), null_pointer);
    EXPECT_EQ(occurrences("! "), 0) << terminal();
}

// The error messages of a table of faulty assignments, line for line as xetex
// gives them. (Two cases differ from xetex on purpose and are tested on their
// own: the text "replaced with filll", and class 4096 refused where
// inter-character classes are read.)
TEST_F(PrefixedTest, ErrorMessagesMatchXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    const std::vector<std::u32string> texts = {
        U"\\tolerance=\\spacefactor",  // first: later lines leave text that starts a paragraph
        U"\\catcode`\\^=16",
        U"\\delcode`a=\"1000000",
        U"\\mathchardef\\m=\"8000",
        U"\\chardef\\c=\"110000",
        U"\\tolerance=2147483648",
        U"\\tolerance=`\\ab",
        U"\\hsize=16384pt",
        U"\\thinmuskip=\\hsize",
        U"\\thinmuskip=1mu plus \\baselineskip",
        U"\\long\\tolerance=1",
        U"\\outer\\protected\\chardef\\c=1",
        U"\\Umathcodenum`a=\"3FFFFFF",
        U"\\Umathcodenum`a=\"7110000",
        U"\\Umathcode`a=8 0 0",
        U"\\Udelcode`a=256 0",
        U"\\XeTeXcharclass`a=4097",
        U"\\textfont256=\\nullfont",
        U"\\textfont1=\\relax",
        U"\\toksdef\\t=40000",
        U"\\tolerance=\\numexpr 1/0\\relax",
        U"\\tolerance=\\numexpr(1\\relax",
        U"\\hsize=\\dimexpr 1pt*(2\\relax",
        U"\\fontdimen0\\nullfont=1pt",
        U"\\hyphenchar\\relax=1",
        U"\\let 1",
        U"\\def{}",
        U"\\tolerance=\\Umathcode`a",
        U"\\tolerance=\\toks0{}",
    };
    std::string doc = "\\catcode`\\{=1 \\catcode`\\}=2\n";
    for (const auto& t : texts) doc += "\\begingroup " + utf8(t) + "\\endgroup\n";
    doc += "\\end\n";
    std::vector<std::string> expected;
    {
        std::istringstream lines(qxtest::xetex_initex_log(doc));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.compare(0, 2, "! ") == 0) expected.push_back(line);
        }
    }
    ASSERT_FALSE(expected.empty());
    for (const auto& t : texts) {
        new_save_level(semi_simple_group);
        assign(t);
        unsave();
    }
    std::vector<std::string> got;
    {
        std::istringstream lines(terminal());
        std::string line;
        while (std::getline(lines, line)) {
            if (line.compare(0, 2, "! ") == 0) got.push_back(line);
        }
    }
    EXPECT_EQ(got, expected);
}

// A shape longer than memory can hold is the memory overflow, not a wrapped size.
TEST_F(PrefixedTest, HugeShapesExhaustMemory) {
    EXPECT_DEATH(assign(U"\\parshape 1073741824"), "main memory size");
    EXPECT_DEATH(assign(U"\\interlinepenalties 2147483647"), "main memory size");
}

// \afterassignment's token comes right after the assignment.
TEST_F(PrefixedTest, AfterAssignmentToken) {
    after_token = cs_token(cs(U"x"));
    EXPECT_EQ(one_command(U"\\tolerance=1 y"), "\\x y");
    EXPECT_EQ(after_token, 0);
    EXPECT_EQ(int_par(tolerance_code), 1);
}

TEST_F(PrefixedTest, RefusedAssignments) {
    // \patterns outside INITEX skips its braced text.
    in_initex_mode = false;
    EXPECT_EQ(one_command(U"\\patterns{a1b}x"), "x");
    EXPECT_EQ(occurrences("! Patterns can be loaded only by INITEX."), 1) << terminal();
    in_initex_mode = true;

    // \setbox where it is not allowed.
    clear_output();
    set_box_allowed = false;
    EXPECT_EQ(one_command(U"\\setbox1=x"), "x");
    EXPECT_EQ(occurrences("! Improper \\setbox."), 1) << terminal();
    set_box_allowed = true;

    // A definition without a control sequence defines an inaccessible one.
    clear_output();
    EXPECT_EQ(one_command(U"\\def a{b}x"), "x");
    EXPECT_EQ(occurrences("! Missing control sequence inserted."), 1) << terminal();
    EXPECT_EQ(eq_type(frozen_protection), call);
    EXPECT_EQ(list_text(equiv(frozen_protection)), "a->b");
}

}  // namespace
