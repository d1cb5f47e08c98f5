// Line breaking and line justification.
#include "xetex-linebreak.h"

#include "xetex.h"
#include "xetex-stub.h"

namespace qx {

namespace {

// The boxes the protrusion searches have descended into, innermost last (the right
// search pushes the list start and the box, the left one only the box).
constexpr int32_t max_hlist_stack = 512;
int32_t hlist_stack[max_hlist_stack + 1];
int32_t hlist_stack_level = 0;

void push_node(int32_t p) {
    if (hlist_stack_level > max_hlist_stack) pdf_error("push_node", "stack overflow");
    hlist_stack[hlist_stack_level++] = p;
}

int32_t pop_node() {
    if (--hlist_stack_level < 0) pdf_error("pop_node", "stack underflow (internal error)");
    return hlist_stack[hlist_stack_level];
}

bool is_empty_hlist(int32_t p) {
    return type(p) == hlist_node && width(p) == 0 && height(p) == 0 && depth(p) == 0 && list_ptr(p) == null_pointer;
}

// A node that neither protrudes nor stops the search for a protruding character.
bool cp_skippable(int32_t p) {
    if (is_char_node(p)) return false;
    switch (type(p)) {
    case ins_node:
    case mark_node:
    case adjust_node:
    case penalty_node:
        return true;
    case disc_node:
        return pre_break(p) == null_pointer && post_break(p) == null_pointer && replace_count(p) == 0;
    case math_node:
        return width(p) == 0;
    case kern_node:
        return width(p) == 0 || subtype(p) == normal;
    case glue_node:
        return glue_ptr(p) == zero_glue;
    case hlist_node:
        return is_empty_hlist(p);
    default:
        return false;
    }
}

bool non_empty_hlist(int32_t p) { return !is_char_node(p) && type(p) == hlist_node && list_ptr(p) != null_pointer; }

}  // namespace

void line_break(bool /*d*/) { not_implemented("line_break"); }
void try_break(int32_t /*pi*/, small_number /*break_type*/) { not_implemented("try_break"); }

int32_t find_protchar_left(int32_t l, bool d) {
    if (link(l) != null_pointer && !is_char_node(l) && is_empty_hlist(l)) {
        // The \parindent box of an unindented paragraph: the search starts after it.
        l = link(l);
    } else if (d) {
        while (link(l) != null_pointer && !is_char_node(l) && type(l) >= math_node) l = link(l);
    }
    hlist_stack_level = 0;
    bool run = true;
    int32_t t;
    do {
        t = l;
        while (run && non_empty_hlist(l)) {
            push_node(l);
            l = list_ptr(l);
        }
        while (run && cp_skippable(l)) {
            while (link(l) == null_pointer && hlist_stack_level > 0) l = pop_node();
            if (link(l) != null_pointer) l = link(l);
            else if (hlist_stack_level == 0) run = false;
        }
    } while (t != l);
    return l;
}

int32_t find_protchar_right(int32_t l, int32_t r) {
    if (r == null_pointer) return null_pointer;
    hlist_stack_level = 0;
    bool run = true;
    int32_t t;
    do {
        t = r;
        while (run && non_empty_hlist(r)) {
            push_node(l);
            push_node(r);
            l = list_ptr(r);
            r = l;
            while (link(r) != null_pointer) r = link(r);
        }
        while (run && cp_skippable(r)) {
            while (r == l && hlist_stack_level > 0) {
                r = pop_node();
                l = pop_node();
            }
            if (r != l && r != null_pointer) r = prev_rightmost(l, r);
            else if (r == l && hlist_stack_level == 0) run = false;
        }
    } while (t != r);
    return r;
}

}  // namespace qx
