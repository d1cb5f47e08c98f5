// Mode-independent commands: registers, fonts, interaction, messages, case changes, \show.
#include "xetex-modeless.h"

#include <cstdlib>

#include "bridge_output.h"
#include "xetex.h"

namespace qx {

namespace {

// A command modifier that is the address of a sparse leaf rather than a kind.
bool is_leaf_modifier(int32_t chr) { return chr < 0 || chr > lo_mem_stat_max; }

// Makes the pending pool text a string, with the one-unit room check first.
str_number make_checked_string() {
    if (pool_ptr + 1 > pool_size) overflow("pool size", pool_size - init_pool_ptr);
    return make_string();
}

// Undoes the latest make_string: its number is given back and the pool ends again where that
// string began. The caller's string must still be the newest one, or another would be dropped.
// String numbers start at 65536 here, while str_start is indexed from 0.
void flush_newest_string() {
    --str_ptr;
    pool_ptr = str_start[str_ptr - 65536];
}

// Assigns an eqtb entry locally or globally. prefixed_command has already removed the \protected
// bit from a, so the comparison amounts to a test of the global bit.
void define(int32_t a, int32_t p, uint16_t t, int32_t e) {
    if (a >= global_prefix) geq_define(p, t, e);
    else eq_define(p, t, e);
}

// The sum of glue s and the glue spec r (r is changed): widths add, and each
// of stretch and shrink keeps the higher order.
void add_glue_into(int32_t r, int32_t s) {
    width(r) += width(s);
    // A zero amount keeps no order, so 0fil cannot suppress a finite stretch in s. For nonzero
    // amounts the higher order wins: 2pt plus 1fil added to 3pt plus 5pt gives 5pt plus 1fil.
    if (stretch(r) == 0) stretch_order(r) = normal;
    if (stretch_order(r) == stretch_order(s)) {
        stretch(r) += stretch(s);
    } else if (stretch_order(r) < stretch_order(s) && stretch(s) != 0) {
        stretch(r) = stretch(s);
        stretch_order(r) = stretch_order(s);
    }
    if (shrink(r) == 0) shrink_order(r) = normal;
    if (shrink_order(r) == shrink_order(s)) {
        shrink(r) += shrink(s);
    } else if (shrink_order(r) < shrink_order(s) && shrink(s) != 0) {
        shrink(r) = shrink(s);
        shrink_order(r) = shrink_order(s);
    }
}

// Lists the open conditionals from the innermost outwards. The innermost state is in cur_if,
// if_line and if_limit, and each node on cond_ptr holds the values saved for the next outer one,
// so a round prints what it has and then loads from the node. Three open conditionals are numbered
// 3, 2, 1.
void show_open_conditionals() {
    print_nl_cstr("");
    print_ln();
    if (cond_ptr == null_pointer) {
        print_nl_cstr("### ");
        print_cstr("no active conditionals");
        return;
    }
    int32_t n = 0;
    for (int32_t p = cond_ptr; p != null_pointer; p = link(p)) ++n;
    int32_t p = cond_ptr;
    int32_t t = cur_if, l = if_line, m = if_limit;
    do {
        print_nl_cstr("### level ");
        print_int(n);
        print_cstr(": ");
        print_cmd_chr(if_test, t);
        // A limit of fi_code means that the \else has already been passed.
        if (m == fi_code) print_esc_cstr("else");
        if (l != 0) {
            print_cstr(" entered on line ");
            print_int(l);
        }
        --n;
        t = subtype(p);
        l = mem[p + 1].b32.s1;
        m = type(p);
        p = link(p);
    } while (p != null_pointer);
}

}  // namespace

int32_t fetch_box(int32_t n) {
    if (n < 256) return box_reg(n);
    // Passing false keeps a mere lookup from creating the element, hence the null test that
    // follows.
    find_sa_element(4, n, false);
    return cur_ptr == null_pointer ? null_pointer : sa_ptr(cur_ptr);
}

// Returns with a control sequence that may be redefined in cur_cs; callers copy it at once because
// later scans overwrite it. Character tokens are rejected, and so are the entries after
// frozen_control_sequence up to eqtb_size.
void get_r_token() {
    for (;;) {
        do {
            get_token();
        } while (cur_tok == space_token);
        if (cur_cs != 0 && cur_cs <= eqtb_top && !(cur_cs > frozen_control_sequence && cur_cs <= eqtb_size)) return;
        error_here_with_diagnostic("Missing control sequence inserted");
        set_help_lines({"Please don't say `\\def cs{...}', say `\\def\\cs{...}'.",
                  "I've inserted an inaccessible control sequence so that your",
                  "definition will be completed without mixing me up too badly.",
                  "You can recover graciously from this error, if you're",
                  "careful; see exercise 27.2 in The TeXbook."});
        // A character token goes back to be read after the definition, whereas a rejected control
        // sequence is dropped. The inserted frozen_protection then satisfies the next round.
        if (cur_cs == 0) back_input();
        cur_tok = cs_token_flag + frozen_protection;
        ins_error();
    }
}

// Replaces an all-zero spec in cur_val by the shared zero_glue. The new reference is added before
// the old one is released, so the count cannot drop to nothing when cur_val already is zero_glue.
void trap_zero_glue() {
    if (width(cur_val) == 0 && stretch(cur_val) == 0 && shrink(cur_val) == 0) {
        add_glue_ref(zero_glue);
        delete_glue_ref(cur_val);
        cur_val = zero_glue;
    }
}

// Serves direct register assignment as well as \advance, \multiply and \divide. It finds the
// target first (kind p, place l, eqtb or sparse), fetches the old value into w or s, computes the
// new one in cur_val and stores it by the prefix bits in a. q keeps the command because scanning
// overwrites cur_cmd.
void do_register_command(small_number a) {
    uint16_t q = cur_cmd;
    bool sparse = false;
    int32_t l = 0, p = 0;
    bool found = false;
    if (q != register_cmd) {
        get_x_token();
        // A parameter or a shorthand name carries its eqtb position in cur_chr. The assign
        // commands follow the order of the value kinds, so the difference is the kind.
        if (cur_cmd >= assign_int && cur_cmd <= assign_mu_glue) {
            l = cur_chr;
            p = cur_cmd - assign_int;
            found = true;
        } else if (cur_cmd != register_cmd) {
            error_here_with_diagnostic("You can't use `");
            print_cmd_chr(cur_cmd, cur_chr);
            print_cstr("' after ");
            print_cmd_chr(q, 0);
            set_help_lines({"I'm forgetting what you said and not changing anything."});
            error();
            return;
        }
    }
    if (!found) {
        if (is_leaf_modifier(cur_chr)) {
            l = cur_chr;
            // The quotient is the value kind held in the leaf's index; an index of 130 would give
            // kind 2.
            p = sa_index(l) / 64;
            sparse = true;
        } else {
            p = cur_chr;
            scan_register_num();
            // Registers 0 to 255 have fixed eqtb slots. A higher one gets its sparse element
            // created here, since it is about to be assigned.
            if (cur_val > 255) {
                find_sa_element(static_cast<small_number>(p), cur_val, true);
                l = cur_ptr;
                sparse = true;
            } else {
                static constexpr int32_t bases[4] = {count_base, scaled_base, skip_base, mu_skip_base};
                l = bases[p] + cur_val;
            }
        }
    }

    int32_t w = 0, s = null_pointer;
    if (p < glue_val) w = sparse ? sa_int(l) : eqtb[l].b32.s1;
    else s = sparse ? sa_ptr(l) : equiv(l);

    if (q == register_cmd) scan_optional_equals();
    else scan_keyword("by");
    // Cleared after the target is known, so the test further down concerns this command's own
    // value.
    arith_error = false;

    if (q < multiply) {
        if (p < glue_val) {
            if (p == int_val) scan_int();
            else scan_dimen(false, false, false);
            if (q == advance) cur_val += w;
        } else {
            scan_glue(static_cast<small_number>(p));
            if (q == advance) {
                // The scanned spec may be shared, so the sum is built in a copy and the scanned
                // reference is released.
                int32_t r = new_spec(cur_val);
                delete_glue_ref(cur_val);
                add_glue_into(r, s);
                cur_val = r;
            }
        }
    } else {
        scan_int();
        if (p < glue_val) {
            // Integers may go up to 0x7FFFFFFF, dimensions up to 0x3FFFFFFF, which is one unit
            // below 16384pt.
            if (q == multiply) cur_val = mult_and_add(w, cur_val, 0, p == int_val ? 0x7FFFFFFF : 0x3FFFFFFF);
            else cur_val = x_over_n(w, cur_val);
        } else {
            // s still belongs to the register, so the result goes into a copy; on overflow that
            // copy is freed and the register stays as it was.
            int32_t r = new_spec(s);
            if (q == multiply) {
                width(r) = mult_and_add(width(s), cur_val, 0, 0x3FFFFFFF);
                stretch(r) = mult_and_add(stretch(s), cur_val, 0, 0x3FFFFFFF);
                shrink(r) = mult_and_add(shrink(s), cur_val, 0, 0x3FFFFFFF);
            } else {
                width(r) = x_over_n(width(s), cur_val);
                stretch(r) = x_over_n(stretch(s), cur_val);
                shrink(r) = x_over_n(shrink(s), cur_val);
            }
            cur_val = r;
        }
    }

    if (arith_error) {
        error_here_with_diagnostic("Arithmetic overflow");
        set_help_lines({"I can't carry out that multiplication or division,", "since the result is out of range."});
        if (p >= glue_val) delete_glue_ref(cur_val);
        error();
        return;
    }

    if (p < glue_val) {
        if (sparse) {
            if (a >= global_prefix) gsa_w_def(l, cur_val);
            else sa_w_def(l, cur_val);
        } else if (a >= global_prefix) {
            geq_word_define(l, cur_val);
        } else {
            eq_word_define(l, cur_val);
        }
    } else {
        trap_zero_glue();
        if (sparse) {
            if (a >= global_prefix) gsa_def(l, cur_val);
            else sa_def(l, cur_val);
        } else {
            define(a, l, glue_ref, cur_val);
        }
    }
}

void alter_aux() {
    // The modifier is the mode to which the quantity belongs. Inner modes are stored as negative
    // numbers, so abs accepts them too.
    if (cur_chr != std::abs(cur_list.mode)) {
        report_illegal_case();
        return;
    }
    int32_t c = cur_chr;
    scan_optional_equals();
    if (c == vmode) {
        scan_dimen(false, false, false);
        prev_depth() = cur_val;
    } else {
        scan_int();
        if (cur_val <= 0 || cur_val > 32767) {
            error_here_with_diagnostic("Bad space factor");
            set_help_lines({"I allow only values in the range 1..32767 here."});
            int_error(cur_val);
        } else {
            space_factor() = cur_val;
        }
    }
}

void alter_prev_graf() {
    // cur_list is the working copy of the top level. Storing it first lets the search treat the
    // levels alike, and reloading it after the assignment matters when the enclosing vertical
    // level is the top one. The outermost level is vertical, which ends the search.
    nest[nest_ptr] = cur_list;
    int32_t p = nest_ptr;
    while (std::abs(nest[p].mode) != vmode) --p;
    scan_optional_equals();
    scan_int();
    if (cur_val < 0) {
        error_here_with_diagnostic("Bad ");
        print_esc_cstr("prevgraf");
        set_help_lines({"I allow only nonnegative values here."});
        int_error(cur_val);
    } else {
        nest[p].prev_graf = cur_val;
        cur_list = nest[nest_ptr];
    }
}

// Writes the value straight into page_so_far with no save-stack entry, so the end of a group does
// not restore it.
void alter_page_so_far() {
    int32_t c = cur_chr;
    scan_optional_equals();
    scan_dimen(false, false, false);
    page_so_far[c] = cur_val;
}

void alter_integer() {
    int32_t c = cur_chr;
    scan_optional_equals();
    scan_int();
    if (c == dead_cycles_code) {
        dead_cycles = cur_val;
    } else if (c == interaction_mode_code) {
        if (cur_val < batch_mode || cur_val > error_stop_mode) {
            error_here_with_diagnostic("Bad interaction mode");
            set_help_lines({"Modes are 0=batch, 1=nonstop, 2=scroll, and",
                      "3=errorstop. Proceed, and I'll ignore this case."});
            int_error(cur_val);
        } else {
            // new_interaction takes the mode from cur_chr, as it does when called as a command.
            cur_chr = cur_val;
            new_interaction();
        }
    } else {
        insert_penalties = cur_val;
    }
}

void alter_box_dimen() {
    int32_t c = cur_chr;
    scan_register_num();
    int32_t b = fetch_box(cur_val);
    scan_optional_equals();
    scan_dimen(false, false, false);
    // For a void box the dimension has been scanned all the same, and the value is dropped.
    if (b != null_pointer) mem[b + c].b32.s1 = cur_val;
}

void new_font(small_number a) {
    if (job_name == 0) open_log_file();
    get_r_token();
    int32_t u = cur_cs;
    str_number t;
    // t becomes the font's printable name: the control word's own text, the single character, or,
    // for an active character, FONT followed by that character.
    if (u >= hash_base) {
        t = hash[u].text;
    } else if (u >= single_base) {
        t = u == null_cs ? maketexstring("FONT") : u - single_base;
    } else {
        uint8_t old = selector;
        selector = new_string;
        print_cstr("FONT");
        print(u - active_base);
        selector = old;
        t = make_checked_string();
    }
    // Until the font is known, u selects font 0. An old macro meaning of u therefore cannot be
    // expanded while the name and size are scanned.
    define(a, u, set_font, 0);
    scan_optional_equals();
    scan_file_name();

    name_in_progress = true;
    // One number encodes both ways to give a size: a positive s is the size in scaled points, a
    // negative one is minus the magnification. The default -1000 is the design size, and scaled
    // 1200 gives -1200.
    scaled s = -1000;
    if (scan_keyword("at")) {
        scan_dimen(false, false, false);
        s = cur_val;
        // The bound is 2048pt, as 2048 * 65536 is 0x8000000.
        if (s <= 0 || s >= 0x8000000) {
            error_here_with_diagnostic("Improper `at' size (");
            print_scaled(s);
            print_cstr("pt), replaced by 10pt");
            set_help_lines({"I can only handle fonts at positive sizes that are",
                      "less than 2048pt, so I've changed what you said to 10pt."});
            error();
            s = 10 * 65536;
        }
    } else if (scan_keyword("scaled")) {
        scan_int();
        s = -cur_val;
        if (cur_val <= 0 || cur_val > 32768) {
            error_here_with_diagnostic("Illegal magnification has been changed to 1000");
            set_help_lines({"The magnification ratio must be between 1 and 32768."});
            int_error(cur_val);
            s = -1000;
        }
    }
    name_in_progress = false;

    // A magnification is turned into a size before comparing: design size 10pt with s = -1200
    // looks for a font of 12pt.
    auto size_matches = [s](int32_t f) {
        return s > 0 ? s == font_size[f] : font_size[f] == xn_over_d(font_dsize[f], -s, 1000);
    };
    internal_font_number f = 0;
    bool found = false;
    // Looks for a loaded font of the same name and size before reading one. The first test
    // compares name and area; the second compares the name with area, name and extension joined
    // and accepts native fonts. Both breaks leave f at the font found.
    for (f = 1; f <= font_ptr && !found; ++f) {
        if (str_eq_str(font_name[f], cur_name) &&
            ((length(cur_area) == 0 && is_native_font(f)) || str_eq_str(font_area[f], cur_area))) {
            if (size_matches(f)) {
                found = true;
                break;
            }
        }
        append_str(cur_area);
        append_str(cur_name);
        append_str(cur_ext);
        bool same = str_eq_str(font_name[f], make_string());
        flush_newest_string();
        if (same && is_native_font(f) && size_matches(f)) {
            found = true;
            break;
        }
    }
    if (!found) f = read_font_info(u, cur_name, cur_area, s);
    define(a, u, set_font, f);
    // The font keeps its own copy of the identifier's entry and text, so it can still be named
    // after u is redefined.
    eqtb[font_id_base + f] = eqtb[u];
    hash[font_id_base + f].text = t;
}

// Sets the mode from cur_chr and derives the print selector from it. The line is ended first,
// while the old selector is still in force. Adding 2 turns on the log and keeps the terminal
// choice, so term_only becomes term_and_log.
void new_interaction() {
    print_ln();
    interaction = static_cast<uint8_t>(cur_chr);
    selector = interaction == batch_mode ? no_print : term_only;
    if (log_opened) selector += 2;
}

void issue_message() {
    int32_t c = cur_chr;
    // The returned tail is not needed; the list is reached through def_ref, which is flushed once
    // its text is in the pool.
    link(garbage) = scan_toks(false, true);
    uint8_t old = selector;
    selector = new_string;
    token_show(def_ref);
    selector = old;
    flush_list(def_ref);
    str_number s = make_checked_string();
    if (c == 0) {
        // Breaks the line if the message would not fit on it, otherwise separates it from earlier
        // output with a space.
        if (term_offset + length(s) > max_print_line - 2) print_ln();
        else if (term_offset > 0 || file_offset > 0) print_char(' ');
        print(s);
        ttstub_output_flush(stdout_handle);
    } else {
        error_here_with_diagnostic("");
        print(s);
        if (toks_par(err_help_code) != null_pointer) {
            use_err_help = true;
        } else if (long_help_seen) {
            set_help_lines({"(That was another \\errmessage.)"});
        } else {
            // Outside error-stop mode the long help is given once, and later messages get the
            // one-line version.
            if (interaction < error_stop_mode) long_help_seen = true;
            set_help_lines({"This error message was generated by an \\errmessage",
                      "command, so I can't give any explicit help.",
                      "Pretend that you're Hercule Poirot: Examine all clues,",
                      "and deduce the truth by order and method."});
        }
        error();
        use_err_help = false;
    }
    flush_newest_string();
}

// Maps the characters of a braced token list through the table at b, then puts the list back to be
// read again.
void shift_case() {
    int32_t b = cur_chr;
    scan_toks(false, false);
    for (int32_t p = link(def_ref); p != null_pointer; p = link(p)) {
        int32_t t = info(p);
        // The bound admits character tokens and active characters and excludes other control
        // sequences. Replacing just the remainder keeps the command part: with entry 65 for
        // character 97, t becomes t - 97 + 65. A zero entry leaves the token alone.
        if (t < cs_token_flag + single_base) {
            int32_t c = t % cmd_shift;
            if (equiv(b + c) != 0) info(p) = t - c + equiv(b + c);
        }
    }
    begin_token_list(link(def_ref), backed_up);
    // The contents now belong to the input stack, so the head node alone is returned to the free
    // list.
    link(def_ref) = avail;
    avail = def_ref;
    --dyn_used;
}

// Prints the requested item and finishes through error(), which gives the user a chance to
// interact. The potentially long displays go through begin_diagnostic and get an OK line; \show
// and the default case print their result directly.
void show_whatever() {
    diagnostic_begin_capture_warning_here();
    bool shown_in_log = true;  // \showbox, \showlists, \showgroups, \showifs
    switch (cur_chr) {
    case show_lists:
        begin_diagnostic();
        show_activities();
        break;
    case show_box_code: {
        scan_register_num();
        int32_t p = fetch_box(cur_val);
        begin_diagnostic();
        print_nl_cstr("> \\box");
        print_int(cur_val);
        print_char('=');
        if (p == null_pointer) print_cstr("void");
        else show_box(p);
        break;
    }
    case show_code:
        get_token();
        print_nl_cstr("> ");
        if (cur_cs != 0) {
            sprint_cs(cur_cs);
            print_char('=');
        }
        print_meaning();
        shown_in_log = false;
        break;
    case show_groups:
        begin_diagnostic();
        show_save_groups();
        break;
    case show_ifs:
        begin_diagnostic();
        show_open_conditionals();
        break;
    default:
        the_toks();
        print_nl_cstr("> ");
        token_show(temp_head);
        flush_list(link(temp_head));
        shown_in_log = false;
        break;
    }
    if (shown_in_log) {
        end_diagnostic(true);
        error_here_with_diagnostic("OK");
        if (selector == term_and_log && int_par(tracing_online_code) <= 0) {
            // The remark is meant for the terminal, so the log is switched off while it prints.
            selector = term_only;
            print_cstr(" (see the transcript file)");
            selector = term_and_log;
        }
    }
    capture_to_diagnostic(nullptr);
    if (interaction < error_stop_mode) {
        set_help_lines({});
        // error() counts this as an error; lowering the count beforehand cancels that.
        --error_count;
    } else if (int_par(tracing_online_code) > 0) {
        set_help_lines({"This isn't an error message; I'm just \\showing something.",
                  "Type `I\\show...' to show more (e.g., \\show\\cs,",
                  "\\showthe\\count10, \\showbox255, \\showlists)."});
    } else {
        set_help_lines({"This isn't an error message; I'm just \\showing something.",
                  "Type `I\\show...' to show more (e.g., \\show\\cs,",
                  "\\showthe\\count10, \\showbox255, \\showlists).",
                  "And type `I\\tracingonline=1\\show...' to show boxes and",
                  "lists on your terminal as well as in the transcript file."});
    }
    error();
}

}  // namespace qx
