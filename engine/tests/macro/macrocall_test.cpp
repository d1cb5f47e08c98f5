// Macro calls: argument matching, brace stripping, the \par rules, the three
// errors and the \tracingmacros display, checked against xetex where it runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expansion_fixture.h"
#include "qvtest/support.h"

namespace {

using namespace qx;
using qxtest::ExpansionTest;

class MacroCallTest : public ExpansionTest {};

std::string utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) out += static_cast<char>(c);  // the cases are ASCII
    return out;
}

struct CallCase {
    std::u32string_view definition;  // after \def\a
    std::u32string_view call;        // expanded as by \edef
    const char* expected;
};

// Delimited and undelimited arguments, brace stripping, partial delimiter
// matches, literal text after the name and "#{".
const CallCase kCalls[] = {
    {U"#1.#2.{[#1|#2]}", U"\\a a.b.c", "[a|b]c"},
    {U"#1.#2{[#1|#2]}", U"\\a a.b.c", "[a|b].c"},
    {U"#1#2{[#1|#2]}", U"\\a  x  {y}z", "[x|y]z"},
    {U"#1.{[#1]}", U"\\a{x}{y}.", "[{x}{y}]"},
    {U"#1.{[#1]}", U"\\a{x}.", "[x]"},
    {U"#1.{[#1]}", U"\\a {x} .", "[{x} ]"},
    {U"#1.{[#1]}", U"\\a .", "[]"},
    {U"#1ab{[#1]}", U"\\a xaab!", "[xa]!"},
    {U"#1aab{[#1]}", U"\\a aaab!", "[a]!"},
    {U"#1aab{[#1]}", U"\\a abaab!", "[ab]!"},
    {U"#1aab{[#1]}", U"\\a aabaab!", "[]aab!"},
    {U"#1\\end{[#1]}", U"\\a x{\\end}\\end", "[x{\\end }]"},
    {U"1#1{[#1]}", U"\\a1x", "[x]"},
    {U"#1#{[#1]}", U"\\a x{y}", "[x]{y}"},
    {U"#1#2#3{#3#2#1}", U"\\a abc", "cba"},
    {U"#1 #2.{[#1|#2]}", U"\\a x y.", "[x|y]"},
    {U"#1{[#1]}", U"\\a\\relax", "[\\relax ]"},
    {U"#1{(#1)}", U"\\a{\\a{x}}", "((x))"},
    {U"#1.#2.{[#1|#2]}", U"\\a{a}.{b}.", "[a|b]"},
    {U"#1#2{[#1|#2]}", U"\\a{}{}", "[|]"},
    {U"#1abac{[#1]}", U"\\a ababac!", "[ab]!"},
    {U"#1abac{[#1]}", U"\\a abababac!", "[abab]!"},
    {U"#1\\relax\\par{[#1]}", U"\\a a\\relax b\\relax\\par!", "[a\\relax b]!"},
    {U"#1#2.{[#1|#2]}", U"\\a {x}y z.", "[x|y z]"},
    {U"#1 {[#1]}", U"\\a x y", "[x]y"},
    {U"#1.{[#1]}", U"\\a {{x}}.", "[{x}]"},
};

TEST_F(MacroCallTest, ArgumentsMatchTheirDelimiters) {
    std::string reference_body;
    for (const CallCase& c : kCalls) {
        define(U"a", c.definition);
        EXPECT_EQ(edef(c.call), c.expected) << utf8(c.definition) << " called as " << utf8(c.call);
        reference_body += "\\def\\a" + utf8(c.definition) + "\\edef\\x{" + utf8(c.call) + "}\\show\\x\n";
    }
    EXPECT_TRUE(errors().empty());
    if (!qvtest::reference_available("xetex")) return;
    std::vector<std::string> reference = qxtest::reference_shows(reference_body);
    ASSERT_EQ(reference.size(), std::size(kCalls));
    for (size_t k = 0; k < reference.size(); ++k) EXPECT_EQ(reference[k], kCalls[k].expected) << "case " << k;
}

struct ErrorCase {
    std::u32string_view definition;
    bool is_long;
    std::u32string_view call;
    std::vector<std::string> errors;
    const char* expected;
};

