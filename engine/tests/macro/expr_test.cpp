// Expressions: \numexpr, \dimexpr, \glueexpr, \muexpr.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvtest/support.h"
#include "scan_driver.h"

namespace {

using namespace qx;
using qxtest::ScanTest;
using qxtest::utf8;

// Reads expressions as a caller wanting a number, length or glue would, and compares the printed
// value, the tokens left over and the number of errors. The main test shows all its cases with
// \showthe in one xetex document, takes the printed values as expected ones, and runs the same
// cases through value_of. The tests after it carry their expected values in the code. The last one
// calls the arithmetic helpers directly; they report failure through the global arith_error, which
// the tests reset themselves.
struct expr_case {
    std::u32string text;  // the whole expression, e.g. \numexpr 1+2\relax
    int errors;           // errors it reports
};

class ExprTest : public ScanTest {
protected:
    // The value of an expression read where a number of its kind is wanted.
    std::string value_of(const std::u32string& text) {
        // The result is the value, a bar and the unread tokens, so \numexpr 1+2 x gives 3|x, and
        // nothing after the bar means that the closing \relax was consumed. The leading command
        // picks the scanner, with \muexpr as the remaining case.
        input(text);
        std::string shown;
        if (text.find(U"\\numexpr") == 0) {
            scan_int();
            shown = std::to_string(cur_val);
        } else if (text.find(U"\\dimexpr") == 0) {
            scan_dimen(false, false, false);
            shown = scaled_text(cur_val);
        } else if (text.find(U"\\glueexpr") == 0) {
            scan_normal_glue();
            shown = spec_text(cur_val, "pt");
            // cur_val holds a counted reference to a glue specification; without this release the
            // memory check at the end of the main test would fail.
            delete_glue_ref(cur_val);
        } else {
            scan_mu_glue();
            shown = spec_text(cur_val, "mu");
            delete_glue_ref(cur_val);
        }
        return shown + "|" + rest();
    }
};

// The four kinds with every operator, rounding, scaling, parentheses and the error
// cases, against xetex's values.
TEST_F(ExprTest, ValuesMatchXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    // A product that is divided straight away may pass the integer limit: 2147483647*2/2 is valid,
    // while 65536*65536 is an overflow. 16000pt+1000pt is one too, since lengths stay below
    // 16384pt.
    const std::vector<expr_case> cases = {
        {U"\\numexpr 7/2\\relax", 0},
        {U"\\numexpr -7/2\\relax", 0},
        {U"\\numexpr 7*5/3\\relax", 0},
        {U"\\numexpr 2147483647*2/2\\relax", 0},
        {U"\\numexpr 2147483647+1\\relax", 1},
        {U"\\numexpr -2147483647-1\\relax", 1},
        {U"\\numexpr 1/0\\relax", 1},
        {U"\\numexpr (1+2)*3\\relax", 0},
        {U"\\numexpr ( 1 + 2 ) * ( 3 - -4 ) / 2\\relax", 0},
        {U"\\numexpr (1+2\\relax", 1},
        {U"\\numexpr ((7)\\relax", 1},
        {U"\\numexpr 3*(4+\\numexpr 5*2\\relax)-1\\relax", 0},
        {U"\\numexpr 65536*65536\\relax", 1},
        {U"\\numexpr 1000000*3000/1000\\relax", 0},
        {U"\\numexpr -5/-2\\relax", 0},
        {U"\\numexpr 5/-2\\relax", 0},
        {U"\\numexpr\\dimen1\\relax", 0},
        {U"\\dimexpr 1pt*3/4\\relax", 0},
        {U"\\dimexpr 2pt*2\\relax", 0},
        {U"\\dimexpr (1pt+2pt)/3\\relax", 0},
        {U"\\dimexpr 16000pt+1000pt\\relax", 1},
        {U"\\dimexpr 1sp*3/2\\relax", 0},
        {U"\\dimexpr -1sp*3/2\\relax", 0},
        {U"\\dimexpr 10pt/3*3\\relax", 0},
        {U"\\dimexpr\\dimen1*2-\\dimen1/2\\relax", 0},
        {U"\\dimexpr 8000pt*3/2\\relax", 0},
        {U"\\dimexpr 1pt/0\\relax", 1},
        {U"\\glueexpr 1pt plus 1fil + 2pt plus 3pt\\relax", 0},
        {U"\\glueexpr 1pt plus 2pt minus 3pt - 1pt plus 1pt\\relax", 0},
        {U"\\glueexpr (1pt plus 2fil minus 3fill)*2\\relax", 0},
        {U"\\glueexpr 3pt plus 3fil minus 3pt/2\\relax", 0},
        {U"\\glueexpr 1pt plus 1fil - 1pt plus 1fil\\relax", 0},
        {U"\\glueexpr\\skip1*3/4\\relax", 0},
        {U"\\glueexpr 1pt plus 1pt/0\\relax", 1},
        {U"\\muexpr 3mu plus 1fill*2 + 1mu\\relax", 0},
        {U"\\muexpr (1mu minus 2mu)/2\\relax", 0},
    };
    // \dimen1 and \skip1 get the same values here as the registers set below; both places must
    // change together, or the cases that use them no longer match.
    std::string doc = "\\catcode`\\{=1 \\catcode`\\}=2 \\dimen1=3pt \\skip1=1pt plus 2fil minus 3pt\n";
    for (const auto& c : cases) doc += "\\showthe" + utf8(c.text) + "\n";
    doc += "\\end\n";
    std::vector<std::string> expected = qxtest::xetex_shown_values(doc);
    // The loop pairs values and cases by index, so a missing or extra value must stop the test
    // here.
    ASSERT_EQ(expected.size(), cases.size());

    dimen(1) = pt(3);
    input(U"1pt plus 2fil minus 3pt");
    scan_normal_glue();
    // The register takes over the reference from the scan, so it is not released here.
    skip(1) = cur_val;
    rest();
    // Measured after the registers are filled, so their glue does not count as a loss in the loop.
    const int32_t used_before = var_used;
    for (size_t k = 0; k < cases.size(); ++k) {
        clear_output();
        EXPECT_EQ(value_of(cases[k].text), expected[k] + "|") << utf8(cases[k].text);
        EXPECT_EQ(occurrences("! "), cases[k].errors) << utf8(cases[k].text) << "\n" << terminal();
        EXPECT_FALSE(arith_error);
    }
    // Every pushed subexpression and every intermediate glue was given back.
    EXPECT_EQ(var_used, used_before);
}

TEST_F(ExprTest, ErrorsAndWhatTheyLeave) {
    // The outermost \relax is consumed, anything else is left for the caller.
    EXPECT_EQ(value_of(U"\\numexpr 1+2 x"), "3|x");
    EXPECT_EQ(value_of(U"\\numexpr 1+2\\relax\\relax"), "3|\\relax ");
    // Inside parentheses the stray token is reported and left to be read.
    clear_output();
    EXPECT_EQ(value_of(U"\\numexpr (1+2 x"), "3|x");
    EXPECT_EQ(occurrences("! Missing ) inserted for expression."), 1);
    clear_output();
    // The first +1 overflows and the failure holds to the end of the expression: the second +1
    // does not make the value 1, and one error covers the whole.
    EXPECT_EQ(value_of(U"\\numexpr 2147483647+1+1\\relax"), "0|");
    EXPECT_EQ(occurrences("! Arithmetic overflow."), 1);
    // A glue overflow gives zero glue.
    clear_output();
    EXPECT_EQ(value_of(U"\\glueexpr 16000pt plus 1fil+1000pt\\relax"), "0.0pt|");
    EXPECT_EQ(occurrences("! Arithmetic overflow."), 1);
    // An error before the expression keeps arith_error as the caller had it.
    arith_error = true;
    value_of(U"\\numexpr 1\\relax");
    EXPECT_TRUE(arith_error);
    arith_error = false;
}

// Subtracting glue of a higher order takes its stretch or shrink as it stands, as
// TeX Live's engines do (documents are typeset the same in preview and final build).
TEST_F(ExprTest, SubtractingHigherOrderGlueTakesItAsItStands) {
    EXPECT_EQ(value_of(U"\\glueexpr 0pt - 0pt plus 1fil\\relax"), "0.0pt plus 1.0fil|");
    // Stretch and shrink are judged separately: 1fil outranks 2pt and replaces it, and 3fill
    // replaces the zero shrink, both with their sign unchanged.
    EXPECT_EQ(value_of(U"\\glueexpr 1pt plus 2pt - 0pt plus 1fil minus 3fill\\relax"),
              "1.0pt plus 1.0fil minus 3.0fill|");
    // In the other direction the subtracted 1pt ranks below 1fil and has no effect.
    EXPECT_EQ(value_of(U"\\glueexpr 1pt plus 1fil - 0pt plus 1pt\\relax"), "1.0pt plus 1.0fil|");
}

// The expressions coerce like any internal quantity; a minus sign before one
// negates it.
TEST_F(ExprTest, CoercionAndSign) {
    input(U"\\dimexpr 1pt\\relax");
    scan_int();
    // Read as an integer, a length counts scaled points, 65536 to the point.
    EXPECT_EQ(cur_val, 65536);
    input(U"-\\glueexpr 1pt plus 2pt\\relax");
    scan_normal_glue();
    // The sign reaches the stretch as well as the width.
    EXPECT_EQ(spec_text(cur_val), "-1.0pt plus -2.0pt");
    delete_glue_ref(cur_val);
    input(U"\\glueexpr 2pt plus 2pt\\relax");
    // Where a length is wanted, the glue gives its width and the stretch is dropped.
    scan_dimen(false, false, false);
    EXPECT_EQ(cur_val, pt(2));
    rest();
}

TEST(ExprArithmetic, QuotientFractAndAddOrSub) {
    struct q_row {
        int32_t n, d, q;
    };
    // Quotients round to the nearest integer, with halves going away from zero: 7/2 is 3.5 and
    // gives 4, -7/2 gives -4, 5/3 gives 2 and 4/3 gives 1.
    for (const q_row& r : std::vector<q_row>{{7, 2, 4}, {-7, 2, -4}, {7, -2, -4}, {-7, -2, 4}, {5, 3, 2}, {4, 3, 1},
                                             {2147483647, 1, 2147483647}, {-2147483647, 2, -1073741824}}) {
        arith_error = false;
        EXPECT_EQ(quotient(r.n, r.d), r.q) << r.n << "/" << r.d;
        EXPECT_FALSE(arith_error);
    }
    arith_error = false;
    EXPECT_EQ(quotient(1, 0), 0);
    EXPECT_TRUE(arith_error);

    struct f_row {
        int32_t x, n, d, max, result;
        bool overflow;
    };
    // fract gives x*n/d rounded as quotient rounds, and the product may exceed 32 bits: 7*5/3 is
    // 11.67 and gives 12. The limit applies to the result, so 0x3FFFFFFF*3/2 fails against
    // max_dimen. Overflow and a zero divisor both give 0 and set arith_error.
    for (const f_row& r : std::vector<f_row>{
             {2147483647, 2, 2, infinity, 2147483647, false},
             {7, 5, 3, infinity, 12, false},
             {-7, 5, 3, infinity, -12, false},
             {7, -5, -3, infinity, 12, false},
             {1, 3, 2, infinity, 2, false},
             {-1, 3, 2, infinity, -2, false},
             {123456789, 987654321, 1000000007, infinity, 121932630, false},
             {0x3FFFFFFF, 3, 2, max_dimen, 0, true},
             {2147483647, 2147483647, 2147483647, infinity, 2147483647, false},
             {1, 1, 0, infinity, 0, true},
             {0, 5, 7, infinity, 0, false},
         }) {
        arith_error = false;
        EXPECT_EQ(fract(r.x, r.n, r.d, r.max), r.result) << r.x << "*" << r.n << "/" << r.d;
        EXPECT_EQ(arith_error, r.overflow) << r.x << "*" << r.n << "/" << r.d;
    }

    arith_error = false;
    // The third argument is the largest magnitude allowed, itself included, and the fourth asks
    // for subtraction. A 0 can be a true sum, as with infinity and -infinity, or the mark of an
    // overflow, as with infinity+1; arith_error tells them apart.
    EXPECT_EQ(add_or_sub(max_dimen, 0, max_dimen, false), max_dimen);
    EXPECT_EQ(add_or_sub(-max_dimen, 1, max_dimen, true), 0);
    EXPECT_TRUE(arith_error);
    arith_error = false;
    EXPECT_EQ(add_or_sub(5, 7, infinity, true), -2);
    EXPECT_EQ(add_or_sub(infinity, -infinity, infinity, false), 0);
    EXPECT_FALSE(arith_error);
    EXPECT_EQ(add_or_sub(infinity, 1, infinity, false), 0);
    EXPECT_TRUE(arith_error);
    arith_error = false;
}

}  // namespace
