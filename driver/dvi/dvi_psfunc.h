// PostScript calculator functions (PDF function type 4), as picture packages
// give them in pdf:stream specials for function-based shadings: the program
// "{ ... }" compiled once into a flat list of operations (if and ifelse become
// jumps), then evaluated on a bounded stack of numbers and booleans.
//
// A compiled function is immutable; evaluation keeps its state on the caller's
// stack frame, so one function may be evaluated any number of times. Untrusted
// input: programs are bounded in length and nesting, evaluation in stack depth,
// and every error (unknown operator, stack underflow or overflow, wrong operand
// kind) is a failed evaluation, never a crash.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct ps_function {
    enum Code : int {
        PUSH, JUMP, JUMP_UNLESS,  // JUMP_UNLESS pops a boolean
        ABS, ADD, ATAN, CEILING, COS, CVI, CVR, DIV, EXP, FLOOR, IDIV, LN, LOG, MOD, MUL, NEG, ROUND, SIN, SQRT, SUB,
        TRUNCATE, AND, OR, NOT, XOR, BITSHIFT, EQ, GE, GT, LE, LT, NE, TRUE, FALSE, COPY, DUP, EXCH, INDEX, POP, ROLL,
    };
    struct Op {
        int code;
        double value;  // PUSH: the number; jumps: the target
    };
    std::vector<Op> ops;
    int inputs = 0, outputs = 0;
    double domain[2 * 4] = {0};  // inputs pairs
    double range[2 * 8] = {0};   // outputs pairs
};

enum : int { PS_FUNCTION_MAX_OPS = 4096, PS_FUNCTION_STACK = 100 };

// Compiles the program text (from its "{" to its "}"); false with a reason.
bool ps_function_compile(const char* text, size_t length, ps_function* out, std::string* why);
// Evaluates with inputs clipped to the domain, outputs clipped to the range;
// false when the program fails or leaves other than `outputs` numbers.
bool ps_function_eval(const ps_function& f, const double* in, double* out);
