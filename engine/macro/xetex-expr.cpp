// Expressions: \numexpr, \dimexpr, \glueexpr, \muexpr.
#include "xetex-expr.h"

#include "xetex-commands.h"
#include "xetex-errors.h"
#include "xetex-expand.h"
#include "xetex-globals.h"
#include "xetex-memory.h"
#include "xetex-nodes.h"
#include "xetex-scaledmath.h"
#include "xetex-scanning.h"
#include "xetex-tokenizer.h"

namespace qx {

namespace {

// States of the expression so far (r) and of the term so far (s).
enum : int32_t { expr_none = 0, expr_add = 1, expr_sub = 2, expr_mult = 3, expr_div = 4, expr_scale = 5 };

// A pending subexpression: link = the entry below, type = the enclosing level,
// subtype = 4 s + r, words 1..3 = e, t, n.
constexpr int32_t expr_node_size = 4;
int32_t& expr_e_field(int32_t p) { return mem[p + 1].b32.s1; }
int32_t& expr_t_field(int32_t p) { return mem[p + 2].b32.s1; }
int32_t& expr_n_field(int32_t p) { return mem[p + 3].b32.s1; }

// An order whose amount is zero becomes normal.
void normalize_glue(int32_t g) {
    // Without this, a leftover 0fil in e would outrank a finite 3pt in add_component and the 3pt
    // would be lost; as normal, the two orders match and add to 3pt.
    if (stretch(g) == 0) stretch_order(g) = normal;
    if (shrink(g) == 0) shrink_order(g) = normal;
}

// Applies op to the width, stretch and shrink of glue g.
template <typename Op>
void each_component(int32_t g, Op op) {
    width(g) = op(width(g));
    stretch(g) = op(stretch(g));
    shrink(g) = op(shrink(g));
}

// e := e + t or e - t for one infinite component: equal orders add, a higher
// order of t replaces e's as it stands, also when subtracting, so that results
// match the reference engine's.
void add_component(scaled& ev, uint16_t& eo, scaled tv, uint16_t to, bool negative) {
    // With e at 2fil and t at 3fil the sum is 5fil; with t at 1fill the result is 1fill, whether t
    // is added or subtracted. A zero t of higher order leaves e alone.
    if (eo == to) {
        ev = add_or_sub(ev, tv, max_dimen, negative);
    } else if (eo < to && tv != 0) {
        ev = tv;
        eo = to;
    }
}

}  // namespace

// Evaluates an expression whose kind the caller has left in cur_val_level, and returns the value
// in cur_val. It is a loop with an explicit stack: e is the sum so far and r the sign waiting to
// join the next term to it, t is the term so far and s the operator waiting for its next factor f,
// and n is the multiplier of a pending scaling. A glue result carries one reference that passes to
// the caller.
void scan_expr() {
    int32_t l = cur_val_level;
    // The caller's arith_error is put aside here and restored before returning; b carries this
    // expression's own error from one operand to the next.
    const bool a = arith_error;
    bool b = false;
    int32_t p = null_pointer;
    int32_t r, s, o, e, t, n, f;
    // Operands may themselves contain expressions and so re-enter this function, which is why the
    // depth is bounded. Parentheses do not recurse: they use the node stack at p.
    ++expand_depth_count;
    if (expand_depth_count >= expand_depth) overflow("expansion depth", expand_depth);
restart:
    r = expr_none;
    e = 0;
    s = expr_none;
    t = 0;
    n = 0;
continue_:
    // After * or / the operand is an integer whatever the kind of the expression; otherwise it has
    // the kind l.
    o = s == expr_none ? l : int_val;
    do get_x_token();
    while (cur_cmd == spacer);
    if (cur_tok == other_token + '(') {
        int32_t q = get_node(expr_node_size);
        link(q) = p;
        type(q) = static_cast<uint16_t>(l);
        // r is at most 2, so it fits below the factor 4: for 1-2*( the state is r = 2 and s = 3,
        // stored as 14, and 14 / 4 = 3 and 14 % 4 = 2 bring both back.
        subtype(q) = static_cast<uint16_t>(4 * s + r);
        expr_e_field(q) = e;
        expr_t_field(q) = t;
        expr_n_field(q) = n;
        p = q;
        l = o;
        goto restart;
    }
    back_input();
    switch (o) {
    case int_val: scan_int(); break;
    case dimen_val: scan_dimen(false, false, false); break;
    case glue_val: scan_normal_glue(); break;
    default: scan_mu_glue(); break;
    }
    f = cur_val;
found:
    do get_x_token();
    while (cur_cmd == spacer);
    if (cur_tok == other_token + '+') {
        o = expr_add;
    } else if (cur_tok == other_token + '-') {
        o = expr_sub;
    } else if (cur_tok == other_token + '*') {
        o = expr_mult;
    } else if (cur_tok == other_token + '/') {
        o = expr_div;
    } else {
        o = expr_none;
        if (p == null_pointer) {
            // A \relax ending the outermost expression is swallowed; another token goes back to
            // the input.
            if (cur_cmd != relax) back_input();
        } else if (cur_tok != other_token + ')') {
            report_back_error("Missing ) inserted for expression",
                              {"I was expecting to see `+', `-', `*', `/', or `)'. Didn't."});
        }
    }
    arith_error = b;
    if (l == int_val || s > expr_sub) {
        // INT32_MIN is refused because its negation does not fit in 32 bits, and add_or_sub
        // negates its second operand.
        if (f == INT32_MIN) {
            arith_error = true;
            f = 0;
        }
    } else if (l == dimen_val) {
        if (f > max_dimen || f < -max_dimen) {
            arith_error = true;
            f = 0;
        }
    } else if (width(f) > max_dimen || width(f) < -max_dimen || stretch(f) > max_dimen || stretch(f) < -max_dimen ||
               shrink(f) > max_dimen || shrink(f) < -max_dimen) {
        arith_error = true;
        delete_glue_ref(f);
        f = new_spec(zero_glue);
    }
    switch (s) {
    case expr_none:
        if (l >= glue_val && o != expr_none) {
            // The scanned glue may be shared, and later operators change t in place, so a private
            // copy is made. With no operator following, f can be used as it stands.
            t = new_spec(f);
            delete_glue_ref(f);
            normalize_glue(t);
        } else {
            t = f;
        }
        break;
    case expr_mult:
        if (o == expr_div) {
            // A product followed by / is postponed so that the division uses the full product: in
            // 2147483647*2/2 the product alone would overflow, but fract(2147483647, 2, 2,
            // infinity) gives 2147483647.
            n = f;
            o = expr_scale;
        } else if (l == int_val) {
            t = mult_and_add(t, f, 0, infinity);
        } else if (l == dimen_val) {
            t = mult_and_add(t, f, 0, max_dimen);
        } else {
            each_component(t, [f](scaled x) { return mult_and_add(x, f, 0, max_dimen); });
        }
        break;
    case expr_div:
        if (l < glue_val) {
            t = quotient(t, f);
        } else {
            each_component(t, [f](scaled x) { return quotient(x, f); });
        }
        break;
    case expr_scale:
        if (l == int_val) {
            t = fract(t, n, f, infinity);
        } else if (l == dimen_val) {
            t = fract(t, n, f, max_dimen);
        } else {
            each_component(t, [n, f](scaled x) { return fract(x, n, f, max_dimen); });
        }
        break;
    }
    // A multiplying operator keeps the term open; otherwise the term is complete and is merged
    // into e under the earlier sign r before o becomes the new one.
    if (o > expr_sub) {
        s = o;
    } else {
        s = expr_none;
        if (r == expr_none) {
            e = t;
        } else if (l == int_val) {
            e = add_or_sub(e, t, infinity, r == expr_sub);
        } else if (l == dimen_val) {
            e = add_or_sub(e, t, max_dimen, r == expr_sub);
        } else {
            width(e) = add_or_sub(width(e), width(t), max_dimen, r == expr_sub);
            add_component(stretch(e), stretch_order(e), stretch(t), stretch_order(t), r == expr_sub);
            add_component(shrink(e), shrink_order(e), shrink(t), shrink_order(t), r == expr_sub);
            delete_glue_ref(t);
            normalize_glue(e);
        }
        r = o;
    }
    b = arith_error;
    if (o != expr_none) goto continue_;
    if (p != null_pointer) {
        // The finished subexpression becomes the operand f of the enclosing level, whose state is
        // popped before the operator after the parenthesis is read.
        f = e;
        int32_t q = p;
        e = expr_e_field(q);
        t = expr_t_field(q);
        n = expr_n_field(q);
        s = subtype(q) / 4;
        r = subtype(q) % 4;
        l = type(q);
        p = link(q);
        free_node(q, expr_node_size);
        goto found;
    }
    --expand_depth_count;
    // An overflow anywhere is reported once, at the end, and the whole value becomes zero.
    if (b) {
        report_error("Arithmetic overflow", {"I can't evaluate this expression,", "since the result is out of range."});
        if (l >= glue_val) {
            delete_glue_ref(e);
            e = zero_glue;
            add_glue_ref(e);
        } else {
            e = 0;
        }
    }
    arith_error = a;
    cur_val = e;
    cur_val_level = static_cast<uint8_t>(l);
}

// Expects both operands within ±max_answer. The bound is compared before adding, so the sum itself
// cannot overflow: with a limit of 100, 70 + 40 fails because 40 > 100 - 70.
int32_t add_or_sub(int32_t x, int32_t y, int32_t max_answer, bool negative) {
    if (negative) y = -y;
    if (x >= 0) {
        if (y <= max_answer - x) return x + y;
    } else if (y >= -max_answer - x) {
        return x + y;
    }
    arith_error = true;
    return 0;
}

int32_t quotient(int32_t n, int32_t d) {
    // n/d rounded half away from zero is n × 1 / d.
    return fract(n, 1, d, infinity);
}

int32_t fract(int32_t x, int32_t n, int32_t d, int32_t max_answer) {
    if (d == 0) {
        arith_error = true;
        return 0;
    }
    // Exact: |x × n| < 2^62, so the rounded quotient fits in 64 bits.
    bool negative = false;
    int64_t xx = x;
    int64_t nn = n;
    int64_t dd = d;
    if (dd < 0) {
        dd = -dd;
        negative = !negative;
    }
    if (xx < 0) {
        xx = -xx;
        negative = !negative;
    }
    if (nn < 0) {
        nn = -nn;
        negative = !negative;
    }
    // Signs were stripped first, so halves round away from zero on both sides: 7/2 gives 3
    // remainder 1, and 2 × 1 >= 2 raises it to 4; -7/2 gives -4.
    const int64_t product = xx * nn;
    int64_t a = product / dd;
    const int64_t rem = product - a * dd;
    if (2 * rem >= dd) ++a;
    if (a > max_answer) {
        arith_error = true;
        return 0;
    }
    return static_cast<int32_t>(negative ? -a : a);
}

}  // namespace qx
