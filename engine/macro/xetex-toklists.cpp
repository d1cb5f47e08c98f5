// Token-list scanning: balanced texts, \read, \the and string-to-token conversion.
#include "xetex-toklists.h"

#include "xetex-commands.h"
#include "xetex-context.h"
#include "xetex-display.h"
#include "xetex-errors.h"
#include "xetex-expand.h"
#include "xetex-filenames.h"
#include "xetex-globals.h"
#include "xetex-internal.h"
#include "xetex-io.h"
#include "xetex-memory.h"
#include "xetex-nodes.h"
#include "xetex-output.h"
#include "xetex-tokenizer.h"

namespace qx {

namespace {

// Collects tokens into linked lists for definitions, general texts, \read and \the. Results come
// back in two shapes: scan_toks and read_toks build a list behind a reference-count node in
// def_ref, whereas scan_general_text, the_toks and the string conversions hang theirs on temp_head
// and report the tail. The temp_head list is overwritten by the next such call, so callers must
// splice or copy it at once. While tokens are gathered, scanner_status and warning_index tell
// check_outer_validity how to recover if the input breaks off.
constexpr int32_t read_balanced = 1000000;  // align_state while a \read line is balanced

// Appends token t after p and makes the new node the tail.
void store_new_token(int32_t& p, int32_t t) {
    int32_t q = get_avail();
    link(p) = q;
    info(q) = t;
    p = q;
}

// A new token list with its reference-count node (count null: one owner).
int32_t new_ref_list() {
    int32_t r = get_avail();
    token_ref_count(r) = null_pointer;
    return r;
}

// Counts the braces of the current token; true when it is the right brace that
// closes the balanced text.
bool closes_balanced_text(int32_t& unbalance) {
    // Needs cur_cmd and cur_tok to describe the same token. Starting from 1, the text "{a}}" moves
    // the count to 2, back to 1 and then to 0, where the last brace ends the text and is not
    // stored.
    if (cur_tok >= right_brace_limit) return false;
    if (cur_cmd < right_brace) {
        ++unbalance;
        return false;
    }
    return --unbalance == 0;
}

}  // namespace

void scan_left_brace() {
    do get_x_token();
    while (cur_cmd == spacer || cur_cmd == relax);
    if (cur_cmd != left_brace) {
        error_here_with_diagnostic("Missing { inserted");
        capture_to_diagnostic(nullptr);
        set_help_lines({"A left brace was mandatory here, so I've put one in.",
                        "You might want to delete and/or insert some corrections",
                        "so that I will find a matching right brace soon.",
                        "(If you're confused by all this, try typing `I}' now.)"});
        back_error();
        cur_tok = left_brace_token + '{';
        cur_cmd = left_brace;
        cur_chr = '{';
        // The pretended brace did not pass through get_next, so it has to be counted by hand.
        ++align_state;
    }
}

void scan_optional_equals() {
    do get_x_token();
    while (cur_cmd == spacer);
    // Only an equals sign of category "other" is swallowed. Another token is put back, but the
    // spaces before it are gone.
    if (cur_tok != other_token + '=') back_input();
}

// Returns the tail of the list whose head is def_ref. With macro_def it reads parameter text, an
// end_match_token and a body; otherwise a braced text. With xpand the body is expanded as it is
// read.
int32_t scan_toks(bool macro_def, bool xpand) {
    scanner_status = macro_def ? defining : absorbing;
    // cur_cs must still name the command being handled, since error messages quote it.
    warning_index = cur_cs;
    def_ref = new_ref_list();
    int32_t p = def_ref;
    int32_t hash_brace = 0;
    // Holds the digit token of the latest parameter, so zero_token means none yet and zero_token +
    // 9 means no more are possible.
    int32_t t = zero_token;

    bool body = true;
    if (macro_def) {
        bool braced_end = false;  // the parameter text ended with "#{"
        for (;;) {
            get_token();
            if (cur_tok < right_brace_limit) break;
            if (cur_cmd == mac_param) {
                int32_t s = match_token + cur_chr;
                get_token();
                if (cur_tok < left_brace_limit) {
                    // For "#{" the brace is stored as the last delimiter of the parameter text and
                    // remembered, so that it can be appended again at the end of the body.
                    hash_brace = cur_tok;
                    store_new_token(p, cur_tok);
                    store_new_token(p, end_match_token);
                    braced_end = true;
                    break;
                }
                if (t == zero_token + 9) {
                    error_here_with_diagnostic("You already have nine parameters");
                    capture_to_diagnostic(nullptr);
                    set_help_lines({"I'm going to ignore the # sign you just used,",
                                    "as well as the token that followed it."});
                    error();
                    continue;
                }
                ++t;
                // A wrong digit is put back and the parameter is accepted as if numbered
                // correctly: "#2" in first place becomes parameter 1 followed by an ordinary 2.
                if (cur_tok != t) {
                    error_here_with_diagnostic("Parameters must be numbered consecutively");
                    capture_to_diagnostic(nullptr);
                    set_help_lines({"I've inserted the digit you should have used after the #.",
                                    "Type `1' to delete what you did use."});
                    back_error();
                }
                cur_tok = s;
            }
            store_new_token(p, cur_tok);
        }
        if (!braced_end) {
            store_new_token(p, end_match_token);
            if (cur_cmd == right_brace) {
                error_here_with_diagnostic("Missing { inserted");
                capture_to_diagnostic(nullptr);
                // The right brace lowered align_state without a left one before it; this restores
                // the count, and the body is taken to be empty.
                ++align_state;
                set_help_lines({"Where was the left brace? You said something like `\\def\\a}',",
                                "which I'm going to interpret as `\\def\\a{}'."});
                error();
                body = false;
            }
        }
    } else {
        scan_left_brace();
    }

    int32_t unbalance = 1;
    while (body) {
        if (xpand) {
            for (;;) {
                get_next();
                // A protected macro has protected_token as the first token behind its reference
                // count. Turning it into a flagged \relax stops the expansion, and the control
                // sequence itself is stored.
                if (cur_cmd >= call && cur_cmd <= long_outer_call && info(link(cur_chr)) == protected_token) {
                    cur_cmd = relax;
                    cur_chr = no_expand_flag;
                }
                if (cur_cmd <= max_command) break;
                if (cur_cmd != the) {
                    expand();
                } else {
                    int32_t q = the_toks();
                    // The result of \the is spliced in without further expansion. An empty result
                    // must be skipped, as its tail is temp_head and p would leave the list being
                    // built.
                    if (link(temp_head) != null_pointer) {
                        link(p) = link(temp_head);
                        p = q;
                    }
                }
            }
            // get_next does not set cur_tok, which the brace test and the storing below depend on;
            // x_token does.
            x_token();
        } else {
            get_token();
        }
        if (closes_balanced_text(unbalance)) break;
        if (cur_cmd == mac_param && macro_def) {
            int32_t s = cur_tok;
            if (xpand) get_x_token();
            else get_token();
            if (cur_cmd != mac_param) {
                // The digit must lie between 1 and the number of declared parameters. Otherwise
                // the token is put back and the # itself is stored, as if ## had been written.
                if (cur_tok <= zero_token || cur_tok > t) {
                    error_here_with_diagnostic("Illegal parameter number in definition of ");
                    sprint_cs(warning_index);
                    capture_to_diagnostic(nullptr);
                    set_help_lines({"You meant to type ## instead of #, right?",
                                    "Or maybe a } was forgotten somewhere earlier, and things",
                                    "are all screwed up? I'm going to assume that you meant ##."});
                    back_error();
                    cur_tok = s;
                } else {
                    // For #2 this gives out_param_token + 2, whose modifier 2 get_next_general
                    // uses to find the argument.
                    cur_tok = out_param_token - '0' + cur_chr;
                }
            }
        }
        store_new_token(p, cur_tok);
    }

    scanner_status = normal_scan;
    if (hash_brace != 0) store_new_token(p, hash_brace);
    return p;
}

void scan_general_text() {
    uint8_t s = scanner_status;
    int32_t w = warning_index;
    int32_t d = def_ref;
    scanner_status = absorbing;
    warning_index = cur_cs;
    def_ref = new_ref_list();
    int32_t p = def_ref;
    scan_left_brace();
    int32_t unbalance = 1;
    for (;;) {
        get_token();
        if (closes_balanced_text(unbalance)) break;
        store_new_token(p, cur_tok);
    }
    int32_t q = link(def_ref);
    // The link is cut first so that flush_list frees the count node alone and not the tokens.
    link(def_ref) = null_pointer;
    flush_list(def_ref);
    cur_val = q == null_pointer ? temp_head : p;
    link(temp_head) = q;
    scanner_status = s;
    warning_index = w;
    def_ref = d;
}

// Reads from stream n, or from entry 16 when n is outside 0 to 15, and leaves a macro without
// parameters in cur_val. Lines are added until braces balance: "{a" raises align_state to 1000001,
// so another line is read.
void read_toks(int32_t n, int32_t r, int32_t j) {
    scanner_status = defining;
    warning_index = r;
    def_ref = new_ref_list();
    int32_t p = def_ref;
    store_new_token(p, end_match_token);
    int32_t m = (n < 0 || n > 15) ? 16 : n;
    int32_t s = align_state;
    align_state = read_balanced;
    do {
        begin_file_reading();
        // Gives a name from 1 to 17, by which end_of_line knows a \read line and stops at its end
        // instead of refilling it.
        cur_input.name = m + 1;
        // The entry is 2 for a stream with nothing to read, 1 before its first line has been read
        // and 0 after that.
        if (read_open[m] == 2) {
            fatal_error("terminal input forbidden");
        } else if (read_open[m] == 1) {
            if (input_line(read_file[m])) {
                read_open[m] = 0;
            } else {
                u_close(read_file[m]);
                read_open[m] = 2;
            }
        } else if (!input_line(read_file[m])) {
            u_close(read_file[m]);
            read_open[m] = 2;
            if (align_state != read_balanced) {
                runaway();
                error_here_with_diagnostic("File ended within ");
                print_esc_cstr("read");
                capture_to_diagnostic(nullptr);
                set_help_lines({"This \\read has unbalanced braces."});
                // Declaring the braces balanced makes the outer loop stop after this pass instead
                // of asking the ended file for more.
                align_state = read_balanced;
                cur_input.limit = 0;
                error();
            }
        }
        finish_input_line();
        cur_input.state = new_line;
        // Here categories are ignored: characters become "other" tokens and spaces stay spaces.
        // Braces are not counted either, so exactly one line is taken.
        if (j == 1) {
            while (cur_input.loc <= cur_input.limit) {
                int32_t c = buffer[cur_input.loc];
                ++cur_input.loc;
                store_new_token(p, c == ' ' ? space_token : other_token + c);
            }
        } else {
            for (;;) {
                get_token();
                if (cur_tok == 0) break;
                // An unmatched right brace ends the text. It is not stored, and the rest of the
                // line must be read away before the level is closed.
                if (align_state < read_balanced) {
                    do get_token();
                    while (cur_tok != 0);
                    align_state = read_balanced;
                    break;
                }
                store_new_token(p, cur_tok);
            }
        }
        end_file_reading();
    } while (align_state != read_balanced);
    cur_val = def_ref;
    scanner_status = normal_scan;
    align_state = s;
}

int32_t the_toks() {
    if (cur_chr % 2 == 1) {
        // Kept because scanning the text overwrites cur_chr.
        int32_t c = cur_chr;
        scan_general_text();
        if (c == unexpanded_code) return cur_val;
        uint8_t saved_selector = selector;
        selector = new_string;
        pool_pointer b = pool_ptr;
        // token_show starts at the node after its argument, as with a reference count, so a dummy
        // head is put in front and freed with the list.
        int32_t p = get_avail();
        link(p) = link(temp_head);
        token_show(p);
        flush_list(p);
        selector = saved_selector;
        return str_toks(b);
    }
    get_x_token();
    scan_something_internal(tok_val, false);
    if (cur_val_level >= ident_val) {
        int32_t p = temp_head;
        link(p) = null_pointer;
        if (cur_val_level == ident_val) {
            store_new_token(p, cs_token_flag + cur_val);
        } else if (cur_val != null_pointer) {
            // Copies the tokens and skips the count node, so the parameter keeps its own list.
            for (int32_t r = link(cur_val); r != null_pointer; r = link(r)) store_new_token(p, info(r));
        }
        return p;
    }
    uint8_t saved_selector = selector;
    selector = new_string;
    pool_pointer b = pool_ptr;
    switch (cur_val_level) {
    case int_val:
        print_int(cur_val);
        break;
    case dimen_val:
        print_scaled(cur_val);
        print_cstr("pt");
        break;
    case glue_val:
        print_spec(cur_val, "pt");
        // The glue was needed just for printing, so its reference is given up here.
        delete_glue_ref(cur_val);
        break;
    default:
        print_spec(cur_val, "mu");
        delete_glue_ref(cur_val);
        break;
    }
    selector = saved_selector;
    return str_toks(b);
}

// Converts the characters from b to pool_ptr into tokens at temp_head and returns the tail, which
// is temp_head itself for an empty string. Category 0 means spaces and "other" characters.
int32_t str_toks_cat(pool_pointer b, small_number cat) {
    if (pool_ptr >= pool_size) overflow("pool size", pool_size - init_pool_ptr);
    int32_t p = temp_head;
    link(p) = null_pointer;
    for (pool_pointer k = b; k < pool_ptr; ++k) {
        int32_t t = str_pool[k];
        if (t >= 0xD800 && t < 0xDC00 && k + 1 < pool_ptr && str_pool[k + 1] >= 0xDC00 && str_pool[k + 1] < 0xE000) {
            ++k;
            // Joins a surrogate pair into one token: 0xD835 0xDC00 gives 0x10000 + 0xD400 + 0 =
            // 0x1D400.
            t = 0x10000 + (t - 0xD800) * 1024 + (str_pool[k] - 0xDC00);
        }
        if (cat == 0) t = t == ' ' ? space_token : other_token + t;
        else if (cat == active_char) t = cs_token_flag + active_base + t;
        else t = cat * cmd_shift + t;
        store_new_token(p, t);
    }
    // The string was a temporary at the end of the pool; its space is released once the tokens
    // exist.
    pool_ptr = b;
    return p;
}

int32_t str_toks(pool_pointer b) { return str_toks_cat(b, 0); }

// The tail is ignored; the expanded text is found through def_ref.
void scan_pdf_ext_toks() { scan_toks(false, true); }

}  // namespace qx
