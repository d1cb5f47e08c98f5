// Line breaking and line justification.
//
// State: everything here lives for one call of line_break, which is never
// re-entered (display math ends the paragraph before it starts its own lists).
// line_break prepares the paragraph (tail penalty, \parfillskip, the line-width
// model), then runs up to three passes (no hyphenation / hyphenation / emergency
// stretch). Each pass builds the breaking graph in mem: active nodes hanging from
// `active` (which is also the end marker of their list), delta nodes between them
// holding width differences, and passive nodes chained from `passive` for freeing.
// Invariants during a pass: active_width holds the widths from the first active
// node to cur_p; a delta node sits between two active nodes whose widths differ;
// every passive node is reachable from `passive`. When a pass ends, every active,
// delta and passive node is freed, whether the pass found breaks or not;
// post_line_break consumes the chosen path before that final clean-up.
#include "xetex-linebreak.h"

#include <cstdlib>

#include "xetex.h"

namespace qx {

namespace {

// ---- The breaking graph ----------------------------------------------------------
constexpr uint16_t unhyphenated = 0;
constexpr uint16_t hyphenated = 1;
constexpr uint16_t delta_node = 2;
constexpr int32_t delta_node_size = 7;
constexpr int32_t passive_node_size = 2;
constexpr int32_t active_node_size_normal = 3;
constexpr int32_t active_node_size_extended = 5;
constexpr uint16_t very_loose_fit = 0;
constexpr uint16_t loose_fit = 1;
constexpr uint16_t decent_fit = 2;
constexpr uint16_t tight_fit = 3;
constexpr int32_t last_active = active;

inline uint16_t& fitness(int32_t p) { return subtype(p); }
inline int32_t& break_node(int32_t p) { return mem[p + 1].b32.s1; }
inline int32_t& line_number(int32_t p) { return mem[p + 1].b32.s0; }
inline int32_t& total_demerits(int32_t p) { return mem[p + 2].b32.s1; }
inline scaled& active_short(int32_t p) { return mem[p + 3].b32.s1; }
inline scaled& active_glue(int32_t p) { return mem[p + 4].b32.s1; }
inline int32_t& cur_break(int32_t p) { return mem[p + 1].b32.s1; }
inline int32_t& prev_break(int32_t p) { return mem[p + 1].b32.s0; }
inline int32_t& next_break(int32_t p) { return prev_break(p); }  // the chosen path, once reversed
inline scaled& delta(int32_t p, int k) { return mem[p + k].b32.s1; }

// Width vectors, indexed 1..6: natural width, stretch of orders normal, fil, fill,
// filll, and shrink.
scaled background[7];
scaled cur_active_width[7];
scaled break_width[7];

int32_t minimal_demerits[4];
int32_t minimum_demerits;
int32_t best_place[4];
int32_t best_pl_line[4];
scaled best_pl_short[4];
scaled best_pl_glue[4];

int32_t threshold;
bool final_pass;
int32_t easy_line;
int32_t last_special_line;
scaled first_width;
scaled second_width;
scaled first_indent;
scaled second_indent;

int32_t global_prev_p;
int32_t first_p;
int32_t passive;
scaled disc_width;
int32_t best_bet;
int32_t best_line;
bool no_shrink_error_yet;
bool do_last_line_fit;
int32_t active_node_size;
scaled fill_width[3];
int32_t last_line_fill;

// The width vectors are added and subtracted whole, in the graph's inner loop.
inline void add_widths(scaled* to, const scaled* from) {
    for (int k = 1; k <= 6; ++k) to[k] += from[k];
}
inline void copy_widths(scaled* to, const scaled* from) {
    for (int k = 1; k <= 6; ++k) to[k] = from[k];
}

int32_t par_shape() { return equiv(par_shape_loc); }

// The width of character c of TFM font f as the paragraph sets it: after the
// font's mapping, unless the character came out of a ligature (lig true).
scaled tfm_char_width(internal_font_number f, uint16_t c, bool lig) {
    if (lig) xtx_ligature_present = true;
    return char_width(f, char_info(f, effective_char(true, f, c)));
}

bool is_measured_whatsit(int32_t p) { return subtype(p) >= native_word_node && subtype(p) <= pdf_node; }

// The width of node s of a discretionary's text (pre-break, post-break or
// replaced); anything that cannot stand there is an internal error named by
// whatsit_error or other_error.
scaled disc_node_width(int32_t s, const char* whatsit_error, const char* other_error) {
    if (is_char_node(s)) return tfm_char_width(font(s), character(s), false);
    switch (type(s)) {
    case ligature_node:
        return tfm_char_width(font(lig_char(s)), character(lig_char(s)), true);
    case hlist_node:
    case vlist_node:
    case rule_node:
    case kern_node:
        return width(s);
    case whatsit_node:
        if (is_measured_whatsit(s)) return width(s);
        confusion(whatsit_error);
    default:
        confusion(other_error);
    }
}

// Glue of infinite shrinkability in a paragraph would let any paragraph fit on one
// line: the glue's specification is replaced by a copy with finite shrink order,
// after one error per paragraph.
int32_t finite_shrink(int32_t p) {
    if (no_shrink_error_yet) {
        no_shrink_error_yet = false;
        error_here_with_diagnostic("Infinite glue shrinkage found in a paragraph");
        set_help_lines({"The paragraph just ended includes some glue that has",
                        "infinite shrinkability, e.g., `\\hskip 0pt minus 1fil'.",
                        "Such glue doesn't belong there---it allows a paragraph",
                        "of any length to fit on one line. But it's safe to proceed,",
                        "since the offensive shrinkability has been made finite."});
        error();
    }
    const int32_t q = new_spec(p);
    shrink_order(q) = normal;
    delete_glue_ref(p);
    return q;
}

void check_shrinkage(int32_t& g) {
    if (shrink_order(g) != normal && shrink(g) != 0) g = finite_shrink(g);
}

// The line width and indent of line l (counted from 1) of the paragraph shape.
void line_shape(int32_t l, scaled& w, scaled& indent) {
    if (l > last_special_line) {
        w = second_width;
        indent = second_indent;
    } else if (par_shape() == null_pointer) {
        w = first_width;
        indent = first_indent;
    } else {
        w = mem[par_shape() + 2 * l].b32.s1;
        indent = mem[par_shape() + 2 * l - 1].b32.s1;
    }
}

// ---- try_break: the breaking graph's step ----------------------------------------

// break_width for a break at cur_p: the background minus what disappears at the
// break (the discretionary's replaced text, discardable nodes after it) plus what
// appears (its pre- and post-break text).
void compute_break_width(small_number break_type) {
    copy_widths(break_width, background);
    int32_t s = cur_p;
    if (break_type > unhyphenated && cur_p != null_pointer) {
        int32_t t = replace_count(cur_p);
        int32_t v = cur_p;
        s = post_break(cur_p);
        while (t > 0) {
            --t;
            v = link(v);
            break_width[1] -= disc_node_width(v, "disc1a", "disc1");
        }
        while (s != null_pointer) {
            break_width[1] += disc_node_width(s, "disc2a", "disc2");
            s = link(s);
        }
        break_width[1] += disc_width;
        // Without post-break text, discardable nodes after the break vanish too.
        if (post_break(cur_p) == null_pointer) s = link(v);
    }
    while (s != null_pointer) {
        if (is_char_node(s)) return;
        switch (type(s)) {
        case glue_node: {
            const int32_t v = glue_ptr(s);
            break_width[1] -= width(v);
            break_width[2 + stretch_order(v)] -= stretch(v);
            break_width[6] -= shrink(v);
            break;
        }
        case penalty_node:
            break;
        case math_node:
            break_width[1] -= width(s);
            break;
        case kern_node:
            if (subtype(s) != explicit_kern) return;
            break_width[1] -= width(s);
            break;
        default:
            return;
        }
        s = link(s);
    }
}

// The protrusion of the line from the break of active node r to cur_p: what its
// first and last characters may hang into the margins.
scaled line_protrusion(int32_t r) {
    int32_t l = break_node(r) == null_pointer ? first_p : cur_break(break_node(r));
    int32_t o;
    if (cur_p != null_pointer && type(cur_p) == disc_node && pre_break(cur_p) != null_pointer) {
        o = pre_break(cur_p);
        while (link(o) != null_pointer) o = link(o);
    } else {
        o = find_protchar_right(l, prev_rightmost(global_prev_p, cur_p));
    }
    if (l != null_pointer && !is_char_node(l) && type(l) == disc_node) {
        if (post_break(l) != null_pointer) {
            l = post_break(l);
        } else {
            int32_t t = replace_count(l);
            l = link(l);
            while (t > 0 && l != null_pointer) {
                l = link(l);
                --t;
            }
            l = find_protchar_left(l, true);
        }
    } else {
        l = find_protchar_left(l, true);
    }
    return char_pw(l, 0) + char_pw(o, 1);
}

}  // namespace

void try_break(int32_t pi, small_number break_type) {
    if (std::abs(pi) >= inf_penalty) {
        if (pi > 0) return;
        pi = eject_penalty;
    }
    bool no_break_yet = true;
    int32_t prev_r = active;
    int32_t prev_prev_r = null_pointer;
    int32_t old_l = 0;
    scaled line_width = 0;
    copy_widths(cur_active_width, active_width);

    for (;;) {
        int32_t r = link(prev_r);
        if (type(r) == delta_node) {
            for (int k = 1; k <= 6; ++k) cur_active_width[k] += delta(r, k);
            prev_prev_r = prev_r;
            prev_r = r;
            continue;
        }

        // A new line-number class: the best breaks of the one before become active
        // nodes, and the width of lines after r is looked up.
        const int32_t l = line_number(r);
        if (l > old_l) {
            if (minimum_demerits < awful_bad && (old_l != easy_line || r == last_active)) {
                if (no_break_yet) {
                    no_break_yet = false;
                    compute_break_width(break_type);
                }
                if (type(prev_r) == delta_node) {
                    for (int k = 1; k <= 6; ++k) delta(prev_r, k) += break_width[k] - cur_active_width[k];
                } else if (prev_r == active) {
                    copy_widths(active_width, break_width);
                } else {
                    const int32_t q = get_node(delta_node_size);
                    link(q) = r;
                    type(q) = delta_node;
                    subtype(q) = 0;
                    for (int k = 1; k <= 6; ++k) delta(q, k) = break_width[k] - cur_active_width[k];
                    link(prev_r) = q;
                    prev_prev_r = prev_r;
                    prev_r = q;
                }
                const int32_t adj = std::abs(int_par(adj_demerits_code));
                if (adj >= awful_bad - minimum_demerits) minimum_demerits = awful_bad - 1;
                else minimum_demerits += adj;
                for (uint16_t fit_class = very_loose_fit; fit_class <= tight_fit; ++fit_class) {
                    if (minimal_demerits[fit_class] <= minimum_demerits) {
                        int32_t q = get_node(passive_node_size);
                        link(q) = passive;
                        passive = q;
                        cur_break(q) = cur_p;
                        prev_break(q) = best_place[fit_class];
                        q = get_node(active_node_size);
                        break_node(q) = passive;
                        line_number(q) = best_pl_line[fit_class] + 1;
                        fitness(q) = fit_class;
                        type(q) = static_cast<uint16_t>(break_type);
                        total_demerits(q) = minimal_demerits[fit_class];
                        if (do_last_line_fit) {
                            active_short(q) = best_pl_short[fit_class];
                            active_glue(q) = best_pl_glue[fit_class];
                        }
                        link(q) = r;
                        link(prev_r) = q;
                        prev_r = q;
                    }
                    minimal_demerits[fit_class] = awful_bad;
                }
                minimum_demerits = awful_bad;
                if (r != last_active) {
                    const int32_t q = get_node(delta_node_size);
                    link(q) = r;
                    type(q) = delta_node;
                    subtype(q) = 0;
                    for (int k = 1; k <= 6; ++k) delta(q, k) = cur_active_width[k] - break_width[k];
                    link(prev_r) = q;
                    prev_prev_r = prev_r;
                    prev_r = q;
                }
            }
            if (r == last_active) return;
            if (l > easy_line) {
                line_width = second_width;
                old_l = max_halfword - 1;
            } else {
                old_l = l;
                if (l > last_special_line) line_width = second_width;
                else if (par_shape() == null_pointer) line_width = first_width;
                else line_width = mem[par_shape() + 2 * l].b32.s1;
            }
        }

        // The line from r to cur_p: its badness, fitness class and, with last-line
        // fit, the shortfall and glue a following last line would use.
        bool artificial_demerits = false;
        scaled shortfall = line_width - cur_active_width[1];
        if (int_par(xetex_protrude_chars_code) > 1) shortfall += line_protrusion(r);
        int32_t b = 0;
        uint16_t fit_class = decent_fit;
        scaled g = 0;
        bool last_line_done = false;
        if (shortfall > 0) {
            if (cur_active_width[3] != 0 || cur_active_width[4] != 0 || cur_active_width[5] != 0) {
                if (do_last_line_fit) {
                    if (cur_p == null_pointer && active_short(r) != 0 && active_glue(r) > 0 &&
                        cur_active_width[3] == fill_width[0] && cur_active_width[4] == fill_width[1] &&
                        cur_active_width[5] == fill_width[2]) {
                        // The last line is set like the one before it, as far as its
                        // finite stretch or shrink allows.
                        g = active_short(r) > 0 ? cur_active_width[2] : cur_active_width[6];
                        if (g > 0) {
                            arith_error = false;
                            g = fract(g, active_short(r), active_glue(r), max_dimen);
                            if (int_par(last_line_fit_code) < 1000) g = fract(g, int_par(last_line_fit_code), 1000, max_dimen);
                            if (arith_error) g = active_short(r) > 0 ? max_dimen : -max_dimen;
                            if (g > 0) {
                                if (g > shortfall) g = shortfall;
                                if (g > 7230584 && cur_active_width[2] < 1663497) {
                                    b = inf_bad;
                                    fit_class = very_loose_fit;
                                } else {
                                    b = badness(g, cur_active_width[2]);
                                    fit_class = b > 99 ? very_loose_fit : b > 12 ? loose_fit : decent_fit;
                                }
                                last_line_done = true;
                            } else if (g < 0) {
                                if (-g > cur_active_width[6]) g = -cur_active_width[6];
                                b = badness(-g, cur_active_width[6]);
                                fit_class = b > 12 ? tight_fit : decent_fit;
                                last_line_done = true;
                            }
                        }
                    }
                    if (!last_line_done) shortfall = 0;
                }
                if (!last_line_done) {
                    b = 0;
                    fit_class = decent_fit;
                }
            } else if (shortfall > 7230584 && cur_active_width[2] < 1663497) {
                b = inf_bad;
                fit_class = very_loose_fit;
            } else {
                b = badness(shortfall, cur_active_width[2]);
                fit_class = b > 99 ? very_loose_fit : b > 12 ? loose_fit : decent_fit;
            }
        } else {
            if (-shortfall > cur_active_width[6]) b = inf_bad + 1;
            else b = badness(-shortfall, cur_active_width[6]);
            fit_class = b > 12 ? tight_fit : decent_fit;
        }
        if (do_last_line_fit && !last_line_done) {
            if (cur_p == null_pointer) shortfall = 0;
            if (shortfall > 0) g = cur_active_width[2];
            else if (shortfall < 0) g = cur_active_width[6];
            else g = 0;
        }

        bool node_r_stays_active;
        if (b > inf_bad || pi == eject_penalty) {
            if (final_pass && minimum_demerits == awful_bad && link(r) == last_active && prev_r == active) {
                artificial_demerits = true;  // the only way left through the paragraph
            } else if (b > threshold) {
                goto deactivate;
            }
            node_r_stays_active = false;
        } else {
            prev_r = r;
            if (b > threshold) continue;
            node_r_stays_active = true;
        }

        {
            // Record the break if it is the best way found to reach cur_p in its class.
            int32_t d = 0;
            if (!artificial_demerits) {
                d = int_par(line_penalty_code) + b;
                d = std::abs(d) >= 10000 ? 100000000 : d * d;
                if (pi != 0) {
                    if (pi > 0) d += pi * pi;
                    else if (pi > eject_penalty) d -= pi * pi;
                }
                if (break_type == hyphenated && type(r) == hyphenated) {
                    d += cur_p != null_pointer ? int_par(double_hyphen_demerits_code)
                                               : int_par(final_hyphen_demerits_code);
                }
                if (std::abs(static_cast<int32_t>(fit_class) - static_cast<int32_t>(fitness(r))) > 1)
                    d += int_par(adj_demerits_code);
            }
            d += total_demerits(r);
            if (d <= minimal_demerits[fit_class]) {
                minimal_demerits[fit_class] = d;
                best_place[fit_class] = break_node(r);
                best_pl_line[fit_class] = l;
                if (do_last_line_fit) {
                    best_pl_short[fit_class] = shortfall;
                    best_pl_glue[fit_class] = g;
                }
                if (d < minimum_demerits) minimum_demerits = d;
            }
        }
        if (node_r_stays_active) continue;

    deactivate:
        // r goes; the delta nodes around it merge so widths stay relative to the
        // first active node.
        link(prev_r) = link(r);
        free_node(r, active_node_size);
        if (prev_r == active) {
            r = link(active);
            if (type(r) == delta_node) {
                for (int k = 1; k <= 6; ++k) active_width[k] += delta(r, k);
                copy_widths(cur_active_width, active_width);
                link(active) = link(r);
                free_node(r, delta_node_size);
            }
        } else if (type(prev_r) == delta_node) {
            r = link(prev_r);
            if (r == last_active) {
                for (int k = 1; k <= 6; ++k) cur_active_width[k] -= delta(prev_r, k);
                link(prev_prev_r) = last_active;
                free_node(prev_r, delta_node_size);
                prev_r = prev_prev_r;
            } else if (type(r) == delta_node) {
                for (int k = 1; k <= 6; ++k) cur_active_width[k] += delta(r, k);
                for (int k = 1; k <= 6; ++k) delta(prev_r, k) += delta(r, k);
                link(prev_r) = link(r);
                free_node(r, delta_node_size);
            }
        }
    }
}

namespace {

// ---- Line justification -------------------------------------------------------------

// The direction stack of the paragraph's lines. It is the line breaker's own, not
// the global LR_ptr: hpack, called for each line, starts and ends with an empty
// global stack.
int32_t line_LR_ptr;

// A math node of a line changes the line stack: an end pops its begin when it
// matches (an unmatched end is left alone), a begin pushes its end code.
void adjust_LR_stack(int32_t q) {
    if (subtype(q) % 2 == 1) {
        if (line_LR_ptr != null_pointer && info(line_LR_ptr) == L_code * (subtype(q) / L_code) + end_M_code) {
            const int32_t t = line_LR_ptr;
            line_LR_ptr = link(t);
            link(t) = avail;
            avail = t;
            --dyn_used;
        }
    } else {
        const int32_t t = get_avail();
        info(t) = L_code * (subtype(q) / L_code) + end_M_code;
        link(t) = line_LR_ptr;
        line_LR_ptr = t;
    }
}

// The penalty between line cur_line and the next one.
int32_t interline_penalty(int32_t cur_line, bool d, bool disc_break) {
    auto entry = [](int32_t array, int32_t k) {
        if (k > penalty(array)) k = penalty(array);
        return penalty(array + k);
    };
    const int32_t prev_graf = cur_list.prev_graf;
    int32_t pen;
    int32_t q = equiv(inter_line_penalties_loc);
    if (q != null_pointer) pen = entry(q, cur_line);
    else pen = int_par(inter_line_penalty_code);
    q = equiv(club_penalties_loc);
    if (q != null_pointer) pen += entry(q, cur_line - prev_graf);
    else if (cur_line == prev_graf + 1) pen += int_par(club_penalty_code);
    q = equiv(d ? display_widow_penalties_loc : widow_penalties_loc);
    if (q != null_pointer) pen += entry(q, best_line - cur_line - 1);
    else if (cur_line + 2 == best_line) pen += int_par(d ? display_widow_penalty_code : widow_penalty_code);
    if (disc_break) pen += int_par(broken_penalty_code);
    return pen;
}

// Cuts the lines of the chosen path out of the paragraph, packs each to its width
// and appends it, with migrated material and interline penalties, to the
// enclosing vertical list.
void post_line_break(bool d) {
    const bool texxet = int_par(texxet_code) > 0;
    line_LR_ptr = cur_list.eTeX_aux;
    // The chosen path runs backwards through prev_break; turn it round.
    int32_t q = break_node(best_bet);
    cur_p = null_pointer;
    do {
        const int32_t r = q;
        q = prev_break(q);
        next_break(r) = cur_p;
        cur_p = r;
    } while (q != null_pointer);

    int32_t cur_line = cur_list.prev_graf + 1;
    do {
        // Directions left open by the lines before are reopened at this line's start.
        if (texxet) {
            q = link(temp_head);
            if (line_LR_ptr != null_pointer) {
                temp_ptr = line_LR_ptr;
                int32_t r = q;
                do {
                    const int32_t s = new_math(0, static_cast<small_number>(info(temp_ptr) - 1));
                    link(s) = r;
                    r = s;
                    temp_ptr = link(temp_ptr);
                } while (temp_ptr != null_pointer);
                link(temp_head) = r;
            }
            while (q != cur_break(cur_p)) {
                if (!is_char_node(q) && type(q) == math_node) adjust_LR_stack(q);
                q = link(q);
            }
        }

        // The end of the line: glue becomes \rightskip, a discretionary becomes
        // compulsory, a kern or math node loses its width.
        q = cur_break(cur_p);
        bool disc_break = false;
        bool post_disc_break = false;
        bool glue_break = false;
        if (q != null_pointer) {
            if (type(q) == glue_node) {
                delete_glue_ref(glue_ptr(q));
                glue_ptr(q) = glue_par(right_skip_code);
                subtype(q) = right_skip_code + 1;
                add_glue_ref(glue_par(right_skip_code));
                glue_break = true;
            } else if (type(q) == disc_node) {
                int32_t t = replace_count(q);
                int32_t r;
                if (t == 0) {
                    r = link(q);
                } else {
                    r = q;
                    while (t > 1) {
                        r = link(r);
                        --t;
                    }
                    const int32_t s = link(r);
                    r = link(s);
                    link(s) = null_pointer;
                    flush_node_list(link(q));
                    replace_count(q) = 0;
                }
                if (post_break(q) != null_pointer) {
                    int32_t s = post_break(q);
                    while (link(s) != null_pointer) s = link(s);
                    link(s) = r;
                    r = post_break(q);
                    post_break(q) = null_pointer;
                    post_disc_break = true;
                }
                if (pre_break(q) != null_pointer) {
                    int32_t s = pre_break(q);
                    link(q) = s;
                    while (link(s) != null_pointer) s = link(s);
                    pre_break(q) = null_pointer;
                    q = s;
                }
                link(q) = r;
                disc_break = true;
            } else if (type(q) == kern_node) {
                width(q) = 0;
            } else if (type(q) == math_node) {
                width(q) = 0;
                if (texxet) adjust_LR_stack(q);
            }
        } else {
            q = temp_head;
            while (link(q) != null_pointer) q = link(q);
        }

        if (int_par(xetex_protrude_chars_code) > 0) {
            int32_t p;
            int32_t ptmp;
            if (disc_break && (is_char_node(q) || type(q) != disc_node)) {
                // q is the last node of the pre-break text.
                p = q;
                ptmp = p;
            } else {
                p = prev_rightmost(link(temp_head), q);
                ptmp = p;
                p = find_protchar_right(link(temp_head), p);
            }
            const scaled w = char_pw(p, 1);
            if (w != 0) {
                const int32_t k = new_margin_kern(-w, last_rightmost_char, 1);
                link(k) = link(ptmp);
                link(ptmp) = k;
                if (ptmp == q) q = link(q);
            }
        }
        if (!glue_break) {
            const int32_t r = new_param_glue(right_skip_code);
            link(r) = link(q);
            link(q) = r;
            q = r;
        }
        if (texxet && line_LR_ptr != null_pointer) {
            int32_t s = temp_head;
            int32_t r = link(s);
            while (r != q) {
                s = r;
                r = link(s);
            }
            r = line_LR_ptr;
            while (r != null_pointer) {
                temp_ptr = new_math(0, static_cast<small_number>(info(r)));
                link(s) = temp_ptr;
                s = temp_ptr;
                r = link(r);
            }
            link(s) = q;
        }

        // Detach the line, then put protrusion and \leftskip at its left.
        int32_t r = link(q);
        link(q) = null_pointer;
        q = link(temp_head);
        link(temp_head) = r;
        if (int_par(xetex_protrude_chars_code) > 0) {
            const int32_t p = find_protchar_left(q, false);
            const scaled w = char_pw(p, 0);
            if (w != 0) {
                const int32_t k = new_margin_kern(-w, last_leftmost_char, 0);
                link(k) = q;
                q = k;
            }
        }
        if (glue_par(left_skip_code) != zero_glue) {
            r = new_param_glue(left_skip_code);
            link(r) = q;
            q = r;
        }

        scaled cur_width;
        scaled cur_indent;
        line_shape(cur_line, cur_width, cur_indent);
        adjust_tail = adjust_head;
        pre_adjust_tail = pre_adjust_head;
        just_box = hpack(q, cur_width, exactly);
        shift_amount(just_box) = cur_indent;

        if (pre_adjust_head != pre_adjust_tail) {
            link(cur_list.tail) = link(pre_adjust_head);
            cur_list.tail = pre_adjust_tail;
        }
        pre_adjust_tail = null_pointer;
        append_to_vlist(just_box);
        if (adjust_head != adjust_tail) {
            link(cur_list.tail) = link(adjust_head);
            cur_list.tail = adjust_tail;
        }
        adjust_tail = null_pointer;

        if (cur_line + 1 != best_line) {
            const int32_t pen = interline_penalty(cur_line, d, disc_break);
            if (pen != 0) tail_append(new_penalty(pen));
        }

        ++cur_line;
        cur_p = next_break(cur_p);
        if (cur_p != null_pointer && !post_disc_break) {
            // Discardable material at the start of the next line goes.
            r = temp_head;
            for (;;) {
                q = link(r);
                if (q == cur_break(cur_p) || is_char_node(q) || type(q) < math_node) break;
                if (type(q) == kern_node && subtype(q) != explicit_kern && subtype(q) != space_adjustment) break;
                r = q;
                if (type(q) == math_node && texxet) adjust_LR_stack(q);
            }
            if (r != temp_head) {
                link(r) = null_pointer;
                flush_node_list(link(temp_head));
                link(temp_head) = q;
            }
        }
    } while (cur_p != null_pointer);
    if (cur_line != best_line || link(temp_head) != null_pointer) confusion("line breaking");
    cur_list.prev_graf = best_line - 1;
    cur_list.eTeX_aux = line_LR_ptr;
}

// ---- line_break ---------------------------------------------------------------------

// Frees the nodes of a pass: the active and delta nodes, then every passive node.
void free_break_nodes() {
    int32_t q = link(active);
    while (q != last_active) {
        const int32_t next = link(q);
        free_node(q, type(q) == delta_node ? delta_node_size : active_node_size);
        q = next;
    }
    q = passive;
    while (q != null_pointer) {
        const int32_t next = link(q);
        free_node(q, passive_node_size);
        q = next;
    }
}

// A kern or math node followed by glue is a legal breakpoint.
bool glue_follows(int32_t p) {
    const int32_t q = link(p);
    return q != null_pointer && !is_char_node(q) && type(q) == glue_node;
}

// One pass over the paragraph: try_break at every legal breakpoint while the widths
// accumulate in active_width; on the hyphenating passes the word after each glue
// node is offered to the hyphenator. Stops early when no active node is left
// (cur_p is then not null).
void scan_paragraph() {
    bool auto_breaking = true;
    cur_p = link(temp_head);
    global_prev_p = cur_p;
    int32_t prev_p = cur_p;
    first_p = cur_p;
    while (cur_p != null_pointer && link(active) != last_active) {
        if (is_char_node(cur_p)) {
            prev_p = cur_p;
            global_prev_p = cur_p;
            do {
                active_width[1] += tfm_char_width(font(cur_p), character(cur_p), false);
                cur_p = link(cur_p);
            } while (is_char_node(cur_p));
        }
        if (cur_p == null_pointer) break;
        switch (type(cur_p)) {
        case hlist_node:
        case vlist_node:
        case rule_node:
            active_width[1] += width(cur_p);
            break;
        case whatsit_node:
            if (subtype(cur_p) == language_node) {
                cur_lang = static_cast<uint8_t>(what_lang(cur_p));
                l_hyf = what_lhm(cur_p);
                r_hyf = what_rhm(cur_p);
                set_hyph_index();
            }
            if (is_measured_whatsit(cur_p)) active_width[1] += width(cur_p);
            break;
        case glue_node: {
            if (auto_breaking) {
                if (is_char_node(prev_p) || type(prev_p) < math_node ||
                    (type(prev_p) == kern_node && subtype(prev_p) != explicit_kern))
                    try_break(0, unhyphenated);
            }
            check_shrinkage(glue_ptr(cur_p));
            const int32_t q = glue_ptr(cur_p);
            active_width[1] += width(q);
            active_width[2 + stretch_order(q)] += stretch(q);
            active_width[6] += shrink(q);
            if (second_pass && auto_breaking) hyphenate_following_word();
            break;
        }
        case kern_node:
            if (subtype(cur_p) == explicit_kern) {
                if (glue_follows(cur_p) && auto_breaking) try_break(0, unhyphenated);
            }
            active_width[1] += width(cur_p);
            break;
        case ligature_node:
            active_width[1] += tfm_char_width(font(lig_char(cur_p)), character(lig_char(cur_p)), true);
            break;
        case disc_node: {
            int32_t s = pre_break(cur_p);
            disc_width = 0;
            if (s == null_pointer) {
                try_break(int_par(ex_hyphen_penalty_code), hyphenated);
            } else {
                do {
                    disc_width += disc_node_width(s, "disc3a", "disc3");
                    s = link(s);
                } while (s != null_pointer);
                active_width[1] += disc_width;
                try_break(int_par(hyphen_penalty_code), hyphenated);
                active_width[1] -= disc_width;
            }
            int32_t r = replace_count(cur_p);
            s = link(cur_p);
            while (r > 0) {
                active_width[1] += disc_node_width(s, "disc4a", "disc4");
                --r;
                s = link(s);
            }
            prev_p = cur_p;
            global_prev_p = cur_p;
            cur_p = s;
            continue;
        }
        case math_node:
            if (subtype(cur_p) < L_code) auto_breaking = subtype(cur_p) % 2 == 1;
            if (glue_follows(cur_p) && auto_breaking) try_break(0, unhyphenated);
            active_width[1] += width(cur_p);
            break;
        case penalty_node:
            try_break(penalty(cur_p), unhyphenated);
            break;
        case mark_node:
        case ins_node:
        case adjust_node:
            break;
        default:
            confusion("paragraph");
        }
        prev_p = cur_p;
        global_prev_p = cur_p;
        cur_p = link(cur_p);
    }
}

}  // namespace

void line_break(bool d) {
    // Prepare the paragraph: a final penalty of 10000 (in place of final glue) and
    // the \parfillskip.
    pack_begin_line = cur_list.mode_line;
    link(temp_head) = link(cur_list.head);
    if (is_char_node(cur_list.tail) || type(cur_list.tail) != glue_node) {
        tail_append(new_penalty(inf_penalty));
    } else {
        type(cur_list.tail) = penalty_node;
        delete_glue_ref(glue_ptr(cur_list.tail));
        flush_node_list(leader_ptr(cur_list.tail));
        penalty(cur_list.tail) = inf_penalty;
    }
    link(cur_list.tail) = new_param_glue(par_fill_skip_code);
    last_line_fill = link(cur_list.tail);
    init_cur_lang = cur_list.prev_graf % 0x10000;
    init_l_hyf = cur_list.prev_graf / 0x400000;
    init_r_hyf = (cur_list.prev_graf / 0x10000) % 0x40;
    pop_nest();

    no_shrink_error_yet = true;
    check_shrinkage(glue_par(left_skip_code));
    check_shrinkage(glue_par(right_skip_code));
    const int32_t ls = glue_par(left_skip_code);
    const int32_t rs = glue_par(right_skip_code);
    background[1] = width(ls) + width(rs);
    for (int k = 2; k <= 5; ++k) background[k] = 0;
    background[2 + stretch_order(ls)] += stretch(ls);
    background[2 + stretch_order(rs)] += stretch(rs);
    background[6] = shrink(ls) + shrink(rs);

    do_last_line_fit = false;
    active_node_size = active_node_size_normal;
    if (int_par(last_line_fit_code) > 0) {
        const int32_t q = glue_ptr(last_line_fill);
        if (stretch(q) > 0 && stretch_order(q) > normal && background[3] == 0 && background[4] == 0 &&
            background[5] == 0) {
            do_last_line_fit = true;
            active_node_size = active_node_size_extended;
            fill_width[0] = fill_width[1] = fill_width[2] = 0;
            fill_width[stretch_order(q) - 1] = stretch(q);
        }
    }

    minimum_demerits = awful_bad;
    for (int k = 0; k <= 3; ++k) minimal_demerits[k] = awful_bad;

    // The line-width model: lines up to last_special_line are special (hanging or
    // shaped), the rest have second_width.
    if (par_shape() == null_pointer) {
        const scaled hang = dimen_par(hang_indent_code);
        const scaled hsize = dimen_par(hsize_code);
        if (hang == 0) {
            last_special_line = 0;
            second_width = hsize;
            second_indent = 0;
        } else {
            const int32_t after = int_par(hang_after_code);
            last_special_line = std::abs(after);
            if (after < 0) {
                first_width = hsize - std::abs(hang);
                first_indent = hang >= 0 ? hang : 0;
                second_width = hsize;
                second_indent = 0;
            } else {
                first_width = hsize;
                first_indent = 0;
                second_width = hsize - std::abs(hang);
                second_indent = hang >= 0 ? hang : 0;
            }
        }
    } else {
        last_special_line = info(par_shape()) - 1;
        second_width = mem[par_shape() + 2 * (last_special_line + 1)].b32.s1;
        second_indent = mem[par_shape() + 2 * last_special_line + 1].b32.s1;
    }
    easy_line = int_par(looseness_code) == 0 ? last_special_line : max_halfword;

    // The passes: without hyphenation (unless \pretolerance < 0), with it, and with
    // \emergencystretch.
    threshold = int_par(pretolerance_code);
    if (threshold >= 0) {
        second_pass = false;
        final_pass = false;
    } else {
        threshold = int_par(tolerance_code);
        second_pass = true;
        final_pass = dimen_par(emergency_stretch_code) <= 0;
    }
    for (;;) {
        if (threshold > inf_bad) threshold = inf_bad;
        if (second_pass) {
            if (trie_not_ready) init_trie();
            cur_lang = static_cast<uint8_t>(init_cur_lang);
            l_hyf = init_l_hyf;
            r_hyf = init_r_hyf;
            set_hyph_index();
        }
        int32_t q = get_node(active_node_size);
        type(q) = unhyphenated;
        fitness(q) = decent_fit;
        link(q) = last_active;
        break_node(q) = null_pointer;
        line_number(q) = cur_list.prev_graf + 1;
        total_demerits(q) = 0;
        if (do_last_line_fit) {
            active_short(q) = 0;
            active_glue(q) = 0;
        }
        link(active) = q;
        copy_widths(active_width, background);
        passive = null_pointer;
        font_in_short_display = 0;

        scan_paragraph();
        if (cur_p == null_pointer) {
            try_break(eject_penalty, hyphenated);
            if (link(active) != last_active) {
                // The fewest total demerits win; the first such node on ties.
                int32_t r = link(active);
                int32_t fewest_demerits = awful_bad;
                do {
                    if (type(r) != delta_node && total_demerits(r) < fewest_demerits) {
                        fewest_demerits = total_demerits(r);
                        best_bet = r;
                    }
                    r = link(r);
                } while (r != last_active);
                best_line = line_number(best_bet);
                const int32_t looseness = int_par(looseness_code);
                if (looseness == 0) break;
                r = link(active);
                int32_t actual_looseness = 0;
                do {
                    if (type(r) != delta_node) {
                        const int32_t line_diff = line_number(r) - best_line;
                        if ((line_diff < actual_looseness && looseness <= line_diff) ||
                            (line_diff > actual_looseness && looseness >= line_diff)) {
                            best_bet = r;
                            actual_looseness = line_diff;
                            fewest_demerits = total_demerits(r);
                        } else if (line_diff == actual_looseness && total_demerits(r) < fewest_demerits) {
                            best_bet = r;
                            fewest_demerits = total_demerits(r);
                        }
                    }
                    r = link(r);
                } while (r != last_active);
                best_line = line_number(best_bet);
                if (actual_looseness == looseness || final_pass) break;
            }
        }
        free_break_nodes();
        if (!second_pass) {
            threshold = int_par(tolerance_code);
            second_pass = true;
            final_pass = dimen_par(emergency_stretch_code) <= 0;
        } else {
            background[2] += dimen_par(emergency_stretch_code);
            final_pass = true;
        }
    }

    if (do_last_line_fit) {
        // The last line keeps the shortfall it was chosen with: \parfillskip takes
        // it as natural width and loses its stretch.
        if (active_short(best_bet) == 0) {
            do_last_line_fit = false;
        } else {
            const int32_t q = new_spec(glue_ptr(last_line_fill));
            delete_glue_ref(glue_ptr(last_line_fill));
            width(q) += active_short(best_bet) - active_glue(best_bet);
            stretch(q) = 0;
            glue_ptr(last_line_fill) = q;
        }
    }
    post_line_break(d);
    free_break_nodes();
    pack_begin_line = 0;
}
// ---- Protrusion searches ------------------------------------------------------------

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

bool non_empty_hlist(int32_t p) { return !is_char_node(p) && type(p) == hlist_node && list_ptr(p) != null_pointer; }

}  // namespace

// A node that neither protrudes nor stops the search for a protruding character
// (nor for a margin kern).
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
