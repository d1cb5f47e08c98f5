// Equivalents, grouping, the save stack and the semantic nest.
#include "xetex-eqtb.h"

#include "xetex-commands.h"
#include "xetex-context.h"
#include "xetex-errors.h"
#include "xetex-globals.h"
#include "xetex-memory.h"
#include "xetex-nodes.h"
#include "xetex-sparse.h"
#include "xetex-tokenizer.h"

namespace qx {

// Keeps assignments local to groups by recording old values on save_stack and putting them back
// when the group ends. new_save_level opens a group with a boundary entry; eq_define and
// eq_word_define then save an entry's old value before overwriting it at a deeper level, and
// unsave pops down to that boundary. The geq_ variants mark an entry level_one, which unsave reads
// as a global value to keep. Separately, push_nest and pop_nest stack the list being built in
// cur_list.
void check_save_room() {
    if (save_ptr > max_save_stack) {
        max_save_stack = save_ptr;
        if (max_save_stack > save_size - 7) overflow("save size", save_size);
    }
}

namespace {

// Expects the caller to have run check_save_room, since it does no bounds check itself.
void push_save_entry(uint16_t t, uint16_t l, int32_t index) {
    save_type(save_ptr) = t;
    save_level(save_ptr) = l;
    save_index(save_ptr) = index;
    ++save_ptr;
}

}  // namespace

void push_nest() {
    if (nest_ptr > max_nest_stack) {
        max_nest_stack = nest_ptr;
        if (nest_ptr == nest_size) overflow("semantic nest size", nest_size);
    }
    // mode and aux are not reset below, so the new level inherits them until the caller changes
    // them.
    nest[nest_ptr] = cur_list;
    ++nest_ptr;
    cur_list.head = get_avail();
    cur_list.tail = cur_list.head;
    cur_list.prev_graf = 0;
    cur_list.mode_line = line;
    cur_list.eTeX_aux = null_pointer;
}

void pop_nest() {
    // Returns just the head cell to the avail list; whatever was linked after it must already have
    // been taken over by the caller.
    link(cur_list.head) = avail;
    avail = cur_list.head;
    --nest_ptr;
    cur_list = nest[nest_ptr];
}

void new_save_level(int32_t c) {
    check_save_room();
    save_stack[save_ptr] = memory_word{};
    // The line where the group starts sits directly under the boundary entry, so a group costs two
    // slots and unsave must step past both.
    save_index(save_ptr) = line;
    ++save_ptr;
    save_type(save_ptr) = level_boundary;
    save_level(save_ptr) = cur_group;
    // Saving the enclosing boundary's index chains the open groups together through the stack.
    save_index(save_ptr) = cur_boundary;
    if (cur_level == max_quarterword) overflow("grouping levels", max_quarterword);
    cur_boundary = save_ptr;
    cur_group = static_cast<uint8_t>(c);
    ++cur_level;
    ++save_ptr;
}

void eq_destroy(memory_word w) {
    int32_t q = w.b32.s1;
    switch (w.b16.s1) {
    case call:
    case long_call:
    case outer_call:
    case long_outer_call: delete_token_ref(q); break;
    case glue_ref: delete_glue_ref(q); break;
    case shape_ref:
        // The node size follows from its count: info(q) = 3 means 2*3+1 = 7 words.
        if (q != null_pointer) free_node(q, info(q) + info(q) + 1);
        break;
    case box_ref: flush_node_list(q); break;
    case toks_register:
    case register_cmd:
        // Fixed registers carry their kind (0..3, or 0 for \toks); anything else is a
        // sparse-register element.
        if (q != null_pointer && (q < mem_bot || q > lo_mem_stat_max)) delete_sa_ref(q);
        break;
    default: break;
    }
}

void eq_save(int32_t p, uint16_t l) {
    check_save_room();
    if (l == level_zero) {
        push_save_entry(restore_zero, l, p);
    } else {
        // The old word goes below its descriptor, so unsave meets the type and index first and
        // then steps down to the value.
        save_stack[save_ptr] = eqtb[p];
        ++save_ptr;
        push_save_entry(restore_old_value, l, p);
    }
}

void eq_define(int32_t p, uint16_t t, int32_t e) {
    if (eq_type(p) == t && equiv(p) == e) {
        // The caller's e already carries its own reference, so with an unchanged value the surplus
        // one is dropped here.
        eq_destroy(eqtb[p]);
        return;
    }
    // A value set at this same level can be destroyed, because the outer one is already saved. At
    // level_one nothing is saved, as no group will restore it.
    if (eq_level(p) == cur_level) eq_destroy(eqtb[p]);
    else if (cur_level > level_one) eq_save(p, eq_level(p));
    eq_level(p) = cur_level;
    eq_type(p) = t;
    equiv(p) = e;
}

void eq_word_define(int32_t p, int32_t w) {
    if (eqtb[p].b32.s1 == w) return;
    if (xeq_level(p) != cur_level) {
        eq_save(p, xeq_level(p));
        xeq_level(p) = cur_level;
    }
    eqtb[p].b32.s1 = w;
}

void geq_define(int32_t p, uint16_t t, int32_t e) {
    // Older values still on the save stack stay there until unsave discards them.
    eq_destroy(eqtb[p]);
    eq_level(p) = level_one;
    eq_type(p) = t;
    equiv(p) = e;
}

void geq_word_define(int32_t p, int32_t w) {
    eqtb[p].b32.s1 = w;
    xeq_level(p) = level_one;
}

void save_for_after(int32_t t) {
    if (cur_level > level_one) {
        check_save_room();
        push_save_entry(insert_token, level_zero, t);
    }
}

void unsave() {
    if (cur_level < 2) confusion("curlevel");
    --cur_level;
    bool backed_up = false;  // an \aftergroup token went back into the input
    for (;;) {
        --save_ptr;
        uint16_t t = save_type(save_ptr);
        if (t == level_boundary) break;
        int32_t p = save_index(save_ptr);
        if (t == insert_token) {
            int32_t saved_tok = cur_tok;
            cur_tok = p;
            if (backed_up) {
                // Later tokens go in front of the same list, so they come back in the
                // order they were saved.
                int32_t q = get_avail();
                info(q) = cur_tok;
                link(q) = cur_input.loc;
                cur_input.loc = q;
                cur_input.start = q;
                if (cur_tok < right_brace_limit) {
                    if (cur_tok < left_brace_limit) --align_state;
                    else ++align_state;
                }
            } else {
                back_input();
                backed_up = true;
            }
            cur_tok = saved_tok;
        } else if (t == restore_sa) {
            sa_restore();
            sa_chain = p;
            sa_level = save_level(save_ptr);
        } else {
            uint16_t l = save_level(save_ptr);
            if (t == restore_old_value) --save_ptr;
            else save_stack[save_ptr] = eqtb[undefined_control_sequence];
            if (p >= int_base && p <= eqtb_size) {
                // A global assignment inside the group leaves level one: keep it.
                if (xeq_level(p) != level_one) {
                    eqtb[p] = save_stack[save_ptr];
                    xeq_level(p) = l;
                }
            } else if (eq_level(p) == level_one) {
                // The global value stays, so the saved one is released instead.
                eq_destroy(save_stack[save_ptr]);
            } else {
                eq_destroy(eqtb[p]);
                eqtb[p] = save_stack[save_ptr];
            }
        }
    }
    // save_ptr now rests on the boundary entry; the comparison needs cur_boundary before it is
    // reset to the outer group's.
    if (grp_stack[in_open] == cur_boundary) group_warning();
    cur_group = static_cast<uint8_t>(save_level(save_ptr));
    cur_boundary = save_index(save_ptr);
    --save_ptr;
}

}  // namespace qx
