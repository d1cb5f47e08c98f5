// Building boxes and lists: right braces, \box commands, glue, kerns, paragraphs.
#include "xetex-boxes.h"

#include "xetex-stub.h"
#include "xetex.h"

namespace qx {

// The groups closed by a right brace that need no list building; the box,
// insertion, alignment, output, math and discretionary groups come with those.
void handle_right_brace() {
    switch (cur_group) {
    case simple_group:
        unsave();
        break;
    case bottom_level:
        error_here_with_diagnostic("Too many }'s");
        set_help_lines({"You've closed more groups than you opened.",
                        "Such booboos are generally harmless, so keep going."});
        error();
        break;
    case semi_simple_group:
    case math_shift_group:
    case math_left_group:
        extra_right_brace();
        break;
    default:
        not_implemented("handle_right_brace");
    }
}

void extra_right_brace() {
    error_here_with_diagnostic("Extra }, or forgotten ");
    switch (cur_group) {
    case semi_simple_group:
        print_esc_cstr("endgroup");
        break;
    case math_shift_group:
        print_char('$');
        break;
    case math_left_group:
        print_esc_cstr("right");
        break;
    default:
        break;
    }
    set_help_lines({"I've deleted a group-closing symbol because it seems to be",
                    "spurious, as in `$x}$'. But perhaps the } is legitimate and",
                    "you forgot something else, as in `\\hbox{$x}'. In such cases",
                    "the way to recover is to insert both the forgotten and the",
                    "deleted material, e.g., by typing `I$}'."});
    error();
    ++align_state;
}

void off_save() {
    if (cur_group == bottom_level) {
        error_here_with_diagnostic("Extra ");
        print_cmd_chr(cur_cmd, cur_chr);
        set_help_lines({"Things are pretty mixed up, but I think the worst is over."});
        error();
        return;
    }
    back_input();
    int32_t p = get_avail();
    link(temp_head) = p;
    error_here_with_diagnostic("Missing ");
    switch (cur_group) {
    case semi_simple_group:
        info(p) = cs_token_flag + frozen_end_group;
        print_esc_cstr("endgroup");
        break;
    case math_shift_group:
        info(p) = math_shift_token + '$';
        print_char('$');
        break;
    case math_left_group:
        info(p) = cs_token_flag + frozen_right;
        link(p) = get_avail();
        p = link(p);
        info(p) = other_token + '.';
        print_esc_cstr("right.");
        break;
    default:
        info(p) = right_brace_token + '}';
        print_char('}');
        break;
    }
    print_cstr(" inserted");
    begin_token_list(link(temp_head), inserted);
    set_help_lines({"I've inserted something that you may have forgotten.", "(See the <inserted text> above.)",
                    "With luck, this will get me unwedged. But if you",
                    "really didn't forget anything, try typing `2' now; then",
                    "my insertion and my current dilemma will both disappear."});
    error();
}
void begin_box(int32_t /*box_context*/) { not_implemented("begin_box"); }
void scan_box(int32_t /*box_context*/) { not_implemented("scan_box"); }
void box_end(int32_t /*box_context*/) { not_implemented("box_end"); }
void package(small_number /*c*/) { not_implemented("package"); }
void append_glue() { not_implemented("append_glue"); }
void append_kern() { not_implemented("append_kern"); }
void append_penalty() { not_implemented("append_penalty"); }
void delete_last() { not_implemented("delete_last"); }
void unpackage() { not_implemented("unpackage"); }
void new_graf(bool /*indented*/) { not_implemented("new_graf"); }
void indent_in_hmode() { not_implemented("indent_in_hmode"); }
void head_for_vmode() { not_implemented("head_for_vmode"); }
void end_graf() { not_implemented("end_graf"); }
int32_t norm_min(int32_t /*h*/) { not_implemented("norm_min"); }

}  // namespace qx
