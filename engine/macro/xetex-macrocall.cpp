// Macro calls: matching arguments against the parameter text.
#include "xetex-macrocall.h"

#include "xetex-commands.h"
#include "xetex-context.h"
#include "xetex-display.h"
#include "xetex-errors.h"
#include "xetex-globals.h"
#include "xetex-memory.h"
#include "xetex-nodes.h"
#include "xetex-output.h"
#include "xetex-tokenizer.h"

namespace qx {

namespace {

// A token of a stored parameter text that ends a delimiter: a match token or the
// end-match token.
bool ends_delimiter(int32_t t) { return t >= match_token && t <= end_match_token; }

// Shows the call's head as a diagnostic: the macro's name and its definition.
void trace_call(int32_t ref_count) {
    begin_diagnostic();
    diagnostic_begin_capture_warning_here();
    int32_t levels = int_par(tracing_stack_levels_code);
    if (levels > 0) {
        // input_ptr is the current depth of the input stack. With levels at 5, a call at depth 3
        // prints ~... before the name and definition; from depth 5 on it prints ~~ and the name
        // without the definition.
        if (input_ptr < levels) {
            print_ln();
            print_char('~');
            for (int32_t v = input_ptr; v > 0; --v) print_char('.');
            print_cs(warning_index);
            token_show(ref_count);
        } else {
            print_char('~');
            print_char('~');
            print_cs(warning_index);
        }
    } else {
        print_ln();
        print_cs(warning_index);
        token_show(ref_count);
    }
    end_diagnostic(false);
    capture_to_diagnostic(nullptr);
}

// Prints an argument just stored by macro_call. n is the one-based parameter number, so parameter
// 1 is read from pstack[0]. The 1000 caps the length of the printed list.
void trace_argument(int32_t match_chr, int32_t n) {
    begin_diagnostic();
    diagnostic_begin_capture_warning_here();
    print_nl(match_chr & 0xFFFF);
    print_int(n);
    print_cstr("<-");
    show_token_list(pstack[n - 1], null_pointer, 1000);
    end_diagnostic(false);
    capture_to_diagnostic(nullptr);
}

// Starts an error message that names the macro: before, the macro, after.
void error_naming_macro(const char* before, const char* after) {
    // This starts the message and ends the capture; the caller still has to set the help lines and
    // call one of the error routines.
    error_here_with_diagnostic(before);
    sprint_cs(warning_index);
    print_cstr(after);
    capture_to_diagnostic(nullptr);
}

// The \par of a non-\long macro's argument: reports it (unless the tokenizer's
// runaway report already did) and gives back every argument collected so far.
void abandon_call_at_par(int32_t n, int32_t unbalance) {
    // macro_call also sets long_state to call after an extra right brace, so the \par it inserts
    // there is reported through this branch.
    if (long_state == call) {
        runaway();
        error_naming_macro("Paragraph ended before ", " was complete");
        set_help_lines({"I suspect you've forgotten a `}', causing me to apply this",
                        "control sequence to too much text. How can we recover?",
                        "My plan is to forget the whole thing and hope for the best."});
        back_error();
    }
    // The unfinished argument still hangs from temp_head. Putting it in slot n lets one loop free
    // it together with the n finished ones.
    pstack[n] = link(temp_head);
    // Takes back what the still open left braces added to align_state: 2 if the \par came inside
    // two unclosed groups.
    align_state -= unbalance;
    for (int32_t m = 0; m <= n; ++m) flush_list(pstack[m]);
}

}  // namespace

// Expects the macro in cur_cs, cur_cmd and cur_chr. It walks r along the stored parameter text
// while reading input, gathers each argument on the list at temp_head and moves it to pstack, then
// pushes the macro body as a token list with the arguments on param_stack. A mismatch or a
// forbidden \par frees what was collected and returns without pushing the body.
void macro_call() {
    // scanner_status and warning_index are restored on every way out.
    struct Restore {
        uint8_t scanner_status_ = scanner_status;
        int32_t warning_index_ = warning_index;
        ~Restore() {
            scanner_status = scanner_status_;
            warning_index = warning_index_;
        }
    } restore;
    warning_index = cur_cs;
    int32_t ref_count = cur_chr;
    int32_t r = link(ref_count);
    int32_t n = 0;

    if (int_par(tracing_macros_code) > 0) trace_call(ref_count);
    // The marker that prefixed_command puts in front for \protected is not part of the parameter
    // text.
    if (info(r) == protected_token) r = link(r);

    if (info(r) != end_match_token) {
        scanner_status = matching;
        int32_t unbalance = 0;
        // Codes above long_call are the \outer variants, two higher than their plain twins.
        // Subtracting 2 leaves call or long_call, which is what the \par tests compare.
        long_state = cur_cmd > long_call ? cur_cmd - 2 : cur_cmd;
        int32_t p = temp_head;        // tail of the argument being collected
        int32_t s = null_pointer;     // start of the pending delimiter
        int32_t m = 0;                // tokens taken into the argument
        int32_t rbrace_ptr = null_pointer;
        int32_t match_chr = 0;
        auto store = [&p](int32_t t) {
            int32_t q = get_avail();
            link(p) = q;
            info(q) = t;
            p = q;
        };
        do {
            link(temp_head) = null_pointer;
            // Tokens ahead of the first parameter have no argument that could absorb a mismatch,
            // and a null s marks that case. For a parameter, r moves on to its delimiter and s
            // remembers where the delimiter starts.
            if (info(r) >= end_match_token || info(r) < match_token) {
                s = null_pointer;
            } else {
                match_chr = info(r) - match_token;
                s = link(r);
                r = s;
                p = temp_head;
                m = 0;
            }
            bool found = false;
            while (!found) {
                get_token();
                if (cur_tok == info(r)) {
                    r = link(r);
                    if (ends_delimiter(info(r))) {
                        // This happens when a parameter text ends in #{. The body supplies that
                        // left brace again, so its effect on align_state is undone here.
                        if (cur_tok < left_brace_limit) --align_state;
                        found = true;
                    }
                    continue;
                }
                if (s != r) {
                    if (s == null_pointer) {
                        error_naming_macro("Use of ", " doesn't match its definition");
                        set_help_lines({"If you say, e.g., `\\def\\a1{...}', then you must always",
                                        "put `1' after `\\a', since control sequence names are",
                                        "made up of letters only. The macro here has not been",
                                        "followed by the required stuff, so I'm ignoring it."});
                        error();
                        for (int32_t k = 0; k < n; ++k) flush_list(pstack[k]);
                        return;
                    }
                    // Give up the partly matched delimiter one token at a time and
                    // look for a shorter match that ends with the current token.
                    bool rematched = false;
                    // With delimiter aab and input aaab, the third a fails against b. The first a
                    // moves into the argument, the second a then matches the delimiter's start and
                    // the current a its second token, so r returns to b and the next input token
                    // completes the match.
                    int32_t t = s;
                    do {
                        store(info(t));
                        ++m;
                        int32_t u = link(t);
                        int32_t v = s;
                        for (;;) {
                            if (u == r) {
                                if (cur_tok == info(v)) {
                                    r = link(v);
                                    rematched = true;
                                }
                                break;
                            }
                            if (info(u) != info(v)) break;
                            u = link(u);
                            v = link(v);
                        }
                        if (rematched) break;
                        t = link(t);
                    } while (t != r);
                    if (rematched) continue;
                    // No shorter match exists. The loop's last round already compared the current
                    // token with the first delimiter token, so it is now handled as argument text.
                    r = s;
                }
                if (cur_tok == par_token && long_state != long_call) {
                    abandon_call_at_par(n, unbalance);
                    return;
                }
                if (cur_tok < right_brace_limit) {
                    if (cur_tok < left_brace_limit) {
                        // A group is copied whole without looking at the delimiter, so a delimiter
                        // inside braces does not end the argument.
                        unbalance = 1;
                        for (;;) {
                            store(cur_tok);
                            get_token();
                            if (cur_tok == par_token && long_state != long_call) {
                                abandon_call_at_par(n, unbalance);
                                return;
                            }
                            if (cur_tok < right_brace_limit) {
                                if (cur_tok < left_brace_limit) {
                                    ++unbalance;
                                } else if (--unbalance == 0) {
                                    break;
                                }
                            }
                        }
                        // Remembers the node before the closing brace, where the list is cut if
                        // the braces are stripped. For {} that node is the opening brace.
                        rbrace_ptr = p;
                        store(cur_tok);
                    } else {
                        back_input();
                        error_naming_macro("Argument of ", " has an extra }");
                        set_help_lines({"I've run across a `}' that doesn't seem to match anything.",
                                        "For example, `\\def\\a#1{...}' and `\\a}' would produce",
                                        "this error. If you simply proceed now, the `\\par' that",
                                        "I've just inserted will cause me to report a runaway",
                                        "argument that might be the root of the problem. But if",
                                        "your `}' was spurious, just type `2' and it will go away."});
                        ++align_state;
                        // With call in force, the inserted \par abandons the argument even when
                        // the macro is \long.
                        long_state = call;
                        cur_tok = par_token;
                        ins_error();
                        continue;
                    }
                } else {
                    // r already stands on the next match or end-match token when a parameter has
                    // no delimiter; spaces before such an argument are skipped.
                    if (cur_tok == space_token && ends_delimiter(info(r))) continue;
                    store(cur_tok);
                }
                // A whole group counts as one, so {ab} gives m = 1 and loses its braces below,
                // while {ab}c gives m = 2 and keeps them.
                ++m;
                if (!ends_delimiter(info(r))) continue;
                found = true;
            }
            if (s != null_pointer) {
                if (m == 1 && info(p) < right_brace_limit && p != temp_head) {
                    // Strip the outer braces: give back the closing and the opening one.
                    link(rbrace_ptr) = null_pointer;
                    flush_list(p);
                    p = link(temp_head);
                    pstack[n] = link(p);
                    link(p) = null_pointer;
                    flush_list(p);
                } else {
                    pstack[n] = link(temp_head);
                }
                ++n;
                if (int_par(tracing_macros_code) > 0) trace_argument(match_chr, n);
            }
        } while (info(r) != end_match_token);
    }

    // Popping exhausted lists first keeps a macro that ends by calling itself from deepening the
    // input stack with each call.
    while (cur_input.state == token_list && cur_input.loc == null_pointer && cur_input.index != v_template)
        end_token_list();
    begin_token_list(ref_count, macro);
    cur_input.name = warning_index;
    // r stopped on the end-match token, so reading starts at the replacement text after it.
    cur_input.loc = link(r);
    if (n > 0) {
        // The size needs testing just when the peak rises, because a lower total has already
        // fitted.
        if (param_ptr + n > max_param_stack) {
            max_param_stack = param_ptr + n;
            if (max_param_stack > param_size) overflow("parameter stack size", param_size);
        }
        for (int32_t k = 0; k < n; ++k) param_stack[param_ptr + k] = pstack[k];
        param_ptr += n;
    }
}

}  // namespace qx
