// Conditionals.
#include "xetex-cond.h"

#include <cstdlib>

#include "xetex-commands.h"
#include "xetex-context.h"
#include "xetex-display.h"
#include "xetex-errors.h"
#include "xetex-expand.h"
#include "xetex-globals.h"
#include "xetex-hash.h"
#include "xetex-internal.h"
#include "xetex-memory.h"
#include "xetex-native.h"
#include "xetex-nodes.h"
#include "xetex-output.h"
#include "xetex-primitives.h"
#include "xetex-scanning.h"
#include "xetex-sparse.h"
#include "xetex-tokenizer.h"

namespace qx {

namespace {

// A condition-stack entry: link = the entry below, type = saved if_limit,
// subtype = saved cur_if, right half of word 1 = saved if_line.
constexpr int32_t if_node_size = 2;
int32_t& if_line_field(int32_t p) { return mem[p + 1].b32.s1; }

void push_cond() {
    int32_t p = get_node(if_node_size);
    link(p) = cond_ptr;
    type(p) = if_limit;
    subtype(p) = static_cast<uint16_t>(cur_if);
    if_line_field(p) = if_line;
    cond_ptr = p;
    cur_if = static_cast<int16_t>(cur_chr);
    if_limit = if_code;
    if_line = line;
}

// The stack must not be empty. The warning test comes first because it compares the entry about to
// go with the one recorded for the current input file, and the fields are read back before the
// node is freed.
void pop_cond() {
    if (if_stack[in_open] == cond_ptr) if_warning();
    int32_t p = cond_ptr;
    if_line = if_line_field(p);
    cur_if = static_cast<int16_t>(subtype(p));
    if_limit = static_cast<uint8_t>(type(p));
    cond_ptr = link(p);
    free_node(p, if_node_size);
}

void extra_error(int32_t chr) {
    error_here_with_diagnostic("Extra ");
    print_cmd_chr(fi_or_else, chr);
    capture_to_diagnostic(nullptr);
    set_help_lines({"I'm ignoring this; it doesn't match any \\if."});
    error();
}

// The next token of \if or \ifcat, expanded, as (command, code): a control
// sequence marked by \noexpand counts as the active character it may be; anything
// that is not a character (or character equivalent) counts as (\relax, 0x110000).
void get_x_token_or_active_char(int32_t& m, int32_t& n) {
    get_x_token();
    if (cur_cmd == relax && cur_chr == no_expand_flag) {
        // cur_tok still holds the control sequence itself, so subtracting both bases yields a
        // character code: active_base + 126 gives 126. A control sequence beyond the active range
        // gives a value above biggest_usv and falls into the \relax case below.
        cur_cmd = active_char;
        cur_chr = cur_tok - cs_token_flag - active_base;
    }
    if (cur_cmd > active_char || cur_chr > biggest_usv) {
        m = relax;
        n = too_big_usv;
    } else {
        m = cur_cmd;
        n = cur_chr;
    }
}

// The relation of \ifnum and \ifdim: '<', '=' or '>'.
int32_t scan_relation(int32_t this_if) {
    do get_x_token();
    while (cur_cmd == spacer);
    // Works because the codes of `<', `=' and `>' are consecutive (60, 61, 62) and the token must
    // have category other; the same character with another category is refused.
    if (cur_tok >= other_token + '<' && cur_tok <= other_token + '>') return cur_tok - other_token;
    error_here_with_diagnostic("Missing = inserted for ");
    print_cmd_chr(if_test, this_if);
    capture_to_diagnostic(nullptr);
    set_help_lines({"I was expecting to see `<', `=', or `>'. Didn't."});
    // The offending token goes back to the input, so the second operand is scanned from it as if
    // `=' had come before.
    back_error();
    return '=';
}

bool compare(int32_t a, int32_t r, int32_t b) {
    switch (r) {
    case '<':
        return a < b;
    case '>':
        return a > b;
    default:
        return a == b;
    }
}

// Two macros' token lists (after their reference counts) hold the same tokens.
bool same_token_lists(int32_t p, int32_t q) {
    if (p == q) return true;
    while (p != null_pointer && q != null_pointer) {
        if (info(p) != info(q)) return false;
        p = link(p);
        q = link(q);
    }
    // The loop ends when either list runs out, so a list that is merely a prefix of the other is
    // unequal.
    return p == null_pointer && q == null_pointer;
}

// Reads both tokens unexpanded, under the normal scanner status so that \outer macros may be
// compared. Command codes must agree first, so a \long macro differs from one that is not \long
// even with identical text.
bool test_ifx() {
    uint8_t save_scanner_status = scanner_status;
    scanner_status = normal_scan;
    get_next();
    uint16_t p = cur_cmd;
    int32_t q = cur_chr;
    get_next();
    bool b;
    if (cur_cmd != p) b = false;
    else if (cur_cmd < call) b = cur_chr == q;
    else b = same_token_lists(link(cur_chr), link(q));
    scanner_status = save_scanner_status;
    return b;
}

bool test_box(int32_t this_if) {
    scan_register_num();
    int32_t p;
    if (cur_val < number_regs) {
        p = box_reg(cur_val);
    } else {
        // Registers from number_regs up live in the sparse array. The false argument asks for a
        // lookup without creating the element, so testing an untouched register costs no memory,
        // and a null result counts as a void box.
        find_sa_element(4, cur_val, false);
        p = cur_ptr == null_pointer ? null_pointer : link(cur_ptr + 1);
    }
    if (this_if == if_void_code) return p == null_pointer;
    // A void box is neither an hbox nor a vbox, and type(p) must not be read through a null
    // pointer.
    if (p == null_pointer) return false;
    return type(p) == (this_if == if_hbox_code ? hlist_node : vlist_node);
}

bool test_ifcsname() {
    // The name occupies buffer[first] up to buffer[m - 1], so m == first means an empty name.
    // Unlike expand_cs_name, this test leaves an undefined name undefined.
    int32_t m = scan_cs_name_into_buffer();
    if (m > first + 1) cur_cs = id_lookup(first, m - first);  // not entered: no_new_control_sequence is on
    else if (m == first) cur_cs = null_cs;
    else cur_cs = single_base + buffer[first];
    return eq_type(cur_cs) != undefined_cs;
}

bool test_font_char() {
    scan_font_ident();
    int32_t f = cur_val;
    scan_usv_num();
    if (is_native_font(f)) return map_char_to_glyph(f, cur_val) > 0;
    // The range test comes first because char_info may be asked only for codes between font_bc and
    // font_ec.
    if (font_bc[f] > cur_val || font_ec[f] < cur_val) return false;
    return char_exists(char_info(f, effective_char(true, f, static_cast<uint16_t>(cur_val))));
}

// True only if the token's own name is that of a primitive and its current meaning is still the
// primitive's. After \def\hbox{} the test on \hbox fails, because eqtb's entry no longer matches
// the one kept at prim_eqtb_base.
bool test_primitive() {
    uint8_t save_scanner_status = scanner_status;
    scanner_status = normal_scan;
    get_next();
    int32_t p = primitive_number(cur_cs);
    bool b = cur_cmd != undefined_cs && p != 0 && cur_cmd == eq_type(prim_eqtb_base + p) &&
             cur_chr == equiv(prim_eqtb_base + p);
    scanner_status = save_scanner_status;
    return b;
}

void trace_diagnostic_text(const char* head, int32_t n, const char* tail) {
    begin_diagnostic();
    print_cstr(head);
    if (tail != nullptr) {
        print_int(n);
        print_cstr(tail);
    }
    end_diagnostic(false);
}

}  // namespace

void change_if_limit(uint8_t l, int32_t p) {
    if (p == cond_ptr) {
        if_limit = l;
        return;
    }
    // Once another conditional is stacked above p, the limit of p is no longer in if_limit but
    // saved in the type of the entry directly above it, so the search is for the q whose link is
    // p.
    for (int32_t q = cond_ptr;; q = link(q)) {
        if (q == null_pointer) confusion("if");
        if (link(q) == p) {
            type(q) = l;
            return;
        }
    }
}

// Skips unexpanded tokens up to the \fi, \else or \or that belongs to the current level and leaves
// it in cur_cmd and cur_chr. In `\iftrue a\else b\fi c\else' l rises to 1, the first \else is
// passed over, \fi brings l back to 0, and the last \else stops the loop. Skipped conditionals get
// no condition-stack entry.
void pass_text() {
    uint8_t save_scanner_status = scanner_status;
    scanner_status = skipping;
    int32_t l = 0;
    skip_line = line;
    for (;;) {
        get_next();
        if (cur_cmd == fi_or_else) {
            if (l == 0) break;
            if (cur_chr == fi_code) --l;
        } else if (cur_cmd == if_test) {
            ++l;
        }
    }
    scanner_status = save_scanner_status;
    if (int_par(tracing_ifs_code) > 0) show_cur_cmd_chr();
}

void conditional() {
    if (int_par(tracing_ifs_code) > 0 && int_par(tracing_commands_code) <= 1) show_cur_cmd_chr();
    push_cond();
    // Evaluating the test may expand tokens that open further conditionals, so cond_ptr can move;
    // this copy identifies the entry that belongs to this call.
    int32_t save_cond_ptr = cond_ptr;
    bool is_unless = cur_chr >= unless_code;
    int32_t this_if = cur_chr % unless_code;
    bool b = false;

    switch (this_if) {
    case if_char_code:
    case if_cat_code: {
        int32_t m;
        int32_t n;
        get_x_token_or_active_char(m, n);
        int32_t m2;
        int32_t n2;
        get_x_token_or_active_char(m2, n2);
        b = this_if == if_char_code ? n == n2 : m == m2;
        break;
    }
    case if_int_code:
    case if_dim_code: {
        if (this_if == if_int_code) scan_int();
        else scan_dimen(false, false, false);
        // The first operand must be copied, as scanning the second one overwrites cur_val.
        int32_t n = cur_val;
        int32_t r = scan_relation(this_if);
        if (this_if == if_int_code) scan_int();
        else scan_dimen(false, false, false);
        b = compare(n, r, cur_val);
        break;
    }
    case if_odd_code:
        scan_int();
        // The bit test also holds for negative numbers: -3 & 1 is 1, whereas -3 % 2 would give -1.
        b = (cur_val & 1) != 0;
        break;
    case if_vmode_code:
        // Inner modes are stored as the negated outer ones, hence the absolute value here and the
        // sign test for \ifinner.
        b = std::abs(cur_list.mode) == vmode;
        break;
    case if_hmode_code:
        b = std::abs(cur_list.mode) == hmode;
        break;
    case if_mmode_code:
        b = std::abs(cur_list.mode) == mmode;
        break;
    case if_inner_code:
        b = cur_list.mode < 0;
        break;
    case if_void_code:
    case if_hbox_code:
    case if_vbox_code:
        b = test_box(this_if);
        break;
    case ifx_code:
        b = test_ifx();
        break;
    case if_eof_code:
        scan_four_bit_int_or_18();
        // Number 18 is no read stream but stands for shell escape, which counts as at end of file
        // when disabled. For streams, 2 is the closed state.
        b = cur_val == 18 ? !shell_escape_enabled : read_open[cur_val] == 2;
        break;
    case if_true_code:
        b = true;
        break;
    case if_false_code:
        b = false;
        break;
    case if_def_code: {
        uint8_t save_scanner_status = scanner_status;
        scanner_status = normal_scan;
        get_next();
        b = cur_cmd != undefined_cs;
        scanner_status = save_scanner_status;
        break;
    }
    case if_cs_code:
        b = test_ifcsname();
        break;
    case if_font_char_code:
        b = test_font_char();
        break;
    case if_in_csname_code:
        b = is_in_csname;
        break;
    case if_primitive_code:
        b = test_primitive();
        break;
    case if_case_code: {
        scan_int();
        int32_t n = cur_val;
        if (int_par(tracing_commands_code) > 1) trace_diagnostic_text("{case ", n, "}");
        // Each \or at this level uses up one case: with n = 2 the first \or leaves 1, the second
        // leaves 0, and the text after it is read. A negative n does not reach 0 by counting down,
        // so skipping goes on to \else or \fi.
        while (n != 0) {
            pass_text();
            if (cond_ptr == save_cond_ptr) {
                if (cur_chr != or_code) goto common_ending;
                --n;
            } else if (cur_chr == fi_code) {
                // This \fi closes a conditional that was opened while the number was scanned, so
                // only that entry is popped.
                pop_cond();
            }
        }
        // or_code is the highest limit: the \or that ends the chosen case is then accepted by
        // expand_fi_or_else, which skips on to \fi.
        change_if_limit(or_code, save_cond_ptr);
        return;
    }
    default:
        break;
    }

    if (is_unless) b = !b;
    if (int_par(tracing_commands_code) > 1) trace_diagnostic_text(b ? "{true}" : "{false}", 0, nullptr);
    if (b) {
        // The true branch is now simply read by the caller. With limit else_code, \else and \fi
        // are accepted later while \or is reported as extra.
        change_if_limit(else_code, save_cond_ptr);
        return;
    }
    for (;;) {
        pass_text();
        if (cond_ptr == save_cond_ptr) {
            if (cur_chr != or_code) break;
            extra_error(or_code);
        } else if (cur_chr == fi_code) {
            pop_cond();
        }
    }

common_ending:
    // The entry of this conditional is on top again here, so if_limit can be set directly. After
    // \else only \fi remains valid, and a second \else is extra.
    if (cur_chr == fi_code) pop_cond();
    else if_limit = fi_code;
}

void expand_fi_or_else() {
    if (int_par(tracing_ifs_code) > 0 && int_par(tracing_commands_code) <= 1) show_cur_cmd_chr();
    // Relies on the order if_code < fi_code < else_code < or_code. In `\ifnum1=1\fi' the \fi
    // arrives while the second number is being scanned; the inserted \relax ends that number
    // before \fi is read again.
    if (cur_chr > if_limit) {
        if (if_limit == if_code) insert_relax();
        else extra_error(cur_chr);
        return;
    }
    while (cur_chr != fi_code) pass_text();
    // An \else or \or met here ends the branch that was taken, so everything up to the matching
    // \fi has been skipped and the conditional is finished.
    pop_cond();
}

}  // namespace qx
