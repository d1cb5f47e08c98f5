// Scanning keywords, numbers, dimensions, glue and rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qvtest/support.h"
#include "scan_driver.h"

namespace {

using namespace qx;
using qxtest::ScanTest;
using qxtest::utf8;

// Integers and dimensions in every notation and unit, checked against xetex: the
// same text assigned to a register there and scanned here must give the same value.
TEST_F(ScanTest, NumbersAndDimensionsMatchXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    const std::vector<std::u32string> integers = {
        U"0",   U"2147483647", U"-17", U"- -+ 42", U"'17", U"\"1F", U"\"AB",
        U"`a",  U"-`\\a",      U"`\\%", U"`{",   U"007 ",
    };
    const std::vector<std::u32string> dimensions = {
        U"1.5pt",   U"1,5pt",  U".5pt",  U"-.5pt", U"3PT",   U"3 Pt",   U"1in", U"1pc",
        U"1cm",     U"1mm",    U"1bp",   U"1dd",   U"1cc",   U"7sp",    U"7.9sp", U"16383.99999pt",
        U"0.123456789012345678901pt",    U"'17pt", U"\"Apt", U"2.5\\dimen1", U"-1.25 cm", U"3 true pt",
        U"2.54cm",  U"72.27pt", U"1em",  U"1ex",   U"12.3456789cc",
    };
    std::string doc = "\\catcode`\\{=1 \\catcode`\\}=2 \\dimen1=3pt \\mag=2000\n";
    for (const auto& t : integers) doc += "\\count1=" + utf8(t) + "\\relax\\showthe\\count1\n";
    for (const auto& t : dimensions) doc += "\\dimen0=" + utf8(t) + "\\relax\\showthe\\dimen0\n";
    doc += "\\end\n";
    std::vector<std::string> expected = qxtest::xetex_shown_values(doc);
    ASSERT_EQ(expected.size(), integers.size() + dimensions.size());

    dimen(1) = pt(3);
    int_par(mag_code) = 2000;
    size_t k = 0;
    for (const auto& t : integers) {
        input(t);
        scan_int();
        EXPECT_EQ(std::to_string(cur_val), expected[k++]) << utf8(t);
        EXPECT_EQ(rest(), "") << utf8(t);
    }
    for (const auto& t : dimensions) {
        input(t);
        scan_dimen(false, false, false);
        EXPECT_EQ(scaled_text(cur_val), expected[k++]) << utf8(t);
        EXPECT_EQ(rest(), "") << utf8(t);
    }
    EXPECT_EQ(terminal().find("! "), std::string::npos) << terminal();
}

// Glue with stretch and shrink of every order, also checked against xetex.
TEST_F(ScanTest, GlueMatchesXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    const std::vector<std::u32string> glues = {
        U"1pt plus 2pt minus 3pt", U"1pt plus 2fil", U"-1pt plus -2fill minus 3filll", U"0pt minus 1.5FiL",
        U"\\skip1",                U"-\\skip1",      U"2\\dimen1 plus 1pt",           U"3\\skip1 minus 1pt",
        U"1pt plus1fil l",         U"4pt pLuS 1pt",
    };
    std::string doc = "\\catcode`\\{=1 \\catcode`\\}=2 \\dimen1=3pt \\skip1=1pt plus 2fil minus 3pt\n";
    for (const auto& t : glues) doc += "\\skip0=" + utf8(t) + "\\relax\\showthe\\skip0\n";
    doc += "\\end\n";
    std::vector<std::string> expected = qxtest::xetex_shown_values(doc);
    ASSERT_EQ(expected.size(), glues.size());

    dimen(1) = pt(3);
    input(U"1pt plus 2fil minus 3pt");
    scan_normal_glue();
    skip(1) = cur_val;
    ASSERT_EQ(rest(), "");
    for (size_t k = 0; k < glues.size(); ++k) {
        input(glues[k]);
        scan_normal_glue();
        EXPECT_EQ(spec_text(cur_val), expected[k]) << utf8(glues[k]);
        delete_glue_ref(cur_val);
        EXPECT_EQ(rest(), "") << utf8(glues[k]);
    }
    EXPECT_EQ(spec_text(skip(1)), "1.0pt plus 2.0fil minus 3.0pt");
    EXPECT_EQ(terminal().find("! "), std::string::npos) << terminal();
}

// The errors of the integer and dimension scanners, their replacement values and
// what they leave in the input.
TEST_F(ScanTest, ScanningErrorsGiveTheirReplacementValues) {
    struct row {
        std::u32string text;
        bool dimension;
        int32_t value;
        std::string message;  // the error expected, once
        std::string left;     // tokens left before the sentinel
    };
    const std::vector<row> rows = {
        {U"2147483648", false, 2147483647, "! Number too big.", ""},
        {U"21474836479999 x", false, 2147483647, "! Number too big.", "x"},
        {U"'777777777777", false, 2147483647, "! Number too big.", ""},
        {U"\"FFFFFFFFF", false, 2147483647, "! Number too big.", ""},
        {U"`\\ab", false, 48, "! Improper alphabetic constant.", "\\ab "},
        {U"x", false, 0, "! Missing number, treated as zero.", "x"},
        {U"--", false, 0, "! Missing number, treated as zero.", ""},
        {U"16384pt", true, max_dimen, "! Dimension too large.", ""},
        {U"-16384pt", true, -max_dimen, "! Dimension too large.", ""},
        {U"20000in", true, max_dimen, "! Dimension too large.", ""},
        {U"3 zz", true, pt(3), "! Illegal unit of measure (pt inserted).", "zz"},
        {U"1fil", true, pt(1), "! Illegal unit of measure (pt inserted).", "fil"},
        {U"1f", true, pt(1), "! Illegal unit of measure (pt inserted).", "f"},
    };
    for (const row& r : rows) {
        clear_output();
        input(r.text);
        if (r.dimension) {
            scan_dimen(false, false, false);
        } else {
            scan_int();
        }
        EXPECT_EQ(cur_val, r.value) << utf8(r.text);
        EXPECT_EQ(occurrences(r.message), 1) << utf8(r.text) << "\n" << terminal();
        EXPECT_EQ(occurrences("! "), 1) << utf8(r.text) << "\n" << terminal();
        EXPECT_EQ(rest(), r.left) << utf8(r.text);
    }
}

// Infinite units: fil, fill and filll where allowed, with an error for every "l"
// beyond the third; a lower-case hexadecimal letter is not a digit.
TEST_F(ScanTest, InfiniteOrdersAndHexDigits) {
    input(U"2fill");
    scan_dimen(false, true, false);
    EXPECT_EQ(cur_val, pt(2));
    EXPECT_EQ(cur_order, fill);
    input(U"1filllll x");
    scan_dimen(false, true, false);
    EXPECT_EQ(cur_order, filll);
    EXPECT_EQ(occurrences("! Illegal unit of measure (replaced with filll)."), 2);
    EXPECT_EQ(rest(), "x");

    input(U"\"1f");
    scan_int();
    EXPECT_EQ(cur_val, 1);
    EXPECT_EQ(rest(), "f");
}

// Mu glue needs mu; a dimension or plain glue mixed in is "Incompatible glue units".
TEST_F(ScanTest, MuGlueUnits) {
    input(U"3mu plus 2fill minus 1mu");
    scan_mu_glue();
    EXPECT_EQ(spec_text(cur_val, "mu"), "3.0mu plus 2.0fill minus 1.0mu");
    EXPECT_EQ(rest(), "");
    EXPECT_EQ(occurrences("! "), 0);

    input(U"3pt");
    scan_mu_glue();
    EXPECT_EQ(width(cur_val), pt(3));
    EXPECT_EQ(occurrences("! Illegal unit of measure (mu inserted)."), 1);
    EXPECT_EQ(rest(), "pt");

    clear_output();
    input(U"\\skip1");
    scan_mu_glue();
    EXPECT_EQ(occurrences("! Incompatible glue units."), 1);
    EXPECT_EQ(rest(), "");
}

TEST_F(ScanTest, KeywordsMatchAnyCaseAndGiveBackPartialMatches) {
    input(U"  WiDtH x");
    EXPECT_TRUE(scan_keyword("width"));
    EXPECT_EQ(rest(), " x");

    // A partial match comes back as it was, the space that stopped it included.
    input(U"wid th");
    EXPECT_FALSE(scan_keyword("width"));
    EXPECT_EQ(rest(), "wid th");

    // Only spaces before the first character are skipped; control sequences never match.
    input(U"w idth");
    EXPECT_FALSE(scan_keyword("width"));
    EXPECT_EQ(rest(), "w idth");
    input(U"\\relax");
    EXPECT_FALSE(scan_keyword("pt"));
    EXPECT_EQ(rest(), "\\relax ");
    input(U"x");
    EXPECT_TRUE(scan_keyword(""));
    EXPECT_EQ(rest(), "x");
}

// The range-checked scanners: the bounds, and the error with the value in
// parentheses and 0 in its place.
TEST_F(ScanTest, RangeCheckedScanners) {
    struct row {
        void (*scanner)();
        const char* text;
        int32_t value;
        const char* message;  // null: no error
    };
    const std::vector<row> rows = {
        {scan_char_num, "65535", 65535, nullptr},
        {scan_char_num, "65536", 0, "! Bad character code (65536)."},
        {scan_usv_num, "\"10FFFF", 0x10FFFF, nullptr},
        {scan_usv_num, "-1", 0, "! Bad character code (-1)."},
        {scan_eight_bit_int, "256", 0, "! Bad register code (256)."},
        {scan_char_class, "4096", 4096, nullptr},
        {scan_char_class_not_ignored, "4096", 0, "! Bad character class (4096)."},
        {scan_four_bit_int, "16", 0, "! Bad number (16)."},
        {scan_four_bit_int_or_18, "18", 18, nullptr},
        {scan_four_bit_int_or_18, "17", 0, "! Bad number (17)."},
        {scan_math_class_int, "8", 0, "! Bad math class (8)."},
        {scan_math_fam_int, "255", 255, nullptr},
        {scan_math_fam_int, "256", 0, "! Bad math family (256)."},
        {scan_fifteen_bit_int, "32768", 0, "! Bad mathchar (32768)."},
        {scan_delimiter_int, "\"7FFFFFF", 0x7FFFFFF, nullptr},
        {scan_delimiter_int, "\"8000000", 0, "! Bad delimiter code (134217728)."},
        {scan_xetex_math_char_int, "\"1FFFFF", 0x1FFFFF, nullptr},
        {scan_xetex_math_char_int, "\"3FFFFFF", 0x1FFFFF, "! Bad active XeTeX math code (67108863)."},
        {scan_xetex_math_char_int, "\"7110000", 0, "! Bad XeTeX math character code (118554624)."},
        {scan_xetex_math_char_int, "\"7010061", 0x7010061, nullptr},
    };
    for (const row& r : rows) {
        clear_output();
        std::u32string text;
        for (const char* c = r.text; *c != 0; ++c) text += static_cast<char32_t>(*c);
        input(text);
        r.scanner();
        EXPECT_EQ(cur_val, r.value) << r.text;
        EXPECT_EQ(rest(), "") << r.text;
        if (r.message == nullptr) {
            EXPECT_EQ(occurrences("! "), 0) << r.text << terminal();
        } else {
            EXPECT_EQ(occurrences(r.message), 1) << r.text << "\n" << terminal();
        }
    }
    // The help states the range first (help lines are kept last to first).
    input(U"70000");
    scan_char_num();
    EXPECT_STREQ(help_line[1], "A character number must be between 0 and 65535.");
    EXPECT_STREQ(help_line[0], "I changed this one to zero.");
    rest();
}

// Rules: running dimensions by default, keywords in any order, the last one wins.
TEST_F(ScanTest, RuleSpecifications) {
    cur_cmd = hrule;
    input(U"depth 1pt width 3pt height 2pt height 4pt x");
    int32_t r = scan_rule_spec();
    EXPECT_EQ(width(r), pt(3));
    EXPECT_EQ(height(r), pt(4));
    EXPECT_EQ(depth(r), pt(1));
    EXPECT_EQ(rest(), "x");
    free_node(r, rule_node_size);

    cur_cmd = vrule;
    input(U"");
    r = scan_rule_spec();
    EXPECT_EQ(width(r), default_rule);
    EXPECT_EQ(height(r), null_flag);
    EXPECT_EQ(depth(r), null_flag);
    free_node(r, rule_node_size);

    cur_cmd = hrule;
    input(U"");
    r = scan_rule_spec();
    EXPECT_EQ(width(r), null_flag);
    EXPECT_EQ(height(r), default_rule);
    EXPECT_EQ(depth(r), 0);
    free_node(r, rule_node_size);
}

// The decimal form without units, as \XeTeX... primitives read their factors.
TEST_F(ScanTest, DecimalsWithoutUnits) {
    input(U"1.5 x");
    scan_decimal();
    EXPECT_EQ(cur_val, pt(1.5));
    EXPECT_EQ(rest(), "x");
    input(U"-0.25pt");
    scan_decimal();
    EXPECT_EQ(cur_val, -pt(0.25));
    EXPECT_EQ(rest(), "pt");
    input(U"16384");
    scan_decimal();
    EXPECT_EQ(cur_val, max_dimen);
    EXPECT_EQ(occurrences("! Dimension too large."), 1);
    rest();
}

}  // namespace
