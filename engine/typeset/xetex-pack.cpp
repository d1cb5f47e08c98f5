// Packaging: hpack, vpackage, interline glue, box specifications, margin protrusion.
//
// State: total_stretch/total_shrink and last_badness are overwritten by every
// packing. adjust_tail, pre_adjust_tail and pack_begin_line belong to the callers:
// hpack only reads and advances the tails. The direction stack LR_ptr is pushed
// by hpack and popped back to where it was before hpack returns.
#include "xetex-pack.h"

#include "xetex.h"

namespace qx {

void push_LR(int32_t p) {
    temp_ptr = get_avail();
    // The integer division drops everything below the multiple of L_code, so a begin node and its
    // matching end node of one direction give the same value here. hpack can then match an end
    // node by plain comparison.
    info(temp_ptr) = L_code * (subtype(p) / L_code) + end_M_code;
    link(temp_ptr) = LR_ptr;
    LR_ptr = temp_ptr;
}

void pop_LR() {
    temp_ptr = LR_ptr;
    LR_ptr = link(temp_ptr);
    // The entry goes back by hand to the free list of one-word nodes, so dyn_used must drop with
    // it to balance get_avail. temp_ptr is overwritten here; a caller must finish using it before
    // popping.
    link(temp_ptr) = avail;
    avail = temp_ptr;
    --dyn_used;
}

namespace {

inline bool end_LR(int32_t p) { return subtype(p) % 2 == 1; }
inline int32_t end_LR_type(int32_t p) { return L_code * (subtype(p) / L_code) + end_M_code; }

// Pushes a bottom marker. It lets hpack read info(LR_ptr) even when no direction is open, makes an
// unmatched end node fail the comparison instead of popping, and stops the loop that closes open
// directions.
void push_LR_before() {
    temp_ptr = get_avail();
    info(temp_ptr) = before;
    link(temp_ptr) = LR_ptr;
    LR_ptr = temp_ptr;
}

void clear_totals() {
    for (int o = normal; o <= filll; ++o) {
        total_stretch[o] = 0;
        total_shrink[o] = 0;
    }
}

// Only the highest order with a nonzero total takes part in setting the glue. With totals of 3pt
// normal and 1fil the result is 1 and the 3pt does not stretch. Sums that cancel to zero fall
// through to the next lower order.
uint16_t highest_order(const scaled* totals) {
    if (totals[filll] != 0) return filll;
    if (totals[2] != 0) return 2;
    if (totals[1] != 0) return 1;
    return normal;
}

void add_glue_to_totals(int32_t g) {
    total_stretch[stretch_order(g)] += stretch(g);
    total_shrink[shrink_order(g)] += shrink(g);
}

// A native word p (q before it) followed by more fragments of its font, separated
// at most by discretionaries, becomes one word node; fragments inside the
// replacement text of a discretionary stay as they are. Returns the node that now
// stands where p stood.
//
// The test for a discretionary reads the type field of character nodes too, as
// xetex does: a character of font 7 passes for a discretionary whose replacement
// count is its character code, so a native word a little after such a character
// is not merged. Lines must come out as xetex sets them (the widths of merged and
// unmerged fragments differ), so the quirk is kept.
int32_t merge_native_fragments(int32_t p, int32_t& q, int32_t box) {
    // k counts the replacement nodes still to come before p. For a discretionary with replace
    // count 2 followed by a and b, k is 1 when p is b, so b stays as it is; the node after b sees
    // 0 and may merge.
    int32_t k = 0;
    // q may still be the list field inside the box node, which is no node of its own and has no
    // type to read.
    if (q != box + list_offset && type(q) == disc_node) k = replace_count(q);
    while (link(q) != p) {
        --k;
        q = link(q);
        if (type(q) == disc_node) k = replace_count(q);
    }
    if (k > 0) return p;
    int32_t pp = link(p);
    // pp ends at the first node that does not belong to the run. A discretionary is passed over
    // only together with a same-font word right behind it, so one at the end of the run survives.
    while (pp != null_pointer && !is_char_node(pp)) {
        if (is_native_word(pp) && native_font(pp) == native_font(p)) {
            pp = link(pp);
        } else if (type(pp) == disc_node && link(pp) != null_pointer && is_native_word(link(pp)) &&
                   native_font(link(pp)) == native_font(p)) {
            pp = link(link(pp));
        } else {
            break;
        }
    }
    if (pp == link(p)) return p;

    int32_t total = 0;
    int32_t last = p;
    for (int32_t r = p; r != pp; r = link(r)) {
        // Discretionaries inside the run add no text; they are freed with the old fragments.
        if (type(r) == whatsit_node) total += native_length(r);
        last = r;
    }
    int32_t word = new_native_word_node(native_font(p), total);
    subtype(word) = subtype(p);
    link(q) = word;
    link(word) = link(last);
    // Cutting the run off here, after its successor was saved in the new word, ends the copying
    // loop below and keeps flush_node_list from freeing the rest of the box's list.
    link(last) = null_pointer;
    UTF16_code* text = native_text_units(word);
    int32_t n = 0;
    for (int32_t r = p; r != null_pointer; r = link(r)) {
        if (type(r) != whatsit_node) continue;
        for (int32_t i = 0; i < native_length(r); ++i) text[n++] = native_text_units(r)[i];
    }
    flush_node_list(p);
    // Measuring needs the complete text, so it follows the copy. hpack then reads the width,
    // height and depth of the returned node.
    measure_native_node(word, int_par(xetex_use_glyph_metrics_code) > 0);
    return word;
}

// The end of a report on a badly set box: where it happened, then the box itself
// in a tracing display. hpack also shows the box's list in short form.
void finish_box_report(int32_t r, bool horizontal) {
    if (output_active) {
        print_cstr(") has occurred while \\output is active");
    } else {
        if (pack_begin_line != 0) {
            if (pack_begin_line > 0 && horizontal) print_cstr(") in paragraph at lines ");
            else print_cstr(") in alignment at lines ");
            print_int(pack_begin_line > 0 ? pack_begin_line : -pack_begin_line);
            print_cstr("--");
        } else {
            print_cstr(") detected at line ");
        }
        print_int(line);
        if (!horizontal) print_ln();
    }
    capture_to_diagnostic(nullptr);
    if (horizontal) {
        print_ln();
        font_in_short_display = 0;
        short_display(list_ptr(r));
        print_ln();
    }
    begin_diagnostic();
    show_box(r);
    end_diagnostic(true);
}

void begin_box_report() {
    print_ln();
    diagnostic_begin_capture_warning_here();
}

// Sets the glue of box r to make up the excess x (stretching when positive,
// shrinking when negative) and judges the result. True when the box must be
// reported (the report's opening is printed, its ending is the caller's). q is
// the last node of an hbox's list, where an overfull rule goes.
bool set_glue(int32_t r, scaled x, bool horizontal, int32_t q) {
    // An exact fit leaves last_badness at the 0 that hpack or vpackage stored on entry.
    if (x == 0) {
        glue_sign(r) = normal;
        glue_order(r) = normal;
        glue_set(r) = 0.0;
        return false;
    }
    const int32_t bad_limit = int_par(horizontal ? hbadness_code : vbadness_code);
    const char* kind = horizontal ? " \\hbox (badness " : " \\vbox (badness ";
    if (x > 0) {
        const uint16_t o = highest_order(total_stretch);
        glue_order(r) = o;
        glue_sign(r) = stretching;
        if (total_stretch[o] != 0) {
            // An excess of 6pt over a stretch of 4pt gives a ratio of 1.5, which badness rates at
            // about 337 (100 times the cube of the ratio).
            glue_set(r) = static_cast<double>(x) / total_stretch[o];
        } else {
            // Nothing can stretch, so the box keeps its size with its glue unset; this also avoids
            // a division by zero. A nonempty list is still judged below.
            glue_sign(r) = normal;
            glue_set(r) = 0.0;
        }
        // Infinite stretch fills any gap without badness, and an empty box is not judged.
        if (o == normal && list_ptr(r) != null_pointer) {
            last_badness = badness(x, total_stretch[normal]);
            if (last_badness > bad_limit) {
                begin_box_report();
                print_nl_cstr(last_badness > 100 ? "Underfull" : "Loose");
                print_cstr(kind);
                print_int(last_badness);
                return true;
            }
        }
        return false;
    }
    const uint16_t o = highest_order(total_shrink);
    glue_order(r) = o;
    glue_sign(r) = shrinking;
    if (total_shrink[o] != 0) {
        glue_set(r) = static_cast<double>(-x) / total_shrink[o];
    } else {
        glue_sign(r) = normal;
        glue_set(r) = 0.0;
    }
    // Finite glue may not shrink beyond its total, so the ratio stops at 1 and the rest sticks
    // out. With x = -10pt and 4pt of shrink the excess is 6pt. last_badness becomes 1000000 even
    // when the fuzz keeps the box from being reported.
    if (total_shrink[o] < -x && o == normal && list_ptr(r) != null_pointer) {
        last_badness = 1000000;
        glue_set(r) = 1.0;
        const scaled excess = -x - total_shrink[normal];
        const scaled fuzz = dimen_par(horizontal ? hfuzz_code : vfuzz_code);
        if (excess > fuzz || bad_limit < 100) {
            if (horizontal && dimen_par(overfull_rule_code) > 0 && excess > fuzz) {
                while (link(q) != null_pointer) q = link(q);
                // The rule is linked in after the box's width was fixed, so it does not change
                // that width. q is a copy here; hpack's own q stays where it was and has to walk
                // to the end again if it appends nodes.
                link(q) = new_rule();
                width(link(q)) = dimen_par(overfull_rule_code);
            }
            begin_box_report();
            print_nl_cstr(horizontal ? "Overfull \\hbox (" : "Overfull \\vbox (");
            print_scaled(excess);
            print_cstr(horizontal ? "pt too wide" : "pt too high");
            return true;
        }
    } else if (o == normal && list_ptr(r) != null_pointer) {
        // The shrink covers the excess here, so the ratio is at most 1 and the badness at most
        // 100. A limit of 100 or more therefore silences this report.
        last_badness = badness(-x, total_shrink[normal]);
        if (last_badness > bad_limit) {
            begin_box_report();
            print_nl_cstr("Tight");
            print_cstr(kind);
            print_int(last_badness);
            return true;
        }
    }
    return false;
}

}  // namespace

// One pass collects the natural width x, the largest height and depth, and the glue totals; the
// difference to the wanted width then goes to set_glue. A natural width of 90pt set exactly to
// 100pt leaves 10pt to stretch; with additional and w = 5pt the box is 95pt wide. A null list
// gives an empty box.
int32_t hpack(int32_t p, scaled w, small_number m) {
    last_badness = 0;
    const int32_t r = get_node(box_node_size);
    type(r) = hlist_node;
    subtype(r) = 0;
    shift_amount(r) = 0;
    // link(q) is the box's own list field, so taking out or replacing the first node needs no
    // special case. q lags behind p and catches up only when the predecessor of p is needed.
    int32_t q = r + list_offset;
    link(q) = p;
    scaled h = 0, d = 0, x = 0;
    clear_totals();
    const bool texxet = int_par(texxet_code) > 0;
    if (texxet) push_LR_before();

    while (p != null_pointer) {
        while (is_char_node(p)) {
            const internal_font_number f = font(p);
            int32_t c = character(p);
            if (font_mapping[f] != nullptr && !xtx_ligature_present) c = effective_char(true, f, static_cast<uint16_t>(c));
            // The flag exempts a single character from the font mapping; clearing it at once lets
            // the next one be mapped again.
            xtx_ligature_present = false;
            const memory_word i = char_info(f, c);
            const uint16_t hd = height_depth(i);
            x += char_width(f, i);
            const scaled ch = char_height(f, hd);
            if (ch > h) h = ch;
            const scaled cd = char_depth(f, hd);
            if (cd > d) d = cd;
            p = link(p);
        }
        if (p == null_pointer) break;
        switch (type(p)) {
        case hlist_node:
        case vlist_node:
        case rule_node:
        case unset_node: {
            x += width(p);
            // Only hlist and vlist nodes have a shift that counts here. A box 5pt high and 1pt
            // deep, shifted down by 2pt, counts as 3pt high and 3pt deep.
            const scaled s = type(p) >= rule_node ? 0 : shift_amount(p);
            if (height(p) - s > h) h = height(p) - s;
            if (depth(p) + s > d) d = depth(p) + s;
            break;
        }
        case ins_node:
        case mark_node:
        case adjust_node:
            if (adjust_tail != null_pointer || pre_adjust_tail != null_pointer) {
                // The node migrates out of the box to the caller's lists.
                while (link(q) != p) q = link(q);
                if (type(p) == adjust_node) {
                    // A reference, so that the walk to the end of the spliced material moves the
                    // caller's tail itself.
                    int32_t& tail = subtype(p) != 0 ? pre_adjust_tail : adjust_tail;
                    if (tail == null_pointer) confusion("pre vadjust");
                    link(tail) = adjust_ptr(p);
                    while (link(tail) != null_pointer) tail = link(tail);
                    p = link(p);
                    // p has already moved on, but link(q) still holds the adjust node. It must be
                    // freed before link(q) is redirected; its contents live on in the caller's
                    // list.
                    free_node(link(q), small_node_size);
                } else {
                    link(adjust_tail) = p;
                    adjust_tail = p;
                    p = link(p);
                }
                link(q) = p;
                // Stepping back to the predecessor makes the advance at the end of the loop land
                // on the node after the removed one.
                p = q;
            }
            break;
        case whatsit_node:
            if (subtype(p) == native_word_node || subtype(p) == native_word_node_AT) {
                // The old fragments may have been freed, so p must be replaced by the returned
                // node before anything reads it.
                p = merge_native_fragments(p, q, r);
                x += width(p);
                if (height(p) > h) h = height(p);
                if (depth(p) > d) d = depth(p);
            } else if (subtype(p) == glyph_node || subtype(p) == pic_node || subtype(p) == pdf_node) {
                x += width(p);
                if (height(p) > h) h = height(p);
                if (depth(p) > d) d = depth(p);
            }
            break;
        case glue_node: {
            const int32_t g = glue_ptr(p);
            x += width(g);
            add_glue_to_totals(g);
            // Leaders take their width from the glue, but the repeated box or rule sets the height
            // and depth.
            if (subtype(p) >= a_leaders) {
                const int32_t b = leader_ptr(p);
                if (height(b) > h) h = height(b);
                if (depth(b) > d) d = depth(b);
            }
            break;
        }
        case kern_node:
        case margin_kern_node:
            x += width(p);
            break;
        case math_node:
            x += width(p);
            if (texxet) {
                if (end_LR(p)) {
                    if (info(LR_ptr) == end_LR_type(p)) {
                        pop_LR();
                    } else {
                        // An end node that does not match the innermost open direction is counted
                        // as extra and turned into a kern: its width, already added, stays, and
                        // its direction is ignored.
                        ++LR_problems;
                        type(p) = kern_node;
                        subtype(p) = explicit_kern;
                    }
                } else {
                    push_LR(p);
                }
            }
            break;
        case ligature_node:
            // Measured as the character it stands for, already in the font's codes.
            p = ligature_stand_in(p);
            continue;
        default:
            break;
        }
        p = link(p);
    }

    // An insertion or mark moved out last still links into this box's list; the cut separates the
    // two lists.
    if (adjust_tail != null_pointer) link(adjust_tail) = null_pointer;
    if (pre_adjust_tail != null_pointer) link(pre_adjust_tail) = null_pointer;
    height(r) = h;
    depth(r) = d;
    if (m == additional) w = x + w;
    width(r) = w;
    x = w - x;
    if (set_glue(r, x, true, q)) finish_box_report(r, true);

    if (texxet) {
        if (info(LR_ptr) != before) {
            // Directions left open are closed at the end of the box.
            while (link(q) != null_pointer) q = link(q);
            do {
                temp_ptr = q;
                // The closing node has zero width, so the width and glue already set remain
                // correct. It is linked in before pop_LR, which overwrites temp_ptr.
                q = new_math(0, static_cast<small_number>(info(LR_ptr)));
                link(temp_ptr) = q;
                LR_problems += 10000;
                pop_LR();
            } while (info(LR_ptr) != before);
        }
        if (LR_problems > 0) {
            begin_box_report();
            print_nl_cstr("\\endL or \\endR problem (");
            // One counter holds both numbers: 10000 for each missing end and 1 for each extra one,
            // so 20001 prints as 2 missing, 1 extra.
            print_int(LR_problems / 10000);
            print_cstr(" missing, ");
            print_int(LR_problems % 10000);
            print_cstr(" extra");
            LR_problems = 0;
            finish_box_report(r, true);
        }
        // This removes the bottom marker. The stack must then be empty, which also means that
        // hpack may not be entered with directions still open while texxet is on.
        pop_LR();
        if (LR_ptr != null_pointer) confusion("LR1");
    }
    return r;
}

// Heights add up while the depth of the latest item is held back in d, since it counts towards the
// height only when something follows it. Boxes of 5pt+2pt and 4pt+1pt (height+depth) give x = 11pt
// and d = 1pt. The width is the largest one found, shifts included.
int32_t vpackage(int32_t p, scaled h, small_number m, scaled l) {
    last_badness = 0;
    const int32_t r = get_node(box_node_size);
    type(r) = vlist_node;
    subtype(r) = int_par(xetex_upwards_code) > 0 ? 1 : 0;
    shift_amount(r) = 0;
    list_ptr(r) = p;
    scaled w = 0, d = 0, x = 0;
    clear_totals();
    for (; p != null_pointer; p = link(p)) {
        if (is_char_node(p)) confusion("vpack");
        switch (type(p)) {
        case hlist_node:
        case vlist_node:
        case rule_node:
        case unset_node: {
            x += d + height(p);
            d = depth(p);
            const scaled s = type(p) >= rule_node ? 0 : shift_amount(p);
            if (width(p) + s > w) w = width(p) + s;
            break;
        }
        case whatsit_node:
            if (subtype(p) == pic_node || subtype(p) == pdf_node) {
                x += d + height(p);
                d = depth(p);
                if (width(p) > w) w = width(p);
            }
            break;
        case glue_node: {
            x += d;
            // After glue or a kern there is no depth left to hold back, so a box ending in either
            // has depth 0.
            d = 0;
            const int32_t g = glue_ptr(p);
            x += width(g);
            add_glue_to_totals(g);
            if (subtype(p) >= a_leaders) {
                const int32_t b = leader_ptr(p);
                if (width(b) > w) w = width(b);
            }
            break;
        }
        case kern_node:
            x += d + width(p);
            d = 0;
            break;
        default:
            break;
        }
    }
    width(r) = w;
    // Depth beyond the limit l moves into the height: with d = 6pt and l = 4pt, x grows by 2pt.
    // This must happen before x is used for the box's height and its excess.
    if (d > l) {
        x += d - l;
        depth(r) = l;
    } else {
        depth(r) = d;
    }
    if (m == additional) h = x + h;
    height(r) = h;
    x = h - x;
    if (set_glue(r, x, false, null_pointer)) finish_box_report(r, false);
    return r;
}

void append_to_vlist(int32_t b) {
    const bool upwards = int_par(xetex_upwards_code) > 0;
    // A prev_depth at or below ignore_depth suppresses the interline glue, as before the first box
    // of a list.
    if (prev_depth() > ignore_depth) {
        // A baseline skip of 12pt, a previous depth of 2pt and a height of 7pt leave 3pt of glue.
        // When lines are stacked upwards, height and depth swap roles, here and in the prev_depth
        // stored at the end.
        const scaled d = width(glue_par(baseline_skip_code)) - prev_depth() - (upwards ? depth(b) : height(b));
        int32_t p;
        if (d < dimen_par(line_skip_limit_code)) {
            p = new_param_glue(line_skip_code);
        } else {
            p = new_skip_param(baseline_skip_code);
            // new_skip_param leaves temp_ptr at its fresh copy of the glue specification, so the
            // width can be changed without touching the parameter. Nothing that overwrites
            // temp_ptr may come in between.
            width(temp_ptr) = d;
        }
        link(cur_list.tail) = p;
        cur_list.tail = p;
    }
    link(cur_list.tail) = b;
    cur_list.tail = b;
    prev_depth() = upwards ? height(b) : depth(b);
}

void scan_spec(int32_t c, bool three_codes) {
    int32_t s = 0;
    // The caller's value lies at save_ptr, not yet covered by it, and scanning a dimension can
    // overwrite it. It is held in s and put back below the two new entries.
    if (three_codes) s = saved(0);
    int32_t spec_code;
    if (scan_keyword("to")) {
        spec_code = exactly;
        scan_dimen(false, false, false);
    } else if (scan_keyword("spread")) {
        spec_code = additional;
        scan_dimen(false, false, false);
    } else {
        spec_code = additional;
        // Without a keyword the box gets its natural size: nothing is added to it.
        cur_val = 0;
    }
    if (three_codes) {
        saved(0) = s;
        ++save_ptr;
    }
    saved(0) = spec_code;
    saved(1) = cur_val;
    // The entries must be covered by save_ptr before new_save_level pushes on top of them. Whoever
    // ends the group takes them off in reverse order.
    save_ptr += 2;
    new_save_level(static_cast<uint8_t>(c));
    scan_left_brace();
}

scaled char_pw(int32_t p, small_number side) {
    // The record for this side is cleared first and set again only for a character or ligature, so
    // after a native word, a glyph or any other node it stays null.
    if (side == 0) last_leftmost_char = null_pointer;
    else last_rightmost_char = null_pointer;
    if (p == null_pointer) return 0;
    if (!is_char_node(p)) {
        if (type(p) == ligature_node) {
            p = lig_char(p);
        } else if (type(p) == whatsit_node &&
                   (subtype(p) == native_word_node || subtype(p) == native_word_node_AT)) {
            if (native_glyph_info_ptr(p) == nullptr) return 0;
            const internal_font_number f = native_font(p);
            // Protrusion codes are thousandths of the font's quad: a code of 50 with a 10pt quad
            // gives 0.5pt.
            return round_xn_over_d(param(quad_code, f), real_get_native_word_cp(p, side), 1000);
        } else if (type(p) == whatsit_node && subtype(p) == glyph_node) {
            const internal_font_number f = native_font(p);
            return round_xn_over_d(param(quad_code, f), get_cp_code(f, native_glyph(p), side), 1000);
        } else {
            return 0;
        }
    }
    const internal_font_number f = font(p);
    const int32_t c = get_cp_code(f, character(p), side);
    // The character is recorded even when its code is 0 and it does not protrude.
    if (side == 0) last_leftmost_char = p;
    else last_rightmost_char = p;
    if (c == 0) return 0;
    return round_xn_over_d(param(quad_code, f), c, 1000);
}

int32_t new_margin_kern(scaled w, int32_t /*p*/, small_number side) {
    const int32_t k = get_node(margin_kern_node_size);
    type(k) = margin_kern_node;
    // The side is kept in the subtype. The width is stored as given, sign included, and hpack adds
    // it to the natural width like that of a kern.
    subtype(k) = static_cast<uint16_t>(side);
    width(k) = w;
    return k;
}

}  // namespace qx
