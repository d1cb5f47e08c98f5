// Vertical breaking, \vsplit, marks, \showgroups.
#include "xetex-vsplit.h"

#include "xetex-stub.h"
#include "xetex.h"

namespace qx {

int32_t vert_break(int32_t /*p*/, scaled /*h*/, scaled /*d*/) { not_implemented("vert_break"); }
int32_t vsplit(int32_t /*n*/, scaled /*h*/) { not_implemented("vsplit"); }
int32_t prune_page_top(int32_t /*p*/, bool /*s*/) { not_implemented("prune_page_top"); }
bool do_marks(small_number /*a*/, small_number /*l*/, int32_t /*q*/) { not_implemented("do_marks"); }
void box_error(int32_t /*n*/) { not_implemented("box_error"); }
// The open groups from the innermost out. The groups that hold boxes, alignments,
// insertions, discretionaries or math come with the commands that open them.
void show_save_groups() {
    nest[nest_ptr] = cur_list;
    int32_t p = nest_ptr;
    int32_t saved_ptr = save_ptr;
    uint16_t saved_level = cur_level;
    uint8_t saved_group = cur_group;
    save_ptr = cur_boundary;
    --cur_level;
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
        switch (cur_group) {
        case simple_group:
            ++p;
            print_char('{');
            break;
        case semi_simple_group:
            ++p;
            print_esc_cstr("begingroup");
            break;
        default:
            not_implemented("show_save_groups");
        }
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
