// Merging a line's native words at ship-out (\XeTeXinterwordspaceshaping above 1).
//
// A run of native words of one font, separated by glue (the font's own space or
// other glue) and space adjustments, becomes one word laid out at the width the box
// gives the run, so that the shaper sees the spaces between the words. Works on the
// box being shipped only; single thread.
#include "xetex-wordmerge.h"

#include <cmath>

#include "xetex-fontload.h"
#include "xetex-native.h"
#include "xetex.h"

namespace qx {

namespace {

// Penalties, insertions, marks, adjusts and the non-output whatsits: nodes a merge
// of native words passes over and puts back after the merged word.
bool invisible_to_merge(int32_t q) {
    if (q == null_pointer || is_char_node(q)) return false;
    switch (type(q)) {
    case penalty_node:
    case ins_node:
    case mark_node:
    case adjust_node:
        return true;
    case whatsit_node:
        return subtype(q) <= language_node;
    default:
        return false;
    }
}

int32_t skip_invisible(int32_t q) {
    while (invisible_to_merge(q)) q = link(q);
    return q;
}

bool same_font_word(int32_t q, internal_font_number f) { return is_native_word(q) && native_font(q) == f; }

// The last native word of font f that can join a merged word starting at r, or r.
int32_t merge_run_end(int32_t r) {
    const internal_font_number f = native_font(r);
    int32_t last = r;
    int32_t q = link(r);
    for (;;) {
        q = skip_invisible(q);
        if (same_font_word(q, f)) {
            last = q;
            q = link(q);
            continue;
        }
        if (q == null_pointer || is_char_node(q) || type(q) != glue_node || subtype(q) != normal) break;
        if (glue_ptr(q) == font_glue[f]) {
            q = skip_invisible(link(q));
            if (same_font_word(q, f)) {
                last = q;
                q = link(q);
                continue;
            }
        } else {
            q = link(q);
        }
        if (q != null_pointer && !is_char_node(q) && type(q) == kern_node && subtype(q) == space_adjustment) {
            q = skip_invisible(link(q));
            if (same_font_word(q, f)) {
                last = q;
                q = link(q);
                continue;
            }
        }
        break;
    }
    return last;
}

// Replaces the run r..last (linked from prev) by one native word of r's font laid
// out at the run's width as this box sets it; the invisible nodes of the run follow
// the new word in their order. Returns the last node put in the list.
int32_t merge_native_run(int32_t box, int32_t prev, int32_t r, int32_t last) {
    int32_t units = 0;
    for (int32_t q = r;; q = link(q)) {
        if (is_native_word(q)) units += native_length(q);
        else if (type(q) == glue_node) units += 1;
        if (q == last) break;
    }
    if (pool_ptr + units > pool_size) overflow("pool size", pool_size - init_pool_ptr);
    const pool_pointer start = pool_ptr;
    scaled wd = 0;
    for (int32_t q = r;; q = link(q)) {
        if (is_native_word(q)) {
            const UTF16_code* text = native_text_units(q);
            for (int32_t k = 0; k < native_length(q); ++k) str_pool[pool_ptr++] = text[k];
            wd += width(q);
        } else if (type(q) == glue_node) {
            str_pool[pool_ptr++] = ' ';
            int32_t g = glue_ptr(q);
            wd += width(g);
            if (glue_sign(box) == stretching && stretch_order(g) == glue_order(box))
                wd += static_cast<scaled>(std::lround(glue_set(box) * stretch(g)));
            else if (glue_sign(box) == shrinking && shrink_order(g) == glue_order(box))
                wd -= static_cast<scaled>(std::lround(glue_set(box) * shrink(g)));
        } else if (type(q) == kern_node) {
            wd += width(q);
        }
        if (q == last) break;
    }
    const internal_font_number f = native_font(r);
    int32_t word = new_native_word_node(f, units);
    subtype(word) = subtype(r);
    for (int32_t k = 0; k < units; ++k) native_text_units(word)[k] = str_pool[start + k];
    pool_ptr = start;
    width(word) = wd;
    store_justified_native_glyphs(word);

    const int32_t after = link(last);
    link(last) = null_pointer;
    link(prev) = word;
    int32_t tail = word;
    int32_t old = r;
    while (old != null_pointer) {
        int32_t next = link(old);
        link(old) = null_pointer;
        if (invisible_to_merge(old)) {
            link(tail) = old;
            tail = old;
        } else {
            flush_node_list(old);
        }
        old = next;
    }
    link(tail) = after;
    return tail;
}

}  // namespace

void merge_native_words(int32_t box) {
    // The box's list word is laid out like a link, so it can stand as the node before the first.
    int32_t prev = box + list_offset;
    int32_t p = link(prev);
    while (p != null_pointer) {
        if (is_native_word(p) && link(p) != null_pointer && !is_char_node(link(p)) &&
            font_letter_space[native_font(p)] == 0) {
            int32_t last = merge_run_end(p);
            if (last != p) p = merge_native_run(box, prev, p, last);
        }
        prev = p;
        p = link(p);
    }
}

}  // namespace qx
