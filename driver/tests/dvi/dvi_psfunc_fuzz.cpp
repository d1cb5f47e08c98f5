// Calculator programs mutated at random: compiling and evaluating them never
// reads outside the program, never overruns the stack and ends, whatever the
// program says; jumps stay inside the compiled list.
#include "dvi_psfunc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qvtest/support.h"

namespace {

// Starting from nearly valid programs lets many mutants get past the compiler. The nested ifelse
// in the first one gives jumps to disturb.
const std::vector<std::string> seeds = {
    "{ 2 copy abs exch abs add 0.0001 ge {atan 360.0 div} { pop } ifelse 1.0 1.0 3 2 roll 6.0 mul dup 4 1 roll "
    "floor cvr dup 5 1 roll 3 index sub neg 1.0 3 index sub 2 index mul 6 1 roll dup 3 index mul neg 1.0 add 2 "
    "index mul 7 1 roll neg 1.0 add 2 index mul neg 1.0 add 1 index mul 7 2 roll pop pop dup 0.5 le { pop exch "
    "pop } { dup 1.5 le { pop exch 4 1 roll exch pop } { pop 3 1 roll exch pop } ifelse } ifelse }",
    "{ 2 copy mul 0.5 mul sin 1 add 2 div 3 1 roll pop pop 0.5 exch 0.8 }",
    "{ dup 0 lt { neg } if sqrt exch 7 mod exch 2 idiv bitshift cvi true and }",
    "{ 1 2 3 4 4 -2 roll 2 index exch ln log exp atan cos ceiling round truncate xor }",
};
// Numbers such as -1 and 100 turn up as counts for roll, index and copy, and 1e308 is close to
// where a double overflows.
const std::string words[] = {"{", "}", "if", "ifelse", "dup", "pop", "exch", "roll", "index", "copy", "add",
                             "mul", "div", "idiv", "mod", "atan", "sqrt", "true", "false", "not", "eq", "1", "-1",
                             "0", "3", "100", "1e308", "ln"};

std::string mutate(std::mt19937& rng) {
    std::string s = seeds[rng() % seeds.size()];
    const int edits = 1 + int(rng() % 6);
    for (int i = 0; i < edits; i++) {
        // The position may equal the length, which is right for an insertion at the end. Erasing
        // and overwriting reduce it modulo the length, hence their checks for an empty string.
        const size_t at = rng() % (s.size() + 1);
        switch (rng() % 3) {
            case 0: s.insert(at, " " + words[rng() % (sizeof words / sizeof words[0])] + " "); break;
            case 1:
                if (!s.empty()) s.erase(at % s.size(), 1 + rng() % 8);
                break;
            default:
                // Any 7-bit character, the zero byte included, so the compiler must go by the
                // length.
                if (!s.empty()) s[at % s.size()] = char(rng() % 128);
                break;
        }
    }
    return s;
}

TEST(PsFunctionFuzz, MutatedProgramsCompileAndRunWithinBounds) {
    qvtest::FuzzLoop loop("psfunc", 13);
    std::mt19937 rng(uint32_t(loop.seed()));
    while (loop.running()) {
        const std::string program = mutate(rng);
        loop.trying(program);
        // Exactly the program's bytes, so reading past them is caught by sanitizers.
        std::vector<char> bytes(program.begin(), program.end());
        ps_function f;
        std::string why;
        if (!ps_function_compile(bytes.data(), bytes.size(), &f, &why)) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_LE(f.ops.size(), size_t(PS_FUNCTION_MAX_OPS));
        // A target equal to the number of operations is allowed: it jumps to the end.
        for (const auto& op : f.ops)
            if (op.code == ps_function::JUMP || op.code == ps_function::JUMP_UNLESS)
                ASSERT_LE(op.value, double(f.ops.size()));
        // The compiler sees only the program text, so the counts, domain and range are filled in
        // by hand.
        f.inputs = 2;
        f.outputs = 1 + int(rng() % 4);
        for (int i = 0; i < 4; i++) f.domain[2 * i] = -10, f.domain[2 * i + 1] = 10;
        for (int i = 0; i < 8; i++) f.range[2 * i] = 0, f.range[2 * i + 1] = 1;
        // Values from -10 to 10 in hundredths. The cast to int comes first, as the unsigned
        // remainder would wrap below 1000.
        const double in[2] = {double(int(rng() % 2001) - 1000) / 100, double(int(rng() % 2001) - 1000) / 100};
        double out[8];
        // Evaluation may fail; only a success promises outputs inside the range. The comparison
        // also rejects NaN.
        if (ps_function_eval(f, in, out))
            for (int i = 0; i < f.outputs; i++) ASSERT_TRUE(out[i] >= 0 && out[i] <= 1);
    }
}

}  // namespace
