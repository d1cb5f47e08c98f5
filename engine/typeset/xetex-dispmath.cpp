// Display math: display lines and the return to the paragraph.
//
// State: a display is a math list of mode mmode on the semantic nest, opened by
// init_display over the vertical list that held the interrupted paragraph (the
// paragraph's own horizontal list is gone: broken into lines, or dropped when
// empty). Its group holds \predisplaysize, \predisplaydirection, \displaywidth
// and \displayindent; its eTeX_aux holds the prototype box, a copy of the last
// line's glue setting with \leftskip and \rightskip, which app_display copies for
// every line when a direction is known. fin_display frees the prototype and
// resume_after_display closes the group and opens the paragraph's continuation.
// An equation number is an inner math list (mode -mmode) above the display;
// fin_eq_no packs it and closes its group, leaving the display current.
//
// last_line_width walks the last line in visual order: with TeX--XeT it keeps
// LR_ptr, cur_dir and a working copy after temp_head (see xetex-reverse.cpp),
// and it leaves LR_ptr empty, LR_problems 0, cur_dir left-to-right and the copy
// freed.
#include "xetex-dispmath.h"

#include <cstdlib>

#include "xetex.h"

namespace qx {

namespace {

constexpr small_number left_to_right = 0;
constexpr small_number right_to_left = 1;

inline bool end_LR(int32_t p) { return subtype(p) % 2 == 1; }
inline int32_t end_LR_type(int32_t p) { return L_code * (subtype(p) / L_code) + end_M_code; }
inline int32_t LR_dir(int32_t p) { return subtype(p) / R_code; }

bool texxet_enabled() { return int_par(texxet_code) > 0; }

// The text direction the enclosing list ended in, from its saved direction stack.
int32_t direction_before_display() {
    const int32_t saved_LR = cur_list.eTeX_aux;
    if (saved_LR == null_pointer) return 0;
    return info(saved_LR) >= R_code ? -1 : 1;
}

// A box with the last line's width, shift and glue setting holding \leftskip
// then \rightskip (zero kerns for zero skips).
int32_t display_prototype() {
    int32_t right = glue_par(right_skip_code) == zero_glue ? new_kern(0) : new_param_glue(right_skip_code);
    int32_t left = glue_par(left_skip_code) == zero_glue ? new_kern(0) : new_param_glue(left_skip_code);
    link(left) = right;
    const int32_t j = new_null_box();
    width(j) = width(just_box);
    shift_amount(j) = shift_amount(just_box);
    list_ptr(j) = left;
    glue_order(j) = glue_order(just_box);
    glue_sign(j) = glue_sign(just_box);
    glue_set(j) = glue_set(just_box);
    return j;
}

// The quad that separates a display from its number: \textfont2's.
scaled text_math_quad() {
    const int32_t f = fam_fnt(2 + text_size);
    return is_native_font(f) ? font_size[f] : param(quad_code, f);
}

// A glue node from skip parameter n whose own specification cancels the glue of
// spec g and adds width w; linked between before and after.
void cancel_glue(small_number n, int32_t before, int32_t after, int32_t g, scaled w) {
    const int32_t k = new_skip_param(n);
    link(before) = k;
    link(k) = after;
    stretch_order(temp_ptr) = stretch_order(g);
    shrink_order(temp_ptr) = shrink_order(g);
    width(temp_ptr) = w - width(g);
    stretch(temp_ptr) = -stretch(g);
    shrink(temp_ptr) = -shrink(g);
}

}  // namespace

void check_display_end() {
    get_x_token();
    if (cur_cmd != math_shift) {
        report_back_error("Display math should end with $$",
                          {"The `$' that I just saw supposedly matches a previous `$$'.",
                           "So I shall assume that you typed `$$' both times."});
    }
}

scaled last_line_width(int32_t x) {
    scaled v = shift_amount(just_box);
    int32_t p;
    if (x >= 0) {
        p = list_ptr(just_box);
        link(temp_head) = null_pointer;
    } else {
        // A right-to-left line is walked in a copy wrapped in \beginL...\endL.
        v = -v - width(just_box);
        p = new_math(0, begin_L_code);
        link(temp_head) = p;
        just_copy(list_ptr(just_box), p, new_math(0, end_L_code));
        cur_dir = right_to_left;
    }
    v += 2 * param(quad_code, cur_font());
    const bool texxet = texxet_enabled();
    if (texxet) {
        temp_ptr = get_avail();
        info(temp_ptr) = before;
        link(temp_ptr) = LR_ptr;
        LR_ptr = temp_ptr;
    }
    scaled w = -max_dimen;
    while (p != null_pointer) {
        scaled d = 0;
        bool visible = false;
        if (is_char_node(p)) {
            const internal_font_number f = font(p);
            d = char_width(f, char_info(f, effective_char(true, f, character(p))));
            visible = true;
        } else {
            switch (type(p)) {
                case hlist_node:
                case vlist_node:
                case rule_node:
                    d = width(p);
                    visible = true;
                    break;
                case ligature_node:
                    // Measured as the character it stands for.
                    p = ligature_stand_in(p);
                    continue;
                case kern_node:
                case margin_kern_node:
                    d = width(p);
                    break;
                case math_node:
                    d = width(p);
                    if (texxet) {
                        if (end_LR(p)) {
                            if (info(LR_ptr) == end_LR_type(p)) {
                                pop_LR();
                            } else if (subtype(p) > L_code) {
                                w = max_dimen;
                                goto done;
                            }
                        } else {
                            push_LR(p);
                            if (LR_dir(p) != cur_dir) {
                                // The segment runs the other way: walk on in its reversal.
                                just_reverse(p);
                                p = temp_head;
                            }
                        }
                    } else if (subtype(p) >= L_code) {
                        w = max_dimen;
                        goto done;
                    }
                    break;
                case edge_node:
                    d = width(p);
                    cur_dir = static_cast<small_number>(subtype(p));
                    break;
                case glue_node: {
                    const int32_t q = glue_ptr(p);
                    d = width(q);
                    if (glue_sign(just_box) == stretching) {
                        if (glue_order(just_box) == stretch_order(q) && stretch(q) != 0) v = max_dimen;
                    } else if (glue_sign(just_box) == shrinking) {
                        if (glue_order(just_box) == shrink_order(q) && shrink(q) != 0) v = max_dimen;
                    }
                    visible = subtype(p) >= a_leaders;
                    break;
                }
                case whatsit_node:
                    if (subtype(p) == native_word_node || subtype(p) == native_word_node_AT ||
                        subtype(p) == glyph_node || subtype(p) == pic_node || subtype(p) == pdf_node) {
                        d = width(p);
                        visible = true;
                    }
                    break;
                default:
                    break;
            }
        }
        if (visible) {
            if (v >= max_dimen) {
                w = max_dimen;
                goto done;
            }
            v += d;
            w = v;
        } else if (v < max_dimen) {
            v += d;
        }
        p = link(p);
    }
done:
    if (texxet) {
        while (LR_ptr != null_pointer) pop_LR();
        if (LR_problems != 0) {
            w = max_dimen;
            LR_problems = 0;
        }
    }
    cur_dir = left_to_right;
    flush_node_list(link(temp_head));
    link(temp_head) = null_pointer;
    return w;
}

void init_display() {
    scaled w;
    int32_t x;
    int32_t j = null_pointer;
    if (cur_list.head == cur_list.tail) {
        // \noindent$$ or $$ right after a display: no line to measure.
        pop_nest();
        x = direction_before_display();
        w = -max_dimen;
    } else {
        line_break(true);
        j = display_prototype();
        x = direction_before_display();
        w = last_line_width(x);
    }
    // The display line is the paragraph's line prev_graf + 2.
    scaled l;
    scaled s;
    const int32_t shape = equiv(par_shape_loc);
    if (shape == null_pointer) {
        const scaled hang = dimen_par(hang_indent_code);
        const int32_t after = int_par(hang_after_code);
        if (hang != 0 && ((after >= 0 && cur_list.prev_graf + 2 > after) || cur_list.prev_graf + 1 < -after)) {
            l = dimen_par(hsize_code) - std::abs(hang);
            s = hang > 0 ? hang : 0;
        } else {
            l = dimen_par(hsize_code);
            s = 0;
        }
    } else {
        const int32_t n = info(shape);
        const int32_t line = cur_list.prev_graf + 2 >= n ? n : cur_list.prev_graf + 2;
        const int32_t q = shape + 2 * line;
        s = mem[q - 1].b32.s1;
        l = mem[q].b32.s1;
    }
    push_math(math_shift_group);
    cur_list.mode = mmode;
    eq_word_define(int_base + cur_fam_code, -1);
    eq_word_define(dimen_base + pre_display_size_code, w);
    cur_list.eTeX_aux = j;
    eq_word_define(int_base + pre_display_direction_code, x);
    eq_word_define(dimen_base + display_width_code, l);
    eq_word_define(dimen_base + display_indent_code, s);
    if (toks_par(every_display_code) != null_pointer)
        begin_token_list(toks_par(every_display_code), every_display_text);
    if (nest_ptr == 1) build_page();
}

int32_t fin_eq_no(int32_t p, bool& l) {
    check_display_end();
    cur_mlist = p;
    cur_style = text_style;
    mlist_penalties = false;
    mlist_to_hlist();
    const int32_t a = hpack(link(temp_head), 0, additional);
    subtype(a) = dlist;
    unsave();
    --save_ptr;  // now the display's math shift group is current
    l = saved(0) == 1;
    return a;
}

void fin_display(int32_t p, int32_t a, bool l, bool danger, int32_t j) {
    if (a == null_pointer) check_display_end();
    cur_mlist = p;
    cur_style = display_style;
    mlist_penalties = false;
    mlist_to_hlist();
    p = link(temp_head);
    adjust_tail = adjust_head;
    pre_adjust_tail = pre_adjust_head;
    int32_t b = hpack(p, 0, additional);
    p = list_ptr(b);
    const int32_t t = adjust_tail;
    adjust_tail = null_pointer;
    const int32_t pre_t = pre_adjust_tail;
    pre_adjust_tail = null_pointer;

    scaled w = width(b);
    const scaled z = dimen_par(display_width_code);
    scaled s = dimen_par(display_indent_code);
    if (int_par(pre_display_direction_code) < 0) s = -s - z;
    scaled e = 0;
    scaled q = 0;
    if (a != null_pointer && !danger) {
        e = width(a);
        q = e + text_math_quad();
    }
    if (w + q > z) {
        // Squeeze the display; a number that still does not fit goes on a line of its own.
        if (e != 0 && (w - total_shrink[normal] + q <= z || total_shrink[fil] != 0 || total_shrink[fill] != 0 ||
                       total_shrink[filll] != 0)) {
            free_node(b, box_node_size);
            b = hpack(p, z - q, exactly);
        } else {
            e = 0;
            if (w > z) {
                free_node(b, box_node_size);
                b = hpack(p, z, exactly);
            }
        }
        w = width(b);
    }
    subtype(b) = dlist;

    // The displacement of the display's left edge within the line, for an \eqno.
    scaled d = half(z - w);
    if (e > 0 && d < 2 * e) {
        d = half(z - w - e);
        if (p != null_pointer && !is_char_node(p) && type(p) == glue_node) d = 0;
    }

    tail_append(new_penalty(int_par(pre_display_penalty_code)));
    small_number g1;
    small_number g2;
    if (d + s <= dimen_par(pre_display_size_code) || l) {
        g1 = above_display_skip_code;
        g2 = below_display_skip_code;
    } else {
        g1 = above_display_short_skip_code;
        g2 = below_display_short_skip_code;
    }
    if (l && e == 0) {
        // A \leqno too wide to share the line goes on its own line above.
        app_display(j, a, 0);
        tail_append(new_penalty(inf_penalty));
    } else {
        tail_append(new_param_glue(g1));
    }

    if (e != 0) {
        const int32_t r = new_kern(z - w - e - d);
        if (l) {
            link(a) = r;
            link(r) = b;
            b = a;
            d = 0;
        } else {
            link(b) = r;
            link(r) = a;
        }
        b = hpack(b, 0, additional);
    }
    app_display(j, b, d);

    bool below_glue = true;
    if (a != null_pointer && e == 0 && !l) {
        // An \eqno too wide to share the line goes on its own line below, flush right.
        tail_append(new_penalty(inf_penalty));
        app_display(j, a, z - width(a));
        below_glue = false;
    }
    // Material that migrated out of the display comes after its number.
    if (t != adjust_head) {
        link(cur_list.tail) = link(adjust_head);
        cur_list.tail = t;
    }
    if (pre_t != pre_adjust_head) {
        link(cur_list.tail) = link(pre_adjust_head);
        cur_list.tail = pre_t;
    }
    tail_append(new_penalty(int_par(post_display_penalty_code)));
    if (below_glue) tail_append(new_param_glue(g2));
    flush_node_list(j);
    resume_after_display();
}

void app_display(int32_t j, int32_t b, scaled d) {
    scaled s = dimen_par(display_indent_code);
    const int32_t x = int_par(pre_display_direction_code);
    if (x == 0) {
        shift_amount(b) = s + d;
        append_to_vlist(b);
        return;
    }
    // With a known direction the line spans the whole display width: the material
    // sits between \beginM and \endM, flanked by the prototype's skips (or kerns)
    // whose widths place it.
    const scaled z = dimen_par(display_width_code);
    int32_t p = b;
    scaled e;
    if (x > 0) {
        e = z - d - width(p);
    } else {
        e = d;
        d = z - e - width(p);
    }
    if (j != null_pointer) {
        b = copy_node_list(j);
        height(b) = height(p);
        depth(b) = depth(p);
        s -= shift_amount(b);
        d += s;
        e = e + width(b) - z - s;
    }
    int32_t q;
    if (subtype(p) == dlist) {
        q = p;
    } else {
        // A display and its number packed together: unpack them, in visual order.
        int32_t r = list_ptr(p);
        free_node(p, box_node_size);
        if (r == null_pointer) confusion("LR4");
        if (x > 0) {
            p = r;
            do {
                q = r;
                r = link(r);
            } while (r != null_pointer);
        } else {
            p = null_pointer;
            q = r;
            do {
                const int32_t next = link(r);
                link(r) = p;
                p = r;
                r = next;
            } while (r != null_pointer);
        }
    }
    int32_t r;
    int32_t t;
    if (j == null_pointer) {
        r = new_kern(0);
        t = new_kern(0);
    } else {
        r = list_ptr(b);
        t = link(r);
    }
    int32_t u = new_math(0, end_M_code);
    if (type(t) == glue_node) {
        cancel_glue(right_skip_code, q, u, glue_ptr(t), e);
        link(u) = t;
    } else {
        width(t) = e;
        link(t) = u;
        link(q) = t;
    }
    u = new_math(0, begin_M_code);
    if (type(r) == glue_node) {
        cancel_glue(left_skip_code, u, p, glue_ptr(r), d);
        link(r) = u;
    } else {
        width(r) = d;
        link(r) = p;
        link(u) = r;
        if (j == null_pointer) {
            b = hpack(u, 0, additional);
            shift_amount(b) = s;
        } else {
            list_ptr(b) = u;
        }
    }
    append_to_vlist(b);
}

void resume_after_display() {
    if (cur_group != math_shift_group) confusion("display");
    unsave();
    cur_list.prev_graf += 3;
    push_nest();
    cur_list.mode = hmode;
    space_factor() = 1000;
    set_paragraph_language();
    // A space right after the closing $$ is swallowed.
    get_x_token();
    if (cur_cmd != spacer) back_input();
    if (nest_ptr == 1) build_page();
}

}  // namespace qx
