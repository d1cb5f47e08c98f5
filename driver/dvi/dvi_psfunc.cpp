// PostScript calculator functions (see dvi_psfunc.h).
#include "dvi_psfunc.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Each nested brace is one recursive call of block, so this bounds the native stack that a
// document can make the compiler use.
constexpr int kMaxNesting = 32;

// The words "if" and "ifelse" are absent on purpose: block turns them into jumps, and they have no
// operator of their own.
struct Word {
    const char* text;
    int code;
};
constexpr Word kWords[] = {
    {"abs", ps_function::ABS},         {"add", ps_function::ADD},       {"atan", ps_function::ATAN},
    {"ceiling", ps_function::CEILING}, {"cos", ps_function::COS},       {"cvi", ps_function::CVI},
    {"cvr", ps_function::CVR},         {"div", ps_function::DIV},       {"exp", ps_function::EXP},
    {"floor", ps_function::FLOOR},     {"idiv", ps_function::IDIV},     {"ln", ps_function::LN},
    {"log", ps_function::LOG},         {"mod", ps_function::MOD},       {"mul", ps_function::MUL},
    {"neg", ps_function::NEG},         {"round", ps_function::ROUND},   {"sin", ps_function::SIN},
    {"sqrt", ps_function::SQRT},       {"sub", ps_function::SUB},       {"truncate", ps_function::TRUNCATE},
    {"and", ps_function::AND},         {"or", ps_function::OR},         {"not", ps_function::NOT},
    {"xor", ps_function::XOR},         {"bitshift", ps_function::BITSHIFT}, {"eq", ps_function::EQ},
    {"ge", ps_function::GE},           {"gt", ps_function::GT},         {"le", ps_function::LE},
    {"lt", ps_function::LT},           {"ne", ps_function::NE},         {"true", ps_function::TRUE},
    {"false", ps_function::FALSE},     {"copy", ps_function::COPY},     {"dup", ps_function::DUP},
    {"exch", ps_function::EXCH},       {"index", ps_function::INDEX},   {"pop", ps_function::POP},
    {"roll", ps_function::ROLL},
};

// NUL is included because PDF counts it as white space.
bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0; }

// ops is the list being written to, and block switches it for each procedure. After a failure it
// is not switched back, so a Compiler that returned false must not be used further.
struct Compiler {
    const char* p;
    const char* end;
    std::vector<ps_function::Op>* ops;
    std::string* why;

