// Conditionals: the tests, \unless, skipping of nested conditionals, and the
// \fi, \else and \or errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expansion_fixture.h"
#include "qvtest/support.h"
#include "xetex_reference.h"

namespace {

using namespace qx;
using qxtest::EdefCase;
using qxtest::ExpansionTest;

// Expands short inputs inside an \edef and compares the resulting text with an expected string.
// The table tests hand rows of definitions, input and expected text to check_edef_table, while the
// error test walks its own rows so that it can also compare the reported errors and the
// conditional stack. The later tests read tokens one at a time or turn tracing on, and look at the
// globals cond_ptr, if_limit and cur_if or at the trace lines. Where the xetex program is
// available, the error and trace tests check their expected values against it as well.
class CondTest : public ExpansionTest {};

TEST_F(CondTest, TestsAndUnlessAgreeWithXetex) {
    // Definitions made by a row stay in force for the rows after it, so the first row sets \a, \b,
    // \c and ~ for the whole table and the order matters. For example \ifx\a\b is false because \a
    // takes an argument, and \ifx\b\c is true because both bodies are x; left undefined, all three
    // would compare equal. In the \ifincsname row the test is true inside \csname, so the name
    // built is b and \b expands to x.
    check_edef_table({
        {{{U"a", U"#1{[#1]}"}, {U"b", U"{x}"}, {U"c", U"{x}"}, {U"~", U"{a}"}}, U"\\if\\relax\\par T\\else F\\fi", "T"},
        {{}, U"\\if aaT\\else F\\fi\\if abT\\else F\\fi", "TF"},
        {{}, U"\\ifcat abT\\else F\\fi\\ifcat a1T\\else F\\fi", "TF"},
        {{}, U"\\if~aT\\else F\\fi\\if\\noexpand~a T\\else F\\fi", "TF"},
        {{}, U"\\ifcat\\noexpand~~T\\else F\\fi", "F"},
        {{}, U"\\ifx\\a\\b T\\else F\\fi\\ifx\\b\\c T\\else F\\fi\\ifx\\b\\relax T\\else F\\fi", "FTF"},
        {{}, U"\\ifx\\undefinedp\\undefinedq T\\else F\\fi\\ifx aaT\\else F\\fi\\ifx abT\\else F\\fi", "TTF"},
        {{}, U"\\unless\\ifx\\a\\b T\\else F\\fi\\unless\\ifx\\b\\c T\\else F\\fi", "TF"},
        {{}, U"\\iftrue a\\else b\\fi\\iffalse a\\else b\\fi\\unless\\iftrue a\\else b\\fi", "abb"},
        {{}, U"\\ifdefined\\b T\\else F\\fi\\ifdefined\\zzz T\\else F\\fi\\unless\\ifdefined\\zzz T\\fi", "TFT"},
        {{}, U"\\ifcsname b\\endcsname T\\else F\\fi\\ifcsname qqq\\endcsname T\\else F\\fi\\ifdefined\\qqq T\\else F\\fi",
         "TFF"},
        {{}, U"\\iffalse \\iftrue a\\else b\\fi c\\else d\\fi", "d"},
        {{}, U"\\iftrue a\\iffalse b\\else c\\fi d\\else e\\fi", "acd"},
        {{}, U"\\iffalse\\ifx\\else\\or\\fi\\else y\\fi", "y"},
        {{}, U"\\ifincsname T\\else F\\fi\\csname\\ifincsname b\\else c\\fi\\endcsname", "Fx"},
        {{}, U"\\ifprimitive\\relax T\\else F\\fi\\ifprimitive\\b T\\else F\\fi\\ifprimitive a T\\else F\\fi", "TFF"},
        {{}, U"\\unless\\ifprimitive\\b T\\else F\\fi", "T"},
    });
}

TEST_F(CondTest, NumericTestsAndCasesAgreeWithXetex) {
    // A nested \ifcase keeps its own \or: with case 1 outside, the \or between x and y is skipped
    // and b is chosen. In \ifnum 1=1\fi the \fi arrives while the second number is still being
    // read, before the test has a value, so a \relax is inserted to end the number and ends up in
    // the result. 1in is 72.27pt, hence greater than 72pt.
    check_edef_table({
        {{}, U"\\ifnum 1<2 T\\else F\\fi\\ifnum1<2T\\else F\\fi", "TT"},
        {{}, U"\\ifnum 3>2T\\fi\\ifnum 2=2T\\fi\\ifnum 2<-5T\\else F\\fi", "TTF"},
        {{}, U"\\unless\\ifnum 1>2 T\\fi\\unless\\ifnum 1<2 T\\else F\\fi", "TF"},
        {{}, U"\\ifdim 1pt<2pt T\\fi\\ifdim 1.5pt=1.5pt T\\fi\\ifdim 1in>72pt T\\fi", "TTT"},
        {{}, U"\\ifodd 3 T\\fi\\ifodd -3 T\\fi\\ifodd 2 T\\else F\\fi\\unless\\ifodd 0 T\\fi", "TTFT"},
        {{}, U"\\ifcase 2 a\\or b\\or c\\else d\\fi", "c"},
        {{}, U"\\ifcase -1 a\\or b\\else d\\fi", "d"},
        {{}, U"\\ifcase 5 a\\or b\\or c\\fi", ""},
        {{}, U"\\ifcase 0 a\\or b\\fi", "a"},
        {{}, U"\\ifcase 1 \\ifcase 0 x\\or y\\fi\\or b\\fi", "b"},
        {{}, U"\\ifcase 1 a\\or \\ifcase 1 x\\or y\\fi\\else z\\fi", "y"},
        {{}, U"\\ifnum 1=1\\fi", "\\relax "},
        {{}, U"\\ifvoid0 T\\fi\\ifhbox0 T\\else F\\fi\\ifvbox 300 T\\else F\\fi\\ifvoid 300 T\\fi", "TFFT"},
        {{}, U"\\ifeof 3 T\\fi\\unless\\ifeof 15 T\\else F\\fi", "TF"},
    });
}

TEST_F(CondTest, IfcsnameCreatesNothing) {
    // \csname would enter an unknown name as a new control sequence; \ifcsname must look it up
    // without doing so, which the unchanged count shows.
    int32_t before = cs_count;
    EXPECT_EQ(edef(U"\\ifcsname neverseen\\endcsname T\\else F\\fi"), "F");
    EXPECT_EQ(cs_count, before);
}

TEST_F(CondTest, MisplacedFiElseAndOrAreErrors) {
    struct Row {
        std::u32string text;
        std::string expected;
        std::vector<std::string> errors;
    };
    const Row rows[] = {
        {U"\\fi x", "x", {"! Extra \\fi."}},
        {U"\\else x", "x", {"! Extra \\else."}},
        {U"\\iffalse a\\or b\\else c\\fi", "c", {"! Extra \\or."}},
        {U"\\iftrue a\\else b\\fi\\fi", "a", {"! Extra \\fi."}},
        {U"\\ifnum 1 2 T\\else F\\fi", "F", {"! Missing = inserted for \\ifnum."}},
        {U"\\ifdim 1pt 1pt T\\else F\\fi", "T", {"! Missing = inserted for \\ifdim."}},
        {U"\\unless\\ifcase 0 a\\fi", "a", {"! You can't use `\\unless' before `\\ifcase'."}},
    };
    for (const Row& row : rows) {
        clear_output();
        EXPECT_EQ(edef(row.text), row.expected) << qxtest::ascii(row.text);
        EXPECT_EQ(errors(), row.errors) << qxtest::ascii(row.text);
        // Errors must not leave a conditional open, or the next row would start inside it.
        EXPECT_EQ(cond_ptr, null_pointer);
        if (!qvtest::reference_available("xetex")) continue;
        // The same text goes to xetex as an \edef followed by \show, so one run yields both the
        // value and the error messages.
        std::string body = "\\edef\\x{" + qxtest::ascii(row.text) + "}\\show\\x";
        EXPECT_EQ(qxtest::reference_shows(body), std::vector<std::string>{row.expected});
        EXPECT_EQ(qxtest::reference_errors(body), row.errors);
    }
}

TEST_F(CondTest, ConditionStackRecordsLimitsAndUnwinds) {
    feed(U"\\iftrue\\iffalse\\else x");
    get_x_token();  // \iftrue opens, \iffalse opens and skips to \else
    EXPECT_NE(cond_ptr, null_pointer);
    // if_limit and cur_if describe the innermost conditional. When another opens, the outer one's
    // limit is saved in the type field of the new stack node, which is where the outer value is
    // read below.
    EXPECT_EQ(if_limit, fi_code);       // the inner one is past its \else
    EXPECT_EQ(cur_if, if_false_code);
    EXPECT_EQ(type(cond_ptr), else_code);  // the outer one may still see \else
    feed(U"\\fi\\fi y");
    // Each \fi expands to nothing and pops one level, so this single call closes both conditionals
    // on its way to y.
    get_x_token();
    EXPECT_EQ(cond_ptr, null_pointer);
    EXPECT_EQ(if_limit, 0);
}

}  // namespace

