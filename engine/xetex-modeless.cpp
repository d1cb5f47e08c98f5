// Mode-independent commands: registers, fonts, interaction, messages, case changes, \show.
#include "xetex-modeless.h"

#include "xetex-stub.h"

namespace qx {

void get_r_token() { not_implemented("get_r_token"); }
void trap_zero_glue() { not_implemented("trap_zero_glue"); }
void do_register_command(small_number /*a*/) { not_implemented("do_register_command"); }
void alter_aux() { not_implemented("alter_aux"); }
void alter_prev_graf() { not_implemented("alter_prev_graf"); }
void alter_page_so_far() { not_implemented("alter_page_so_far"); }
void alter_integer() { not_implemented("alter_integer"); }
void alter_box_dimen() { not_implemented("alter_box_dimen"); }
void new_font(small_number /*a*/) { not_implemented("new_font"); }
void new_interaction() { not_implemented("new_interaction"); }
void issue_message() { not_implemented("issue_message"); }
void shift_case() { not_implemented("shift_case"); }
void show_whatever() { not_implemented("show_whatever"); }

}  // namespace qx