TEST_F(MacroCallTest, ParAndMismatchErrorsDropTheCall) {
    const ErrorCase cases[] = {
        {U"#1.{[#1]}", false, U"\\a x\\par y.", {"! Paragraph ended before \\a was complete."}, "\\par y."},
        {U"#1.{[#1]}", true, U"\\a x\\par y.", {}, "[x\\par y]"},
        {U"#1{[#1]}", false, U"\\a{x\\par}", {"! Paragraph ended before \\a was complete."}, "\\par "},
        {U"#1{[#1]}", true, U"\\a{x\\par}", {}, "[x\\par ]"},
        {U"1#1{[#1]}", false, U"\\a2x", {"! Use of \\a doesn't match its definition."}, "x"},
        {U"#1#2{[#1|#2]}", false, U"\\a x}",
         {"! Argument of \\a has an extra }.", "! Paragraph ended before \\a was complete."}, "\\par "},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(utf8(c.definition) + " called as " + utf8(c.call));
        define(U"a", c.definition, c.is_long ? long_call : call);
        clear_output();
        align_state = 1000000;
        EXPECT_EQ(edef(c.call), c.expected);
        EXPECT_EQ(errors(), c.errors);
        if (!qvtest::reference_available("xetex")) continue;
        std::string body = std::string(c.is_long ? "\\long" : "") + "\\def\\a" + utf8(c.definition) + "\\edef\\x{" +
                           utf8(c.call) + "}\\show\\x";
        std::vector<std::string> shows = qxtest::reference_shows(body);
        ASSERT_EQ(shows.size(), 1u);
        EXPECT_EQ(shows[0], c.expected);
        std::vector<std::string> reference = qxtest::reference_errors(body);
        std::erase(reference, "! Too many }'s.");  // the reference's main control meets the spare brace
        EXPECT_EQ(reference, c.errors);
    }
}

TEST_F(MacroCallTest, TracingShowsTheCallAndEachArgument) {
    define(U"a", U"#1.#2{[#1|#2]}");
    int_par(tracing_macros_code) = 1;
    clear_output();
    EXPECT_EQ(edef(U"\\a x.{y}"), "[x|y]");
    EXPECT_EQ(terminal(), "\n\\a #1.#2->[#1|#2]\n#1<-x\n#2<-y\n");

    // With \tracingstacklevels the call line starts with "~" and a dot per input level.
    int_par(tracing_stack_levels_code) = 5;
    clear_output();
    int32_t depth = input_ptr + 1;  // the braced line fed by edef is one level up
    edef(U"\\a x.y");
    EXPECT_EQ(terminal(), "\n~" + std::string(depth, '.') + "\\a #1.#2->[#1|#2]\n#1<-x\n#2<-y\n");
}

TEST_F(MacroCallTest, ProtectedMarkerIsNotPartOfTheParameterText) {
    define(U"a", U"#1.{[#1]}");
    make_protected(U"a");
    // \edef keeps it unexpanded; called directly, it takes its argument as usual.
    EXPECT_EQ(edef(U"\\a x."), "\\a x.");
    feed(U"\\a y.!");
    get_x_token();
    EXPECT_EQ(cur_tok, other_token + '[');
    EXPECT_TRUE(errors().empty());
}

}  // namespace

namespace {

using namespace qx;

class OuterMacroTest : public qxtest::ExpansionTest {};

// An \outer macro in an argument: the tokenizer reports the runaway argument and
// inserts \par, which ends the call without a message of its own; the \outer
// macro, read again, then ends the enclosing definition the same way.
TEST_F(OuterMacroTest, OuterMacroInAnArgumentEndsTheCallQuietly) {
    define(U"o", U"{O}", outer_call);
    define(U"a", U"#1.{[#1]}");
    clear_output();
    EXPECT_EQ(edef(U"\\a x\\o y."), " ");  // the \outer macro stands as a space for the definition
    const std::vector<std::string> expected = {"! Forbidden control sequence found while scanning use of \\a.",
                                               "! Forbidden control sequence found while scanning definition of \\x."};
    EXPECT_EQ(errors(), expected);
    EXPECT_NE(terminal().find("Runaway argument?\nx\n"), std::string::npos);
    if (!qvtest::reference_available("xetex")) return;
    std::string body = "\\outer\\def\\o{O}\\def\\a#1.{[#1]}\\edef\\x{\\a x\\o y.}\\show\\x";
    EXPECT_EQ(qxtest::reference_shows(body), std::vector<std::string>{" "});
    std::vector<std::string> reference = qxtest::reference_errors(body);
    std::erase(reference, "! Too many }'s.");
    EXPECT_EQ(reference, expected);
}

}  // namespace