namespace {

using namespace qx;

class CondTraceTest : public qxtest::ExpansionTest {};

// \tracingcommands=2 and \tracingifs=1 show each expandable command, the value of
// each test and the case number, as xetex's log shows them.
TEST_F(CondTraceTest, TracingShowsTestsValuesAndCases) {
    const std::u32string text =
        U"\\ifnum1<2 a\\else b\\fi\\ifcase 2 x\\or y\\or z\\fi\\unless\\ifx\\a\\a c\\fi"
        U"\\expandafter\\a\\csname relax\\endcsname";
    const std::vector<std::string> expected = {
        "{\\ifnum: (level 1) entered on line 2}",
        "{true}",
        "{\\else: \\ifnum (level 1) entered on line 2}",
        "{\\fi: \\ifnum (level 1) entered on line 2}",
        "{\\ifcase: (level 1) entered on line 2}",
        "{case 2}",
        "{\\or: \\ifcase (level 1) entered on line 2}",
        "{\\or: \\ifcase (level 1) entered on line 2}",
        "{\\fi: \\ifcase (level 1) entered on line 2}",
        "{\\unless}",
        "{\\unless\\ifx: (level 1) entered on line 2}",
        "{false}",
        "{\\fi: \\unless\\ifx (level 1) entered on line 2}",
        "{\\expandafter}",
        "{\\csname}",
    };
    define(U"a", U"{A}");
    int_par(tracing_commands_code) = 2;
    int_par(tracing_ifs_code) = 1;
    // The trace names the mode when it differs from the one last shown; making them equal keeps
    // that prefix out of the first line.
    shown_mode = cur_list.mode;
    line = 2;
    clear_output();
    EXPECT_EQ(edef(text), "azA\\relax ");
    std::vector<std::string> lines;
    std::string out = terminal();
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        // Empty lines are dropped, so line breaks printed around the trace do not count as
        // entries.
        if (end > at) lines.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_EQ(lines, expected);

    if (!qvtest::reference_available("xetex")) return;
    std::string log = qxtest::xetex_initex_log(
        "\\catcode`\\{=1 \\catcode`\\}=2 \\def\\a{A}\\tracingcommands=2 \\tracingifs=1 \\shipout\\hbox{}%\n"
        "\\edef\\x{" + qxtest::ascii(text) + "}\\tracingcommands=0\n\\end\n");
    // \tracingcommands=2 is not itself traced, since tracing is still off when it is read; the
    // first such entry is therefore the =0 after the \edef and marks the end of the part to
    // compare.
    size_t from = log.find("{\\ifnum");
    size_t to = log.find("{\\tracingcommands}");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    std::string reference = log.substr(from, to - from);
    std::string ours;
    // This joins the expected list, not the engine's output; the engine's lines were already
    // compared with that list above.
    for (const std::string& l : expected) ours += l + "\n";
    EXPECT_EQ(reference, ours);
}

}  // namespace
