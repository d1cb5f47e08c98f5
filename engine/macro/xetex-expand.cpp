// Expansion of expandable commands.
#include "xetex-expand.h"

#include "bridge_output.h"
#include "xetex-commands.h"
#include "xetex-cond.h"
#include "xetex-context.h"
#include "xetex-convert.h"
#include "xetex-eqtb.h"
#include "xetex-errors.h"
#include "xetex-filenames.h"
#include "xetex-globals.h"
#include "xetex-hash.h"
#include "xetex-macrocall.h"
#include "xetex-memory.h"
#include "xetex-nodes.h"
#include "xetex-output.h"
#include "xetex-primitives.h"
#include "xetex-scanning.h"
#include "xetex-sparse.h"
#include "xetex-tokenizer.h"
#include "xetex-toklists.h"

namespace qx {

namespace {

// The token of the current (command, modifier, control sequence) triple.
void set_cur_tok() { cur_tok = cur_cs == 0 ? cur_cmd * cmd_shift + cur_chr : cs_token_flag + cur_cs; }

// Reads the next token without expansion with the scanner status normal, so that
// an \outer macro is not reported.
void get_token_unguarded() {
    uint8_t save_scanner_status = scanner_status;
    scanner_status = normal_scan;
    get_token();
    scanner_status = save_scanner_status;
}

// Makes the token list that was just backed up start with a marker token.
void prefix_backed_up_list(int32_t marker) {
    // The input must be at the unread start of a backed-up list. Moving start as well as loc makes
    // the marker part of the list, so it is freed together with it.
    int32_t p = get_avail();
    info(p) = cs_token_flag + marker;
    link(p) = cur_input.loc;
    cur_input.start = p;
    cur_input.loc = p;
}

// Mark kind t of a mark-class element (five pointers in words 1 to 3).
void insert_top_bot_mark() {
    // The modifier holds both the kind of mark and, from marks_code up, the request for an
    // explicit class. It is decoded before scan_register_num can overwrite cur_chr.
    int32_t t = cur_chr % marks_code;
    if (cur_chr >= marks_code) scan_register_num();
    else cur_val = 0;
    int32_t list;
    // Class 0 is kept in cur_mark and the other classes in the sparse array, which is searched
    // without creating an element. A class without a mark inserts nothing.
    if (cur_val == 0) {
        list = cur_mark[t];
    } else {
        find_sa_element(sa_mark_root, cur_val, false);
        list = cur_ptr == null_pointer ? null_pointer : sa_mark(cur_ptr, t);
    }
    if (list != null_pointer) begin_token_list(list, mark_text);
}

void expand_cs_name() {
    int32_t j = scan_cs_name_into_buffer();
    if (j == first) {
        cur_cs = null_cs;
    } else if (j > first + 1 || buffer[first] > 0xFFFF) {
        // Lets id_lookup enter a name not seen before. The flag is set again at once, so that
        // other lookups do not add names to the hash table.
        no_new_control_sequence = false;
        cur_cs = id_lookup(first, j - first);
        no_new_control_sequence = true;
    } else {
        cur_cs = single_base + buffer[first];
    }
    // An undefined name becomes \relax. Going through eq_define makes this an ordinary local
    // assignment, undone when the current group ends.
    if (eq_type(cur_cs) == undefined_cs) eq_define(cur_cs, relax, too_big_usv);
    cur_tok = cur_cs + cs_token_flag;
    back_input();
}

void undefined_control_sequence_error() {
    error_here_with_diagnostic("Undefined control sequence");
    capture_to_diagnostic(nullptr);
    set_help_lines({"The control sequence at the end of the top line",
                    "of your error message was never \\def'ed. If you have",
                    "misspelled it (e.g., `\\hobx'), type `I' and the correct",
                    "spelling (e.g., `I\\hbox'). Otherwise just continue,",
                    "and I'll forget about whatever was undefined."});
    error();
}

}  // namespace

// Gives the primitive whose name the control sequence bears, whatever it means now, or 0 if there
// is none. Longer names are looked up by their string number, single-character ones by the
// character: single_base + 45, which is \-, looks up 45.
int32_t primitive_number(int32_t cs) {
    if (cs > null_cs) {
        int32_t text = hash[cs].text;
        return text > 0 ? prim_lookup(text) : 0;
    }
    int32_t code = cs - single_base;  // negative for characters and active characters
    if (code < 0 || code >= too_big_char) return 0;
    return prim_lookup(code);
}

// Expands up to \endcsname and returns the end j of the name, which fills buffer[first] to
// buffer[j - 1]; j == first means an empty name. The characters are gathered in a token list
// first, because expansion may itself use the buffer, for instance through a nested \csname.
int32_t scan_cs_name_into_buffer() {
    int32_t r = get_avail();
    int32_t p = r;
    // Saved rather than simply cleared afterwards, so that a nested \csname does not switch the
    // flag off for the outer one.
    bool save_in_csname = is_in_csname;
    is_in_csname = true;
    do {
        get_x_token();
        if (cur_cs == 0) {
            int32_t q = get_avail();
            link(p) = q;
            info(q) = cur_tok;
            p = q;
        }
    } while (cur_cs == 0);
    if (cur_cmd != end_cs_name) {
        error_here_with_diagnostic("Missing ");
        print_esc_cstr("endcsname");
        print_cstr(" inserted");
        capture_to_diagnostic(nullptr);
        set_help_lines({"The control sequence marked <to be read again> should",
                        "not appear between \\csname and \\endcsname."});
        back_error();
    }
    is_in_csname = save_in_csname;
    int32_t j = first;
    for (p = link(r); p != null_pointer; p = link(p)) {
        // The high-water mark is raised before the write, so running into buf_size is caught
        // before buffer[j] is touched.
        if (j >= max_buf_stack) {
            max_buf_stack = j + 1;
            if (max_buf_stack == buf_size) overflow("buffer size", buf_size);
        }
        // The remainder drops the category part of the token and keeps the character code, so
        // equal characters of different category spell the same name.
        buffer[j] = info(p) % cmd_shift;
        ++j;
    }
    flush_list(r);
    return j;
}

// Expands the current command once; results go back to the input rather than to the caller. The
// scanner's globals are saved because expansion can happen in the middle of a scan: a \number met
// inside scan_int would otherwise destroy the outer cur_val and radix.
void expand() {
    ++expand_depth_count;
    if (expand_depth_count >= expand_depth) overflow("expansion depth", expand_depth);
    int32_t cv_backup = cur_val;
    uint8_t cvl_backup = cur_val_level;
    int32_t radix_backup = radix;
    glue_ord co_backup = cur_order;
    // Macro argument matching also uses the list at backup_head, and a nested expansion must not
    // lose the outer one.
    int32_t backup_backup = link(backup_head);

    bool again = true;
    while (again) {
        again = false;
        if (cur_cmd >= call) {
            if (cur_cmd < end_template) {
                macro_call();
            } else {
                cur_tok = cs_token_flag + frozen_endv;
                back_input();
            }
            break;
        }
        if (int_par(tracing_commands_code) > 1) show_cur_cmd_chr();
        switch (cur_cmd) {
        case top_bot_mark:
            insert_top_bot_mark();
            break;
        case expand_after:
            if (cur_chr == 0) {
                get_token();
                // The first token is set aside, the one after it is expanded once, and the first
                // is then backed up on top. For `\expandafter\a\b' the input becomes \a followed
                // by the expansion of \b.
                int32_t t = cur_tok;
                get_token();
                if (cur_cmd > max_command) expand();
                else back_input();
                cur_tok = t;
                back_input();
            } else {
                get_token();
                if (cur_cmd == if_test && cur_chr != if_case_code) {
                    // The break leaves only the switch; the loop then runs conditional with the
                    // raised modifier, from which it recovers the negation. \ifcase is excluded as
                    // it has no truth value to invert.
                    cur_chr += unless_code;
                    again = true;
                    break;
                }
                error_here_with_diagnostic("You can't use `");
                print_esc_cstr("unless");
                print_cstr("' before `");
                print_cmd_chr(cur_cmd, cur_chr);
                print_char('\'');
                capture_to_diagnostic(nullptr);
                set_help_lines({"Continue, and I'll forget that it ever happened."});
                back_error();
            }
            break;
        case no_expand:
            if (cur_chr == 0) {
                get_token_unguarded();
                int32_t t = cur_tok;
                back_input();
                // The marker makes the next read of the control sequence deliver it as \relax with
                // no_expand_flag. Characters need no protection and are just backed up.
                if (t >= cs_token_flag) prefix_backed_up_list(frozen_dont_expand);
            } else {
                get_token_unguarded();
                int32_t p = primitive_number(cur_cs);
                if (p == 0) break;
                uint16_t t = eq_type(prim_eqtb_base + p);
                // An expandable primitive is run at once by going round the loop with its original
                // meaning. Any other goes back behind the frozen_primitive marker, so that its
                // original meaning is found when it is read again.
                if (t > max_command) {
                    cur_cmd = t;
                    cur_chr = equiv(prim_eqtb_base + p);
                    cur_tok = cur_cmd * cmd_shift + cur_chr;
                    cur_cs = 0;
                    again = true;
                    break;
                }
                back_input();
                prefix_backed_up_list(frozen_primitive);
            }
            break;
        case cs_name:
            expand_cs_name();
            break;
        case convert:
            conv_toks();
            break;
        case the:
            ins_the_toks();
            break;
        case if_test:
            conditional();
            break;
        case fi_or_else:
            expand_fi_or_else();
            break;
        case input:
            if (cur_chr == end_input_code) force_eof = true;
            else if (cur_chr == scan_tokens_code) pseudo_start();
            else if (name_in_progress) insert_relax();
            else start_input(nullptr);
            break;
        default:
            undefined_control_sequence_error();
            break;
        }
    }

    cur_val = cv_backup;
    cur_val_level = cvl_backup;
    radix = radix_backup;
    cur_order = co_backup;
    link(backup_head) = backup_backup;
    --expand_depth_count;
}

// Delivers the next unexpandable token. Macros go straight to macro_call, without the saving and
// depth counting of expand. get_next does not set cur_tok, hence the call after the loop.
void get_x_token() {
    for (;;) {
        get_next();
        if (cur_cmd <= max_command) break;
        if (cur_cmd >= call) {
            if (cur_cmd < end_template) {
                macro_call();
            } else {
                // The end of an alignment template is passed on as endv, an unexpandable command,
                // so the loop can stop.
                cur_cs = frozen_endv;
                cur_cmd = endv;
                break;
            }
        } else {
            expand();
        }
    }
    set_cur_tok();
}

// Differs from get_x_token in starting from the token already in cur_cmd, which the caller must
// have fetched.
void x_token() {
    while (cur_cmd > max_command) {
        expand();
        get_next();
    }
    set_cur_tok();
}

void get_x_or_protected() {
    for (;;) {
        get_token();
        if (cur_cmd <= max_command) return;
        // The range test guards the memory access: only for macros is cur_chr a token list, whose
        // first token after the reference count is protected_token for a \protected macro. Such a
        // macro is returned unexpanded.
        if (cur_cmd >= call && cur_cmd <= long_outer_call && info(link(cur_chr)) == protected_token) return;
        expand();
    }
}

// Leaves a number from 0 to max_reg_num in cur_val, so callers can use it as a register number
// without checking; anything outside is reported and becomes 0.
void scan_register_num() {
    scan_int();
    if (cur_val < 0 || cur_val > max_reg_num) {
        diagnostic_handle d = error_here_with_diagnostic("Bad register code");
        ttstub_diag_printf(d, " (%d)", cur_val);
        capture_to_diagnostic(nullptr);
        set_help_lines({max_reg_help_line, "I changed this one to zero."});
        int_error(cur_val);
        cur_val = 0;
    }
}

void ins_the_toks() {
    link(garbage) = the_toks();
    begin_token_list(link(temp_head), inserted);
}

}  // namespace qx
