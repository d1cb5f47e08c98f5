// Reversed (right-to-left) lists.
//
// These two operations serve the measurement of the last line before a display
// when TeX--XeT is on: the walk over that line must see its nodes in visual
// order, so a right-to-left line is walked in a copy, and each segment whose
// direction differs from cur_dir is reversed as the walk meets its begin marker.
// The copies live after temp_head and belong to the walk, which frees them.
// just_reverse pushes and pops LR_ptr like the walk itself, and counts markers
// without a partner in LR_problems.
#include "xetex-reverse.h"

#include "xetex.h"

namespace qx {

namespace {

inline bool end_LR(int32_t p) { return subtype(p) % 2 == 1; }
inline uint16_t end_LR_type(int32_t p) { return static_cast<uint16_t>(L_code * (subtype(p) / L_code) + end_M_code); }
inline int32_t LR_dir(int32_t p) { return subtype(p) / R_code; }

}  // namespace

void just_copy(int32_t p, int32_t h, int32_t t) {
    for (; p != null_pointer; p = link(p)) {
        int32_t r = null_pointer;
        int32_t words = 1;  // leading words copied wholesale, counted from word 0
        if (is_char_node(p)) {
            r = get_avail();
            font(r) = font(p);
            character(r) = character(p);
            words = 0;
        } else {
            switch (type(p)) {
                case hlist_node:
                case vlist_node:
                    // Only the box's outside counts: its contents are not copied.
                    r = get_node(box_node_size);
                    mem[r + 7] = mem[p + 7];  // SyncTeX
                    mem[r + 6] = mem[p + 6];
                    mem[r + 5] = mem[p + 5];
                    words = 5;
                    list_ptr(r) = null_pointer;
                    break;
                case rule_node:
                    r = get_node(rule_node_size);
                    words = rule_node_size;
                    break;
                case ligature_node:
                    r = get_avail();
                    font(r) = font(lig_char(p));
                    character(r) = character(lig_char(p));
                    words = 0;
                    break;
                case kern_node:
                case math_node:
                    r = get_node(medium_node_size);
                    words = medium_node_size;
                    break;
                case glue_node:
                    r = get_node(medium_node_size);
                    add_glue_ref(glue_ptr(p));
                    glue_ptr(r) = glue_ptr(p);
                    leader_ptr(r) = null_pointer;
                    mem[r + 2] = mem[p + 2];  // SyncTeX
                    break;
                case whatsit_node:
                    r = copy_whatsit(p);
                    words = 0;
                    break;
                default:
                    // Penalties, marks, insertions, adjusts, discretionaries: no width.
                    continue;
            }
        }
        while (words > 0) {
            --words;
            mem[r + words] = mem[p + words];
        }
        link(h) = r;
        h = r;
    }
    link(h) = t;
}

void just_reverse(int32_t p) {
    int32_t q;
    if (link(temp_head) == null_pointer) {
        just_copy(link(p), temp_head, null_pointer);
        q = link(temp_head);
    } else {
        // The walk is already in a copy: what it has passed (p included) goes.
        q = link(p);
        link(p) = null_pointer;
        flush_node_list(link(temp_head));
    }
    const int32_t t = new_edge(cur_dir, 0);
    int32_t l = t;
    cur_dir = static_cast<small_number>(1 - cur_dir);
    // m counts begin markers turned into kerns, n those turned into end markers;
    // both count up from the smallest half-word, as the segment nests.
    int32_t m = min_halfword;
    int32_t n = min_halfword;
    while (q != null_pointer) {
        if (is_char_node(q)) {
            do {
                p = q;
                q = link(p);
                link(p) = l;
                l = p;
            } while (is_char_node(q));
            continue;
        }
        p = q;
        q = link(p);
        if (type(p) == math_node) {
            if (end_LR(p)) {
                if (info(LR_ptr) != end_LR_type(p)) {
                    type(p) = kern_node;
                    ++LR_problems;
                } else {
                    pop_LR();
                    if (n > min_halfword) {
                        --n;
                        --subtype(p);
                    } else if (m > min_halfword) {
                        --m;
                        type(p) = kern_node;
                    } else {
                        // The end of the reversed segment: the edge takes its width.
                        width(t) = width(p);
                        link(t) = q;
                        free_node(p, medium_node_size);
                        break;
                    }
                }
            } else {
                push_LR(p);
                if (n > min_halfword || LR_dir(p) != cur_dir) {
                    ++n;
                    ++subtype(p);
                } else {
                    type(p) = kern_node;
                    ++m;
                }
            }
        }
        link(p) = l;
        l = p;
    }
    link(temp_head) = l;
}

}  // namespace qx
