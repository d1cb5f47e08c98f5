// Mode-independent commands: registers, fonts, interaction, messages, case changes, \show.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void get_r_token();
void trap_zero_glue();
void do_register_command(small_number a);
void alter_aux();
void alter_prev_graf();
void alter_page_so_far();
void alter_integer();
void alter_box_dimen();
void new_font(small_number a);
void new_interaction();
void issue_message();
void shift_case();
void show_whatever();
// The box of register n (0..32767): the eqtb entry below 256, else the sparse
// element; null when void or never set.
int32_t fetch_box(int32_t n);

}  // namespace qx