    bool fail(const std::string& text) {
        *why = text;
        return false;
    }
    // The limit applies to each list, and an inner procedure is emitted again into the outer one,
    // so the finished program is bounded as well.
    bool emit(int code, double value = 0) {
        if (ops->size() >= size_t(PS_FUNCTION_MAX_OPS)) return fail("program too long");
        ops->push_back({code, value});
        return true;
    }
    void skip() {
        while (p < end && space(*p)) p++;
    }
    // A procedure's body after its "{", up to and with its "}", into its own list.
    bool block(std::vector<ps_function::Op>* body, int depth) {
        if (depth > kMaxNesting) return fail("procedures nested too deep");
        std::vector<ps_function::Op>* outer = ops;
        ops = body;
        // A procedure cannot be emitted when it is read, because the word that decides its jumps
        // comes after it. It is compiled into its own list here and copied once "if" or "ifelse"
        // arrives.
        std::vector<std::vector<ps_function::Op>> pending;  // procedures waiting for if / ifelse
        for (;;) {
            skip();
            if (p >= end) return fail("unterminated procedure");
            if (*p == '}') {
                p++;
                break;
            }
            if (*p == '{') {
                p++;
                pending.emplace_back();
                // The pointer to the last element stays valid during the call, since the nested
                // block fills a pending list of its own.
                if (!block(&pending.back(), depth + 1)) return false;
                continue;
            }
            const char* w = p;
            while (p < end && !space(*p) && *p != '{' && *p != '}') p++;
            const std::string word(w, p);
            if (word == "if" || word == "ifelse") {
                const size_t need = word == "if" ? 1 : 2;
                if (pending.size() != need) return fail(word + " without its procedures");
                // Jump targets inside a procedure count from its own first operation, so they are
                // shifted by the place where the copy begins, jump + 1. For "{1} if" at position
                // 3, the JUMP_UNLESS is at 3, the PUSH at 4, and its target is set to 5
                // afterwards.
                const size_t jump = ops->size();
                if (!emit(ps_function::JUMP_UNLESS)) return false;
                for (const auto& op : pending[0])
                    if (!emit(op.code, op.code == ps_function::JUMP || op.code == ps_function::JUMP_UNLESS
                                           ? op.value + double(jump + 1)
                                           : op.value))
                        return false;
                if (need == 2) {
                    // The first branch ends with a jump over the second. For "{1} {2} ifelse" at
                    // position 3: 3 is JUMP_UNLESS to 6, 4 pushes 1, 5 is JUMP to 7, and 6 pushes
                    // 2.
                    const size_t skip_else = ops->size();
                    if (!emit(ps_function::JUMP)) return false;
                    (*ops)[jump].value = double(ops->size());
                    for (const auto& op : pending[1])
                        if (!emit(op.code, op.code == ps_function::JUMP || op.code == ps_function::JUMP_UNLESS
                                               ? op.value + double(skip_else + 1)
                                               : op.value))
                            return false;
                    (*ops)[skip_else].value = double(ops->size());
                } else {
                    (*ops)[jump].value = double(ops->size());
                }
                pending.clear();
                continue;
            }
            // Once a procedure is waiting, only another procedure or its "if" or "ifelse" may
            // follow.
            if (!pending.empty()) return fail("a procedure not followed by if or ifelse");
            char* after = nullptr;
            const double number = std::strtod(word.c_str(), &after);
            // The whole word must be a number, so "2x" is refused. "inf" and "nan", which strtod
            // accepts, fail the finite test and end as unknown operators.
            if (!word.empty() && after && *after == 0 && std::isfinite(number)) {
                if (!emit(ps_function::PUSH, number)) return false;
                continue;
            }
            int code = -1;
            for (const Word& k : kWords)
                if (word == k.text) code = k.code;
            if (code < 0) return fail("unknown operator " + word.substr(0, 32));
            if (!emit(code)) return false;
        }
        if (!pending.empty()) return fail("a procedure not followed by if or ifelse");
        ops = outer;
        return true;
    }
};

// Booleans share the stack with numbers as 0 or 1. The flag tells them apart, so that a condition
// must be a real boolean and most single-operand arithmetic refuses one.
struct Value {
    double v;
    bool boolean;
};

}  // namespace

// The program is built in a local list and moved over only on success, so a failure leaves
// out->ops empty. Stack use is not checked here but by ps_function_eval on each run. Text after
// the closing brace is ignored.
bool ps_function_compile(const char* text, size_t length, ps_function* out, std::string* why) {
    Compiler c{text, text + length, &out->ops, why};
    out->ops.clear();
    c.skip();
    if (c.p >= c.end || *c.p != '{') return c.fail("no procedure");
    c.p++;
    std::vector<ps_function::Op> body;
    if (!c.block(&body, 0)) return false;
    out->ops = std::move(body);
    return true;
}

