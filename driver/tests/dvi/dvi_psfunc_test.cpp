// PostScript calculator functions: the operators, if and ifelse, clipping to the
// domain and range, pgf's colour wheel program, and programs that must fail.
#include "dvi_psfunc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Compiles with one or two inputs over [-100, 100] and n outputs over [-1000, 1000].
ps_function compile(const std::string& program, int inputs, int outputs, std::string* why = nullptr) {
    // A compile failure is only an EXPECT, so the function is still filled in and returned, and
    // the evaluation that follows can report too. Programs that are meant to be refused must call
    // ps_function_compile directly, as the last test does.
    ps_function f;
    std::string reason;
    EXPECT_TRUE(ps_function_compile(program.data(), program.size(), &f, &reason)) << program << ": " << reason;
    if (why) *why = reason;
    f.inputs = inputs;
    f.outputs = outputs;
    // The bounds are pairs of low and high. They are set for four inputs and eight outputs
    // whatever the counts above are, so a caller may tighten single entries afterwards.
    for (int i = 0; i < 4; i++) f.domain[2 * i] = -100, f.domain[2 * i + 1] = 100;
    for (int i = 0; i < 8; i++) f.range[2 * i] = -1000, f.range[2 * i + 1] = 1000;
    return f;
}

// Starts the output as NAN, which equals no expected value, so an evaluation that fails without
// writing a result can't pass the comparison by luck.
double eval1(const std::string& program, double x) {
    ps_function f = compile(program, 1, 1);
    double out = NAN;
    EXPECT_TRUE(ps_function_eval(f, &x, &out)) << program;
    return out;
}

// The input is on the stack before the program runs, and one value must remain for the output.
// With input 2, "7 exch idiv" turns 2 7 into 7 2 and leaves 3. Programs that push operands of
// their own therefore end in "exch pop" to drop the input. Angles are in degrees: 90 sin is 1.
TEST(PsFunction, OperatorsAndConditionals) {
    struct Case {
        const char* program;
        double in, out;
    } cases[] = {
        {"{ 2 add }", 3, 5},
        {"{ 3 sub }", 3, 0},
        {"{ dup mul }", -4, 16},
        {"{ 4 div }", 2, 0.5},
        {"{ 7 exch idiv }", 2, 3},
        {"{ 7 exch mod }", 4, 3},
        {"{ abs neg }", 2, -2},
        {"{ 90 sin exch pop }", 0, 1},
        {"{ 0 cos add }", 1, 2},
        {"{ 1 atan }", 1, 45},
        {"{ -1 atan }", 0, 180},
        {"{ 2 exch exp }", 3, 8},
        {"{ sqrt }", 16, 4},
        {"{ floor }", -1.5, -2},
        {"{ ceiling }", -1.5, -1},
        {"{ round }", 2.5, 3},
        {"{ truncate }", -2.7, -2},
        {"{ cvi cvr }", 2.7, 2},
        {"{ 1 exch bitshift }", 3, 8},
        {"{ 6 3 and 5 xor exch pop }", 0, 7},
        {"{ 0 gt { 1 } { -1 } ifelse }", 5, 1},
        {"{ 0 gt { 1 } { -1 } ifelse }", -5, -1},
        {"{ dup 0 lt { neg } if }", -3, 3},
        {"{ dup 1 eq true and { pop 10 } if }", 1, 10},
        {"{ 1 2 3 3 1 roll pop pop add }", 0, 3},  // roll: 3 1 2
        {"{ pop 1 2 2 copy add add add }", 0, 6},
        {"{ 5 6 2 index add add exch pop }", 1, 12},
        {"{ dup 1 gt { dup 2 gt { 30 } { 20 } ifelse } { 10 } ifelse exch pop }", 1.5, 20},
        {"{ dup 1 gt { dup 2 gt { 30 } { 20 } ifelse } { 10 } ifelse exch pop }", 3, 30},
        {"{ dup 1 gt { dup 2 gt { 30 } { 20 } ifelse } { 10 } ifelse exch pop }", 0, 10},
        {"{ 1000 add }", 200, 1100 > 1000 ? 1000 : 0},  // the input clips to 100, the output to 1000
    };
    for (const Case& k : cases) EXPECT_DOUBLE_EQ(eval1(k.program, k.in), k.out) << k.program << " at " << k.in;
}

