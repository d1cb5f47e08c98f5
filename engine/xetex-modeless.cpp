// Mode-independent commands: registers, fonts, interaction, messages, case changes, \show.
#include "xetex-modeless.h"

#include "xetex-errors.h"
#include "xetex-globals.h"
#include "xetex-memory.h"
#include "xetex-nodes.h"
#include "xetex-scanning.h"
#include "xetex-stub.h"
#include "xetex-tokenizer.h"

namespace qx {

// Fetches a control sequence that may be redefined, and swaps all-zero glue for the shared
// zero_glue; the other commands go to not_implemented. Both working routines pass results through
// globals: get_r_token leaves its token in cur_tok and cur_cs, trap_zero_glue rewrites cur_val.
void get_r_token() {
    for (;;) {
        do get_token();
        while (cur_tok == space_token);
        // Zero means no control sequence. Codes above frozen_control_sequence up to eqtb_size are
        // refused, while those beyond eqtb_size up to eqtb_top pass.
        if (cur_cs != 0 && cur_cs <= eqtb_top && (cur_cs <= frozen_control_sequence || cur_cs > eqtb_size)) return;
        error_here_with_diagnostic("Missing control sequence inserted");
        capture_to_diagnostic(nullptr);
        set_help_lines({"Please don't say `\\def cs{...}', say `\\def\\cs{...}'.",
                        "I've inserted an inaccessible control sequence so that your",
                        "definition will be completed without mixing me up too badly.",
                        "You can recover graciously from this error, if you're",
                        "careful; see exercise 27.2 in The TeXbook."});
        // Must precede the overwrite of cur_tok, since back_input puts back the current token; a
        // refused control sequence is dropped instead.
        if (cur_cs == 0) back_input();
        cur_tok = cs_token_flag + frozen_protection;
        ins_error();
    }
}

void trap_zero_glue() {
    if (width(cur_val) == 0 && stretch(cur_val) == 0 && shrink(cur_val) == 0) {
        // Referencing zero_glue before releasing cur_val keeps the count from reaching zero when
        // both are the same spec.
        add_glue_ref(zero_glue);
        delete_glue_ref(cur_val);
        cur_val = zero_glue;
    }
}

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