// Returns false on a stack error, a wrong operand type, a result that is not finite or a wrong
// number of results. out may then be partly written, so it is to be used only after true.
bool ps_function_eval(const ps_function& f, const double* in, double* out) {
    Value stack[PS_FUNCTION_STACK];
    int top = 0;
    for (int i = 0; i < f.inputs; i++) {
        // An input that is not finite is replaced by the lower bound of its domain, and the others
        // are clamped: with a domain of 0 to 1, 1.7 becomes 1.
        double x = std::isfinite(in[i]) ? in[i] : f.domain[2 * i];
        stack[top++] = {std::fmin(std::fmax(x, f.domain[2 * i]), f.domain[2 * i + 1]), false};
    }
    const size_t n = f.ops.size();
    // The compiler emits only forward jumps, so each operation runs at most once and the loop ends
    // without a step limit. A target equal to n ends the program.
    for (size_t pc = 0; pc < n;) {
        const ps_function::Op& op = f.ops[pc++];
        // num and is_bool index the stack without a check, so need has to come before them.
        auto need = [&](int k) { return top >= k; };
        auto num = [&](int from_top) { return stack[top - 1 - from_top].v; };
        auto is_bool = [&](int from_top) { return stack[top - 1 - from_top].boolean; };
        auto push = [&](double v, bool b = false) {
            if (top >= PS_FUNCTION_STACK) return false;
            stack[top++] = {v, b};
            return true;
        };
        bool ok = true;
        switch (op.code) {
        case ps_function::PUSH: ok = push(op.value); break;
        case ps_function::JUMP: pc = size_t(op.value); break;
        case ps_function::JUMP_UNLESS:
            if (!need(1) || !is_bool(0)) return false;
            if (stack[--top].v == 0) pc = size_t(op.value);
            break;
        case ps_function::TRUE: ok = push(1, true); break;
        case ps_function::FALSE: ok = push(0, true); break;
        case ps_function::DUP:
            if (!need(1)) return false;
            ok = push(stack[top - 1].v, stack[top - 1].boolean);
            break;
        case ps_function::POP:
            if (!need(1)) return false;
            top--;
            break;
        case ps_function::EXCH:
            if (!need(2)) return false;
            std::swap(stack[top - 1], stack[top - 2]);
            break;
        case ps_function::COPY: {
            if (!need(1) || is_bool(0)) return false;
            const int k = int(num(0));
            top--;
            // The count is already popped, so need(k) looks only at the values below it. With 5 6
            // 2 on the stack, the copy leaves 5 6 5 6.
            if (k < 0 || !need(k) || top + k > PS_FUNCTION_STACK) return false;
            for (int i = 0; i < k; i++) stack[top + i] = stack[top - k + i];
            top += k;
            break;
        }
        case ps_function::INDEX: {
            if (!need(1) || is_bool(0)) return false;
            const int k = int(num(0));
            top--;
            if (k < 0 || !need(k + 1)) return false;
            // This reuses the slot of the popped index, so the stack cannot overflow here. An
            // index of 0 duplicates the top value.
            stack[top] = stack[top - 1 - k];
            top++;
            break;
        }
        case ps_function::ROLL: {
            if (!need(2) || is_bool(0) || is_bool(1)) return false;
            const int j = int(num(0)), k = int(num(1));
            top -= 2;
            if (k < 0 || !need(k)) return false;
            // An empty roll must leave before the remainder below, which would divide by zero.
            if (k == 0) break;
            // The amount is brought into 0 to k - 1, also when j is negative: j = -1 with k = 3
            // gives 2, and a b c becomes b c a.
            const int shift = ((j % k) + k) % k;
            Value tmp[PS_FUNCTION_STACK];
            for (int i = 0; i < k; i++) tmp[(i + shift) % k] = stack[top - k + i];
            for (int i = 0; i < k; i++) stack[top - k + i] = tmp[i];
            break;
        }
        case ps_function::NOT:
            if (!need(1)) return false;
            // A boolean is negated logically, a number bit by bit: 5 becomes -6.
            if (is_bool(0))
                stack[top - 1].v = stack[top - 1].v == 0;
            else
                stack[top - 1].v = double(~int64_t(num(0)));
            break;
        case ps_function::ABS: case ps_function::CEILING: case ps_function::COS: case ps_function::CVI:
        case ps_function::CVR: case ps_function::FLOOR: case ps_function::LN: case ps_function::LOG:
        case ps_function::NEG: case ps_function::ROUND: case ps_function::SIN: case ps_function::SQRT:
        case ps_function::TRUNCATE: {
            if (!need(1) || is_bool(0)) return false;
            double& x = stack[top - 1].v;
            switch (op.code) {
            case ps_function::ABS: x = std::fabs(x); break;
            case ps_function::CEILING: x = std::ceil(x); break;
            // Angles are in degrees in PostScript, while the C++ functions take radians.
            case ps_function::COS: x = std::cos(x * M_PI / 180); break;
            case ps_function::CVI: case ps_function::TRUNCATE: x = std::trunc(x); break;
            case ps_function::CVR: break;
            case ps_function::FLOOR: x = std::floor(x); break;
            case ps_function::LN: x = std::log(x); break;
            case ps_function::LOG: x = std::log10(x); break;
            case ps_function::NEG: x = -x; break;
            // Halves go up, as PostScript rounds them: 2.5 gives 3 and -2.5 gives -2. std::round
            // would give -3 for the second.
            case ps_function::ROUND: x = std::floor(x + 0.5); break;
            case ps_function::SIN: x = std::sin(x * M_PI / 180); break;
            case ps_function::SQRT: x = std::sqrt(x); break;
            default: break;
            }
            // This one test catches the logarithm of zero and the square root or logarithm of a
            // negative number.
            if (!std::isfinite(x)) return false;
            break;
        }
        default: {
            // Two operands.
            if (!need(2)) return false;
            const double b = num(0), a = num(1);
            const bool bools = is_bool(0) && is_bool(1);
            // A boolean paired with a number is refused except by eq and ne, which compare the
            // stored values, so true equals 1.
            if (is_bool(0) != is_bool(1) && op.code != ps_function::EQ && op.code != ps_function::NE) return false;
            top -= 2;
            double r = 0;
            bool r_bool = false;
            switch (op.code) {
            case ps_function::ADD: r = a + b; break;
            case ps_function::SUB: r = a - b; break;
            case ps_function::MUL: r = a * b; break;
            // A zero divisor needs no test of its own: the result is infinite or NaN and fails the
            // finite check after the switch.
            case ps_function::DIV: r = a / b; break;
            case ps_function::IDIV:
                // The test is on the truncated divisor, since that is what divides: 0.5 counts as
                // zero here.
                if (std::trunc(b) == 0) return false;
                r = std::trunc(std::trunc(a) / std::trunc(b));
                break;
            case ps_function::MOD:
                if (std::trunc(b) == 0) return false;
                // The result takes the sign of the dividend: -5 3 mod gives -2.
                r = std::fmod(std::trunc(a), std::trunc(b));
                break;
            case ps_function::EXP: r = std::pow(a, b); break;
            case ps_function::ATAN: {
                r = std::atan2(a, b) * 180 / M_PI;
                // PostScript wants an angle from 0 to 360: -1 0 atan gives -90 from atan2, which
                // becomes 270.
                if (r < 0) r += 360;
                break;
            }
            case ps_function::BITSHIFT: {
                const int64_t x = int64_t(a);
                const int s = int(b);
                // A positive amount shifts left and a negative one right: 1 3 gives 8, and 8 -2
                // gives 2. Amounts of 63 or more give 0 without shifting, because C++ does not
                // define a shift by the full width.
                r = double(s >= 0 ? (s < 63 ? x << s : 0) : (-s < 63 ? x >> -s : 0));
                break;
            }
            case ps_function::AND: r = bools ? double(a != 0 && b != 0) : double(int64_t(a) & int64_t(b)); r_bool = bools; break;
            case ps_function::OR: r = bools ? double(a != 0 || b != 0) : double(int64_t(a) | int64_t(b)); r_bool = bools; break;
            case ps_function::XOR: r = bools ? double((a != 0) != (b != 0)) : double(int64_t(a) ^ int64_t(b)); r_bool = bools; break;
            case ps_function::EQ: r = a == b; r_bool = true; break;
            case ps_function::NE: r = a != b; r_bool = true; break;
            case ps_function::GE: r = a >= b; r_bool = true; break;
            case ps_function::GT: r = a > b; r_bool = true; break;
            case ps_function::LE: r = a <= b; r_bool = true; break;
            case ps_function::LT: r = a < b; r_bool = true; break;
            default: return false;
            }
            if (!std::isfinite(r)) return false;
            ok = push(r, r_bool);
            break;
        }
        }
        if (!ok) return false;
    }
    // The count must match exactly; a value left over is as much an error as one missing.
    if (top != f.outputs) return false;
    for (int i = 0; i < f.outputs; i++) {
        if (stack[i].boolean) return false;
        // The bottom of the stack is the first output, and each one is clamped to its own pair of
        // range bounds.
        out[i] = std::fmin(std::fmax(stack[i].v, f.range[2 * i]), f.range[2 * i + 1]);
    }
    return true;
}
