// Alignment: \halign and \valign.
#include "xetex-align.h"

#include "xetex-commands.h"
#include "xetex-eqtb.h"
#include "xetex-nodes.h"
#include "xetex-stub.h"
#include "xetex.h"

namespace qx {

void init_align() { not_implemented("init_align"); }
void align_peek() { not_implemented("align_peek"); }
void init_row() { not_implemented("init_row"); }
void init_span(int32_t /*p*/) { not_implemented("init_span"); }
void init_col() { not_implemented("init_col"); }
bool fin_col() { not_implemented("fin_col"); }
void fin_row() { not_implemented("fin_row"); }
void fin_align() { not_implemented("fin_align"); }
void push_alignment() { not_implemented("push_alignment"); }
void pop_alignment() { not_implemented("pop_alignment"); }
void get_preamble_token() { not_implemented("get_preamble_token"); }
void normal_paragraph() {
    if (int_par(looseness_code) != 0) eq_word_define(int_base + looseness_code, 0);
    if (dimen_par(hang_indent_code) != 0) eq_word_define(dimen_base + hang_indent_code, 0);
    if (int_par(hang_after_code) != 1) eq_word_define(int_base + hang_after_code, 1);
    if (equiv(par_shape_loc) != null_pointer) eq_define(par_shape_loc, shape_ref, null_pointer);
    if (equiv(inter_line_penalties_loc) != null_pointer) eq_define(inter_line_penalties_loc, shape_ref, null_pointer);
}
void do_assignments() {
    for (;;) {
        do {
            get_x_token();
        } while (cur_cmd == spacer || cur_cmd == relax);
        if (cur_cmd <= max_non_prefixed_command) return;
        set_box_allowed = false;
        prefixed_command();
        set_box_allowed = true;
    }
}

}  // namespace qx