// What pgf writes for its colour wheel: the hue is the angle of x over y
// ("x y atan"), at full saturation.
TEST(PsFunction, PgfsColourWheel) {
    // The first conditional avoids atan at the origin, where x is kept as the hue instead. The hue
    // times 6 is split into a whole sector and a fraction, and the nested conditionals compare the
    // sector with 0.5, 1.5 and so on to pick the order of the three results. For x 1 and y 10 the
    // angle is 5.71 degrees, which gives 0.095: sector 0, so red is 1, green is the fraction and
    // blue is 0.
    const std::string wheel =
        "{ 2 copy abs exch abs add 0.0001 ge {atan 360.0 div} { pop } ifelse 1.0 1.0 3 2 roll 6.0 mul dup 4 1 roll "
        "floor cvr dup 5 1 roll 3 index sub neg 1.0 3 index sub 2 index mul 6 1 roll dup 3 index mul neg 1.0 add 2 "
        "index mul 7 1 roll neg 1.0 add 2 index mul neg 1.0 add 1 index mul 7 2 roll pop pop dup 0.5 le { pop exch "
        "pop } { dup 1.5 le { pop exch 4 1 roll exch pop } { dup 2.5 le { pop 4 1 roll pop } { dup 3.5 le { pop "
        "exch 4 2 roll pop } { dup 4.5 le { pop exch pop 3 -1 roll } { pop 3 1 roll exch pop } ifelse } ifelse } "
        "ifelse } ifelse } ifelse }";
    ps_function f = compile(wheel, 2, 3);
    for (int i = 0; i < 6; i++) f.range[i] = i % 2;  // [0 1] each
    struct Case {
        double x, y, r, g, b;
    } cases[] = {
        {0.001, 10, 1, 0, 0},   // hue 0: red
        {1, 10, 1, 0.095, 0},   // hue 5.7 degrees: red with a little green
        {0.001, -10, 0, 1, 1},  // hue 180: cyan
        {10, 0.001, 0.5, 1, 0},  // hue 90: between yellow and green
    };
    for (const Case& k : cases) {
        const double in[2] = {k.x, k.y};
        double out[3];
        ASSERT_TRUE(ps_function_eval(f, in, out)) << k.x << " " << k.y;
        EXPECT_NEAR(out[0], k.r, 0.01);
        EXPECT_NEAR(out[1], k.g, 0.01);
        EXPECT_NEAR(out[2], k.b, 0.01);
    }
}

TEST(PsFunction, BadProgramsAndFailingEvaluations) {
    // A program needs its outer braces and known operators. An inner block is accepted only as the
    // operand of a conditional: one block for if, two for ifelse.
    for (const char* bad : {"1 add", "{ 1 add", "{ frobnicate }", "{ { 1 } }", "{ 1 { 2 } }", "{ { 1 } { 2 } if }",
                            "{ { 1 } ifelse }"}) {
        ps_function f;
        std::string why;
        EXPECT_FALSE(ps_function_compile(bad, std::strlen(bad), &f, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
    // Forty more braces are opened inside the outer one. The length passed is theirs plus the 7
    // characters of "{ true ", and the joined string lives until the call has returned.
    const std::string deep = std::string(40, '{');
    ps_function f;
    std::string why;
    EXPECT_FALSE(ps_function_compile(("{ true " + deep).data(), deep.size() + 7, &f, &why));
    for (const char* failing : {"{ pop pop }", "{ 0 div }", "{ 0 idiv }", "{ 1 2 }", "{ true }", "{ 1 add if }",
                                "{ -1 sqrt }", "{ 200 index }", "{ 1 true add }", "{ 0 0 { 1 } if }"}) {
        SCOPED_TRACE(failing);
        ps_function g;
        // Either stage may refuse these programs. One that compiles goes on to evaluation, which
        // must fail: "{ 1 2 }" leaves three values for one output, and "{ 0 0 { 1 } if }" gives if
        // a number where it needs a boolean.
        if (!ps_function_compile(failing, std::strlen(failing), &g, &why)) continue;
        g.inputs = g.outputs = 1;
        g.domain[0] = g.range[0] = -10;
        g.domain[1] = g.range[1] = 10;
        double in = 1, out = 0;
        EXPECT_FALSE(ps_function_eval(g, &in, &out));
    }
    // The stack is bounded.
    std::string grow = "{";
    // Two hundred dups on one input would need 201 stack entries. The program itself must compile,
    // so the refusal has to come from the evaluation.
    for (int i = 0; i < 200; i++) grow += " dup";
    grow += " }";
    ps_function g = compile(grow, 1, 1);
    double in = 1, out = 0;
    EXPECT_FALSE(ps_function_eval(g, &in, &out));
}

}  // namespace
