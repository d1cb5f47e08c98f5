// Token-list display, meanings, the input context and the nesting warnings.
#include "xetex-context.h"

#include "xetex-commands.h"
#include "xetex-display.h"
#include "xetex-errors.h"
#include "xetex-nodes.h"
#include "xetex-output.h"
#include "xetex-primitives.h"

namespace qx {

namespace {

// Prints the interpreter's state for messages: token lists, command meanings, the stack of inputs
// being read, modes, groups, and warnings about groups or conditionals that cross a file boundary.
// show_token_list does the token printing for macros, marks, runaway text and context lines.
// show_context prints into a pseudo buffer first, through begin_pseudoprint and set_trick_count,
// and then copies it out as two lines split at the reading position. The warning routines compare
// grp_stack and if_stack with the group and condition stacks. show_context and file_warning step
// through globals such as cur_input and save_ptr and put them back before returning.
constexpr int32_t no_trick_yet = 1000000;

// A conditional on the condition stack: its limit in the type quarter, the kind of
// test in the subtype, the line where it began in word 1.
inline int32_t& if_line_field(int32_t p) { return mem[p + 1].b32.s1; }

// Marks the current tally as the split between text already read and text still to come, and sets
// how much of the latter is kept. With error_line 79, half_error_line 50 and 60 characters
// printed, trick_count becomes 60 + 1 + 29 = 90. That keeps 30 unread characters, one more than
// fit beside a full first half, so show_context can notice an overflow.
void set_trick_count() {
    first_count = tally;
    trick_count = tally + 1 + error_line - half_error_line;
    // A split near the start can use the whole buffer: with the same widths a tally of 10 gives
    // 40, which is raised to 79.
    if (trick_count < error_line) trick_count = error_line;
}

// l receives the width of the label just printed, and tally restarts at 0 so that it counts
// positions in the pseudo buffer. The huge trick_count stands for "no split marked yet", which
// show_context tests afterwards. selector is overwritten, so the caller must have saved it.
void begin_pseudoprint(int32_t& l) {
    l = tally;
    tally = 0;
    selector = pseudo_sel;
    trick_count = no_trick_yet;
}

// Prints a unit from the pseudo buffer: a character, or a UTF-16 unit.
void print_trick(int32_t q) { print_char(trick_buf[q % error_line]); }

// A line of 0 means that none is recorded, and nothing is printed.
void print_if_line(int32_t l) {
    if (l != 0) {
        print_cstr(" entered on line ");
        print_int(l);
    }
}

void raise_history_to_warning() {
    if (history == spotless) history = warning_issued;
}

}  // namespace

// Prints tokens from p until the list ends or tally reaches l. On arriving at node q it marks the
// split for show_context; callers that want no mark pass null_pointer, which the loop body cannot
// meet. tally is reset to 0, so the count from before the call is lost.
void show_token_list(int32_t p, int32_t q, int32_t l) {
    int32_t match_chr = '#';
    // Numbers the match tokens of a macro's parameter text; it is raised before printing, so the
    // first one shows as 1.
    int32_t n = '0';
    tally = 0;
    while (p != null_pointer && tally < l) {
        if (p == q) set_trick_count();
        // Tested before the node is read, since a damaged link may point outside the token area.
        if (p < hi_mem_min || p > mem_end) {
            print_esc_cstr("CLOBBERED.");
            return;
        }
        int32_t t = info(p);
        if (t >= cs_token_flag) {
            print_cs(t - cs_token_flag);
        } else if (t < 0) {
            print_esc_cstr("BAD.");
        } else {
            // A character token packs its command and character as m * cmd_shift + c.
            int32_t m = t / cmd_shift;
            int32_t c = t % cmd_shift;
            switch (m) {
            case 1:
            case 2:
            case 3:
            case 4:
            case 7:
            case 8:
            case 10:
            case 11:
            case 12:
                print_usv(c);
                break;
            // A parameter character is doubled, the way it has to be typed inside a definition.
            case 6:
                print_usv(c);
                print_usv(c);
                break;
            // A parameter reference repeats the character of the latest match token, or '#' if
            // there was none, followed by its digit. A number above 9 has no single digit, so '!'
            // is printed and the display stops.
            case 5:
                print_usv(match_chr);
                if (c <= 9) {
                    print_char(c + '0');
                } else {
                    print_char('!');
                    return;
                }
                break;
            case 13:
                match_chr = c;
                print_usv(c);
                ++n;
                print_char(n);
                // A tenth match token takes n past '9' and ends the display.
                if (n > '9') return;
                break;
            case 14:
                if (c == 0) print_cstr("->");
                break;
            default:
                print_esc_cstr("BAD.");
                break;
            }
        }
        p = link(p);
    }
    // A pointer left over means that the limit l ended the loop, not the end of the list.
    if (p != null_pointer) print_esc_cstr("ETC.");
}

// p is the head node of the list, which holds no token to print, so the display starts at its
// link.
void token_show(int32_t p) {
    if (p != null_pointer) show_token_list(link(p), null_pointer, 10000000);
}

void print_meaning() {
    print_cmd_chr(cur_cmd, cur_chr);
    // From call upwards the command is a macro and cur_chr points to its token list. Below that,
    // only the mark commands with codes under 5 have a list to show, and then only if that mark is
    // set.
    if (cur_cmd >= call) {
        print_char(':');
        print_ln();
        token_show(cur_chr);
    } else if (cur_cmd == top_bot_mark && cur_chr < 5 && cur_mark[cur_chr] != null_pointer) {
        print_char(':');
        print_ln();
        token_show(cur_mark[cur_chr]);
    }
}

void show_cur_cmd_chr() {
    begin_diagnostic();
    diagnostic_begin_capture_warning_here();
    print_nl_cstr("{");
    // The mode is named only when it differs from the one last shown, so a run of commands in one
    // mode names it once.
    if (cur_list.mode != shown_mode) {
        print_mode(cur_list.mode);
        print_cstr(": ");
        shown_mode = cur_list.mode;
    }
    print_cmd_chr(cur_cmd, cur_chr);
    if (int_par(tracing_ifs_code) > 0 && cur_cmd >= if_test && cur_cmd <= fi_or_else) {
        print_cstr(": ");
        int32_t n;
        int32_t l;
        // The conditional that an fi_or_else command belongs to is already on the stack, while a
        // new test is not, so the latter starts the count at 1. With two conditionals open, a new
        // test shows level 3 and the end of the inner one shows level 2.
        if (cur_cmd == fi_or_else) {
            print_cmd_chr(if_test, cur_if);
            print_char(' ');
            n = 0;
            l = if_line;
        } else {
            n = 1;
            l = line;
        }
        for (int32_t p = cond_ptr; p != null_pointer; p = link(p)) ++n;
        print_cstr("(level ");
        print_int(n);
        print_char(')');
        print_if_line(l);
    }
    print_char('}');
    capture_to_diagnostic(nullptr);
    end_diagnostic(false);
}

void runaway() {
    int32_t p;
    switch (scanner_status) {
    case defining:
        print_nl_cstr("Runaway definition");
        p = def_ref;
        break;
    case matching:
        print_nl_cstr("Runaway argument");
        p = temp_head;
        break;
    case aligning:
        print_nl_cstr("Runaway preamble");
        p = hold_head;
        break;
    case absorbing:
        print_nl_cstr("Runaway text");
        p = def_ref;
        break;
    // In other states no list is being collected and p has no value, so the routine must leave
    // here.
    default:
        return;
    }
    print_char('?');
    print_ln();
    show_token_list(link(p), null_pointer, error_line - 10);
}

// Shows where reading stands, from the innermost input level down to the nearest real file or the
// base level. The live cur_input is first stored in its stack slot, because the loop loads each
// visited level into cur_input.
void show_context() {
    base_ptr = input_ptr;
    input_stack[base_ptr] = cur_input;
    int32_t nn = -1;
    bool bottom_line = false;
    for (;;) {
        cur_input = input_stack[base_ptr];
        // The walk ends at the first level that reads a real file, or at level 0; that level is
        // shown whatever the line limit says.
        if (cur_input.state != token_list && (cur_input.name > name_pseudo_shown || base_ptr == 0)) bottom_line = true;
        // nn is 0 after the innermost level. With a limit of 1 and five levels, the first two are
        // shown, the third prints "...", the fourth nothing, and the bottom one is shown.
        if (base_ptr == input_ptr || bottom_line || nn < int_par(error_context_lines_code)) {
            // A backed-up list that has been read to its end is left out unless it is the
            // innermost level.
            if (base_ptr == input_ptr || cur_input.state != token_list || cur_input.index != backed_up ||
                cur_input.loc != null_pointer) {
                tally = 0;
                old_setting = selector;
                int32_t l = 0;
                if (cur_input.state != token_list) {
                    if (cur_input.name <= name_read_terminal) {
                        if (cur_input.name == name_terminal) {
                            if (base_ptr == 0) print_nl_cstr("<*>");
                            else print_nl_cstr("<insert> ");
                        } else {
                            print_nl_cstr("<read ");
                            if (cur_input.name == name_read_terminal) print_char('*');
                            else print_int(cur_input.name - 1);
                            print_char('>');
                        }
                    } else {
                        print_nl_cstr("l.");
                        // The current file's line is in line; an outer file's line was saved in
                        // the slot of the file opened above it, so index 1 reads line_stack[2].
                        if (cur_input.index == in_open) print_int(line);
                        else print_int(line_stack[cur_input.index + 1]);
                    }
                    print_char(' ');
                    begin_pseudoprint(l);
                    // An end-of-line character at limit is not shown; otherwise the character at
                    // limit is part of the line.
                    int32_t j = buffer[cur_input.limit] == int_par(end_line_char_code) ? cur_input.limit
                                                                                       : cur_input.limit + 1;
                    for (int32_t i = cur_input.start; i < j; ++i) {
                        if (i == cur_input.loc) set_trick_count();
                        print_char(buffer[i]);
                    }
                } else {
                    switch (cur_input.index) {
                    case parameter: print_nl_cstr("<argument> "); break;
                    case u_template:
                    case v_template: print_nl_cstr("<template> "); break;
                    case backed_up:
                    case backed_up_char:
                        if (cur_input.loc == null_pointer) print_nl_cstr("<recently read> ");
                        else print_nl_cstr("<to be read again> ");
                        break;
                    case inserted: print_nl_cstr("<inserted text> "); break;
                    case macro:
                        print_ln();
                        print_cs(cur_input.name);
                        break;
                    case output_text: print_nl_cstr("<output> "); break;
                    case every_par_text: print_nl_cstr("<everypar> "); break;
                    case every_math_text: print_nl_cstr("<everymath> "); break;
                    case every_display_text: print_nl_cstr("<everydisplay> "); break;
                    case every_hbox_text: print_nl_cstr("<everyhbox> "); break;
                    case every_vbox_text: print_nl_cstr("<everyvbox> "); break;
                    case every_job_text: print_nl_cstr("<everyjob> "); break;
                    case every_cr_text: print_nl_cstr("<everycr> "); break;
                    case mark_text: print_nl_cstr("<mark> "); break;
                    case every_eof_text: print_nl_cstr("<everyeof> "); break;
                    case inter_char_text: print_nl_cstr("<XeTeXinterchartoks> "); break;
                    case write_text: print_nl_cstr("<write> "); break;
                    case tectonic_coda_text: print_nl_cstr("<TectonicCodaTokens> "); break;
                    default: print_nl_cstr("?"); break;
                    }
                    begin_pseudoprint(l);
                    // Lists from macro upwards begin with a head node that is not a token, so they
                    // are shown from its link.
                    if (cur_input.index < macro) show_token_list(cur_input.start, cur_input.loc, 100000);
                    else show_token_list(link(cur_input.start), cur_input.loc, 100000);
                }
                selector = old_setting;
                // If loc was not met, everything has been read, and the split falls at the end of
                // the text.
                if (trick_count == no_trick_yet) set_trick_count();
                // m is the number of unread characters kept, n the column where they start, and p
                // the first buffer position to print.
                int32_t m = (tally < trick_count ? tally : trick_count) - first_count;
                int32_t p;
                int32_t n;
                if (l + first_count <= half_error_line) {
                    p = 0;
                    n = l + first_count;
                } else {
                    print_cstr("...");
                    // With half_error_line 50, a label of 10 and 60 characters read, p is 70 - 50
                    // + 3 = 23: label 10, dots 3 and 37 characters fill exactly 50 columns.
                    p = l + first_count - half_error_line + 3;
                    n = half_error_line;
                }
                for (int32_t q = p; q < first_count; ++q) print_trick(q);
                print_ln();
                // Blanks move the unread text to the column where the read text stopped.
                for (int32_t q = 1; q <= n; ++q) print_raw_char(' ', true);
                // With error_line 79, n 50 and m 30 the text is too wide, so 79 - 50 - 3 = 26
                // characters are printed before the dots.
                if (m + n <= error_line) p = first_count + m;
                else p = first_count + (error_line - n - 3);
                for (int32_t q = first_count; q < p; ++q) print_trick(q);
                if (m + n > error_line) print_cstr("...");
                ++nn;
            }
        } else if (nn == int_par(error_context_lines_code)) {
            print_nl_cstr("...");
            ++nn;
        }
        if (bottom_line) break;
        --base_ptr;
    }
    cur_input = input_stack[input_ptr];
}

namespace {

// The name of mode m, or null for a value beyond the modes.
const char* mode_name(int32_t m) {
    static const char* const positive[] = {"vertical mode", "horizontal mode", "display math mode"};
    static const char* const negative[] = {"internal vertical mode", "restricted horizontal mode", "math mode"};
    if (m == 0) return "no mode";
    // Modes lie max_command_code + 1 apart, so the quotient is 0 for vertical, 1 for horizontal
    // and 2 for math, and the sign chooses the table.
    int32_t k = (m > 0 ? m : -m) / (max_command_code + 1);
    if (k > 2) return nullptr;
    return m > 0 ? positive[k] : negative[k];
}

}  // namespace

void print_mode(int32_t m) {
    if (const char* name = mode_name(m)) print_cstr(name);
}

void print_in_mode(int32_t m) {
    if (const char* name = mode_name(m)) {
        print_cstr("' in ");
        print_cstr(name);
    }
}

void print_group(bool e) {
    switch (cur_group) {
    // The bottom level has no saved boundary, so it must return before the line is looked up below
    // save_ptr.
    case bottom_level: print_cstr("bottom level"); return;
    case simple_group:
    case semi_simple_group:
        if (cur_group == semi_simple_group) print_cstr("semi ");
        print_cstr("simple");
        break;
    case hbox_group:
    case adjusted_hbox_group:
        if (cur_group == adjusted_hbox_group) print_cstr("adjusted ");
        print_cstr("hbox");
        break;
    case vbox_group: print_cstr("vbox"); break;
    case vtop_group: print_cstr("vtop"); break;
    case align_group:
    case no_align_group:
        if (cur_group == no_align_group) print_cstr("no ");
        print_cstr("align");
        break;
    case output_group: print_cstr("output"); break;
    case disc_group: print_cstr("disc"); break;
    case insert_group: print_cstr("insert"); break;
    case vcenter_group: print_cstr("vcenter"); break;
    case math_group:
    case math_choice_group:
    case math_shift_group:
    case math_left_group:
        print_cstr("math");
        if (cur_group == math_choice_group) print_cstr(" choice");
        else if (cur_group == math_shift_group) print_cstr(" shift");
        else if (cur_group == math_left_group) print_cstr(" left");
        break;
    default: break;
    }
    print_cstr(" group (level ");
    print_int(cur_level);
    print_char(')');
    // save_ptr must stand at the group's boundary entry; the slot below it holds the line where
    // the group began.
    int32_t saved_line = save_index(save_ptr - 1);
    if (saved_line != 0) {
        print_cstr(e ? " entered at line " : " at line ");
        print_int(saved_line);
    }
}

// Handles a group that ends in a different file from the one it began in. save_ptr must be at the
// boundary entry of the ending group while cur_boundary still names it.
void group_warning() {
    base_ptr = input_ptr;
    input_stack[base_ptr] = cur_input;
    int32_t i = in_open;
    bool w = false;
    while (i > 0 && grp_stack[i] == cur_boundary) {
        if (int_par(tracing_nesting_code) > 0) {
            while (input_stack[base_ptr].state == token_list || input_stack[base_ptr].index > i) --base_ptr;
            if (input_stack[base_ptr].name > name_read_terminal) w = true;
        }
        // The file now counts as opened inside the enclosing group. This is done even with tracing
        // off, so that later comparisons with grp_stack stay right.
        grp_stack[i] = save_index(save_ptr);
        --i;
    }
    if (!w) return;
    print_nl_cstr("Warning: ");
    diagnostic_begin_capture_warning_here();
    print_cstr("end of ");
    print_group(true);
    print_cstr(" of a different file");
    print_ln();
    if (int_par(tracing_nesting_code) > 1) show_context();
    raise_history_to_warning();
    capture_to_diagnostic(nullptr);
}

// The counterpart of group_warning for conditionals; it has to run before the ending conditional
// is taken off cond_ptr.
void if_warning() {
    base_ptr = input_ptr;
    input_stack[base_ptr] = cur_input;
    int32_t i = in_open;
    bool w = false;
    while (i > 0 && if_stack[i] == cond_ptr) {
        if (int_par(tracing_nesting_code) > 0) {
            while (input_stack[base_ptr].state == token_list || input_stack[base_ptr].index > i) --base_ptr;
            if (input_stack[base_ptr].name > name_read_terminal) w = true;
        }
        if_stack[i] = link(cond_ptr);
        --i;
    }
    if (!w) return;
    print_nl_cstr("Warning: ");
    diagnostic_begin_capture_warning_here();
    print_cstr("end of ");
    print_cmd_chr(if_test, cur_if);
    print_if_line(if_line);
    print_cstr(" of a different file");
    print_ln();
    if (int_par(tracing_nesting_code) > 1) show_context();
    capture_to_diagnostic(nullptr);
    raise_history_to_warning();
}

// Reports the groups and conditionals begun in the current file that are still open at its end. It
// unwinds both stacks only for printing and then restores them, so the run continues with the same
// nesting.
void file_warning() {
    int32_t saved_ptr = save_ptr;
    uint16_t saved_level = cur_level;
    uint8_t saved_group = cur_group;
    save_ptr = cur_boundary;
    while (grp_stack[in_open] != save_ptr) {
        // A group is numbered by the level outside it: with cur_level 3 the innermost group prints
        // as level 2.
        --cur_level;
        print_nl_cstr("Warning: ");
        diagnostic_begin_capture_warning_here();
        print_cstr("end of file when ");
        print_group(true);
        print_cstr(" is incomplete");
        capture_to_diagnostic(nullptr);
        // The group type must be read before save_ptr moves on to the enclosing boundary.
        cur_group = static_cast<uint8_t>(save_level(save_ptr));
        save_ptr = save_index(save_ptr);
    }
    save_ptr = saved_ptr;
    cur_level = saved_level;
    cur_group = saved_group;

    int32_t saved_cond = cond_ptr;
    uint8_t saved_limit = if_limit;
    int16_t saved_if = cur_if;
    int32_t saved_line = if_line;
    while (if_stack[in_open] != cond_ptr) {
        print_nl_cstr("Warning: ");
        diagnostic_begin_capture_warning_here();
        print_cstr("end of file when ");
        print_cmd_chr(if_test, cur_if);
        // A limit of fi_code means that the else part has been reached, so it is named as well.
        if (if_limit == fi_code) print_esc_cstr("else");
        print_if_line(if_line);
        print_cstr(" is incomplete");
        capture_to_diagnostic(nullptr);
        // The node holds the state of the enclosing conditional; it is copied out before cond_ptr
        // leaves the node.
        if_line = if_line_field(cond_ptr);
        cur_if = static_cast<int16_t>(subtype(cond_ptr));
        if_limit = static_cast<uint8_t>(type(cond_ptr));
        cond_ptr = link(cond_ptr);
    }
    cond_ptr = saved_cond;
    if_limit = saved_limit;
    cur_if = saved_if;
    if_line = saved_line;
    print_ln();
    if (int_par(tracing_nesting_code) > 1) {
        diagnostic_begin_capture_warning_here();
        show_context();
        capture_to_diagnostic(nullptr);
    }
    raise_history_to_warning();
}

}  // namespace qx
