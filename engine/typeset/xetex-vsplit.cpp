// Vertical breaking, \vsplit, marks, \showgroups.
#include "xetex-vsplit.h"

#include <cstdlib>

#include "xetex-stub.h"
#include "xetex.h"

namespace qx {

int32_t vert_break(int32_t /*p*/, scaled /*h*/, scaled /*d*/) { not_implemented("vert_break"); }
int32_t vsplit(int32_t /*n*/, scaled /*h*/) { not_implemented("vsplit"); }
int32_t prune_page_top(int32_t /*p*/, bool /*s*/) { not_implemented("prune_page_top"); }
bool do_marks(small_number /*a*/, small_number /*l*/, int32_t /*q*/) { not_implemented("do_marks"); }
void box_error(int32_t /*n*/) { not_implemented("box_error"); }
namespace {

// The command that asked for the box of the group being shown, from its box
// context (nothing for a plain box).
void print_box_context(int32_t i, int32_t p) {
    if (i == 0) return;
    if (i < box_flag) {
        const uint16_t j = std::abs(nest[p].mode) == vmode ? hmove : vmove;
        print_cmd_chr(j, i > 0 ? 0 : 1);
        print_scaled(std::abs(i));
        print_cstr("pt");
    } else if (i < ship_out_flag) {
        if (i >= global_box_flag) {
            print_esc_cstr("global");
            i -= global_box_flag - box_flag;
        }
        print_esc_cstr("setbox");
        print_int(i - box_flag);
        print_char('=');
    } else {
        print_cmd_chr(leader_ship, i - (leader_flag - a_leaders));
    }
}

// " to"/" spread" and the size of the box being built, when one was given.
void print_packaging_info() {
    if (saved(-2) == 0) return;
    print_char(' ');
    print_cstr(saved(-3) == exactly ? "to" : "spread");
    print_scaled(saved(-2));
    print_cstr("pt");
}

}  // namespace

// The open groups from the innermost out, each with the command that opened it.
// Below each group's boundary lie its line number (saved(-1)) and what the
// command that opened it kept there.
void show_save_groups() {
    nest[nest_ptr] = cur_list;
    int32_t p = nest_ptr;
    const int32_t saved_ptr = save_ptr;
    const uint16_t saved_level = cur_level;
    const uint8_t saved_group = cur_group;
    save_ptr = cur_boundary;
    --cur_level;
    int a = 1;
    print_nl_cstr("");
    print_ln();
    for (;;) {
        print_nl_cstr("### ");
        print_group(true);
        if (cur_group == bottom_level) break;
        int32_t m;
        do {
            m = nest[p].mode;
            if (p > 0) --p;
            else m = vmode;
        } while (m == hmode);
        print_cstr(" (");
        // What follows the opening command: a box's name and size, then "{".
        const char* box_name = nullptr;
        bool with_context = false;
        bool open_brace = false;
        switch (cur_group) {
        case simple_group:
            ++p;
            open_brace = true;
            break;
        case hbox_group:
        case adjusted_hbox_group:
            box_name = "hbox";
            with_context = true;
            break;
        case vbox_group:
            box_name = "vbox";
            with_context = true;
            break;
        case vtop_group:
            box_name = "vtop";
            with_context = true;
            break;
        case align_group:
            if (a == 0) {
                box_name = m == -vmode ? "halign" : "valign";
                a = 1;
            } else {
                if (a == 1) print_cstr("align entry");
                else print_esc_cstr("cr");
                if (p >= a) p -= a;
                a = 0;
            }
            break;
        case no_align_group:
            ++p;
            a = -1;
            print_esc_cstr("noalign");
            open_brace = true;
            break;
        case output_group:
            print_esc_cstr("output");
            break;
        case math_group:
            open_brace = true;
            break;
        case disc_group:
        case math_choice_group:
            print_esc_cstr(cur_group == disc_group ? "discretionary" : "mathchoice");
            for (int32_t i = 1; i <= 3; ++i)
                if (i <= saved(-2)) print_cstr("{}");
            open_brace = true;
            break;
        case insert_group:
            // The value two below the boundary is \vadjust's "pre" flag for every
            // insertion group; xetex shows it as the class, and so do we.
            if (saved(-2) == 255) {
                print_esc_cstr("vadjust");
            } else {
                print_esc_cstr("insert");
                print_int(saved(-2));
            }
            open_brace = true;
            break;
        case vcenter_group:
            box_name = "vcenter";
            break;
        case semi_simple_group:
            ++p;
            print_esc_cstr("begingroup");
            break;
        case math_shift_group:
            if (m == mmode) {
                print_char('$');
            } else if (nest[p].mode == mmode) {
                print_cmd_chr(eq_no, saved(-2));
                break;
            }
            print_char('$');
            break;
        case math_left_group:
            if (type(nest[p + 1].eTeX_aux) == left_noad) print_esc_cstr("left");
            else print_esc_cstr("middle");
            break;
        default:
            break;
        }
        if (with_context) print_box_context(saved(-4), p);
        if (box_name != nullptr) {
            print_esc_cstr(box_name);
            print_packaging_info();
            open_brace = true;
        }
        if (open_brace) print_char('{');
        print_char(')');
        --cur_level;
        cur_group = static_cast<uint8_t>(save_level(save_ptr));
        save_ptr = save_index(save_ptr);
    }
    save_ptr = saved_ptr;
    cur_level = saved_level;
    cur_group = saved_group;
}

}  // namespace qx
