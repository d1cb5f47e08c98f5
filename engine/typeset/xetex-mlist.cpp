// Math layout: converting math lists to horizontal lists.
//
// mlist_to_hlist works in two passes over cur_mlist: the first turns every noad's
// nucleus and scripts into boxes (stored in the nucleus word as the noad's new
// hlist) and measures the list for \left and \right; the second inserts the
// inter-atom spacing and penalties and frees the noads. It recurses through
// clean_box for every sub-formula, saving and restoring cur_style itself.
#include "xetex-mlist.h"

#include <algorithm>
#include <cstdlib>

#include <hb-ot.h>

#include "xetex.h"

namespace qx {

namespace {

// With lig_tag the remainder of a character's information starts its ligature and kern program;
// with list_tag it names the next larger character.
constexpr uint16_t lig_tag = 1;
constexpr uint16_t list_tag = 2;

// The spacing between atoms, by (left atom, right atom), ord to inner.
constexpr const char* math_spacing = "02340001" "22*40001" "33**3**3" "44*04004" "00*00000" "02340001"
                                     "11*11111" "12341011";

// The field lies inside the nucleus word, so it may be written only when the nucleus itself has
// been used up. Fractions and operators with limits set it on their own and skip convert_nucleus.
int32_t& new_hlist(int32_t p) { return mem[nucleus(p)].b32.s1; }
// The high byte holds upper bits of the code point and must be masked off before families are
// compared.
uint16_t field_fam(int32_t p) { return mem[p].b16.s1 & 0xFF; }

// Parameters of the symbol and extension fonts: \fontdimen of a TFM font, the MATH
// table's substitutes of an OpenType math font.
scaled mathsy(int32_t n, int32_t size) {
    // The family table is read at layout time, so the fonts in force at the end of the formula
    // count for the whole of it.
    const internal_font_number f = static_cast<internal_font_number>(fam_fnt(2 + size));
    if (is_new_math_font(f)) return get_native_mathsy_param(f, n);
    return param(n, f);
}
scaled mathex(int32_t n) {
    const internal_font_number f = static_cast<internal_font_number>(fam_fnt(3 + cur_size));
    if (is_new_math_font(f)) return get_native_mathex_param(f, n);
    return param(n, f);
}
// Whether the current font (left by the last fetch) is an OpenType math font, and
// one of its MATH constants.
bool cur_font_is_math() { return is_new_math_font(cur_f); }
scaled cur_constant(hb_ot_math_constant_t n) { return get_ot_math_constant(cur_f, n); }

// A character node is ruled out before its type is read, because it has a font number where other
// nodes have their type.
bool is_glyph_node(int32_t p) {
    return p != null_pointer && !is_char_node(p) && type(p) == whatsit_node && subtype(p) == glyph_node;
}

constexpr uint16_t bottom_acc = 2;
// Covers both values that math_ac gives an accent placed below, with and without the fixed flag.
bool is_bottom_accent(int32_t q) { return subtype(q) == bottom_acc || subtype(q) == bottom_acc + 1; }

scaled math_x_height(int32_t s) { return mathsy(5, s); }
scaled math_quad(int32_t s) { return mathsy(6, s); }
scaled axis_height(int32_t s) { return mathsy(22, s); }
scaled default_rule_thickness() { return mathex(8); }

// Styles run from 0, display, to 7, cramped scriptscript, the odd ones being cramped. Cramping
// takes 2 to 3 and leaves 3 as it is.
int32_t cramped_style(int32_t c) { return 2 * (c / 2) + 1; }
// A subscript is cramped whatever its surroundings: styles 0 to 3 give 5, styles 4 to 7 give 7.
int32_t sub_style(int32_t c) { return 2 * (c / 4) + 5; }
// A superscript keeps the cramping of its base: 0 gives 4, 1 gives 5, and 5 gives 7.
int32_t sup_style(int32_t c) { return 2 * (c / 4) + 4 + (c % 2); }
// The numerator goes one style down, 0 to 2 and 2 to 4, but the smallest styles 6 and 7 stay where
// they are.
int32_t num_style(int32_t c) { return c + 2 - 2 * (c / 6); }
// Like num_style but cramped: 0 gives 3, 2 gives 5, and 6 gives 7.
int32_t denom_style(int32_t c) { return 2 * (c / 2) + 1 + 2 - 2 * (c / 6); }

void set_cur_size_and_mu() {
    // cur_size and cur_mu are derived from cur_style, so this has to run after each change of
    // style. Display and text share one size; from there two styles make one step, so 4 and 5 are
    // script size. A mu is 1/18 of the quad at that size.
    cur_size = cur_style < script_style ? text_size : static_cast<small_number>(script_size * ((cur_style - text_style) / 2));
    cur_mu = x_over_n(math_quad(cur_size), 18);
}

// Character information of a TFM font, as quarters.
bool exists(const four_quarters& q) { return q.s3 > 0; }
// The tag takes the low two bits and the italic index the rest: 13 means tag 1 and italic index 3.
uint16_t tag(const four_quarters& q) { return q.s1 % 4; }
scaled ci_width(int32_t f, const four_quarters& q) { return font_info[width_base[f] + q.s3].b32.s1; }
scaled ci_italic(int32_t f, const four_quarters& q) { return font_info[italic_base[f] + q.s1 / 4].b32.s1; }
// The quarter is used with the kern flag still in it, which TeX's kern_base is already offset for,
// so nothing is subtracted here.
scaled char_kern(int32_t f, const four_quarters& q) { return font_info[kern_base[f] + 256 * q.s1 + q.s0].b32.s1; }
int32_t lig_kern_start(int32_t f, const four_quarters& q) { return lig_kern_base[f] + q.s0; }
int32_t lig_kern_restart(int32_t f, const four_quarters& q) {
    // One byte reaches only the first 256 instructions. A program that starts further on has a
    // first instruction whose two last bytes give the real start.
    return lig_kern_base[f] + 256 * q.s1 + q.s0;
}

// The width stays running, as new_rule leaves it, so the rule becomes as wide as the box it is
// packed into.
int32_t fraction_rule(scaled t) {
    const int32_t p = new_rule();
    height(p) = t;
    depth(p) = 0;
    return p;
}

// The list is built from the bottom up: b, a gap of k, the rule, then a space of t above it. The
// max_dimen limit lets the result keep the whole depth of b, so its baseline is that of b.
int32_t overbar(int32_t b, scaled k, scaled t) {
    int32_t p = new_kern(k);
    link(p) = b;
    const int32_t q = fraction_rule(t);
    link(q) = p;
    p = new_kern(t);
    link(p) = q;
    return vpackage(p, 0, additional, max_dimen);
}

// Scales x by n + f/65536. With a mu of 1.5pt, n is 1 and f is 32768, so 3mu give 3pt + 1.5pt =
// 4.5pt.
scaled mu_mult(int32_t n, int32_t f, scaled x) { return mult_and_add(n, x, xn_over_d(x, f, 65536), 0x3FFFFFFF); }

// One mu as an integer and a fraction of 65536, floored.
void split_mu(scaled m, int32_t& n, int32_t& f) {
    n = x_over_n(m, 65536);
    f = tex_remainder;
    // The division truncates towards zero, so a negative mu leaves a negative remainder: -32768
    // gives n = 0 and f = -32768, corrected to n = -1 and f = 32768. mu_mult relies on f lying
    // between 0 and 65535.
    if (f < 0) {
        --n;
        f += 65536;
    }
}

void math_kern(int32_t p, scaled m) {
    if (subtype(p) != mu_glue) return;
    int32_t n, f;
    split_mu(m, n, f);
    width(p) = mu_mult(n, f, width(p));
    // The new subtype marks the width as a true dimension, so the kern cannot be scaled a second
    // time.
    subtype(p) = explicit_kern;
}

// The result is left at link(temp_head), which the next conversion overwrites, so the caller must
// pick it up right away. Size and mu are computed anew at the end because the inner list may have
// changed them.
void convert_sublist(int32_t list, int32_t style) {
    const small_number save_style = cur_style;
    cur_mlist = list;
    cur_style = static_cast<small_number>(style);
    mlist_penalties = false;
    mlist_to_hlist();
    cur_style = save_style;
    set_cur_size_and_mu();
}

void make_over(int32_t q) {
    // The compiler may evaluate the arguments in any order. That does no harm, since clean_box
    // puts cur_size back before it returns and default_rule_thickness depends on it.
    info(nucleus(q)) = overbar(clean_box(nucleus(q), cramped_style(cur_style)), 3 * default_rule_thickness(),
                               default_rule_thickness());
    // As sub_box the finished box passes through convert_nucleus unchanged, and scripts can then
    // be attached to it.
    math_type(nucleus(q)) = sub_box;
}

void make_under(int32_t q) {
    const int32_t x = clean_box(nucleus(q), cur_style);
    const int32_t p = new_kern(3 * default_rule_thickness());
    link(x) = p;
    link(p) = fraction_rule(default_rule_thickness());
    const int32_t y = vpackage(x, 0, additional, max_dimen);
    // One more rule thickness is added as white space below the rule. The box keeps the height of
    // x and gets all the rest as depth, so the baseline stays that of the nucleus.
    const scaled delta = height(y) + depth(y) + default_rule_thickness();
    height(y) = height(x);
    depth(y) = delta - height(y);
    info(nucleus(q)) = y;
    math_type(nucleus(q)) = sub_box;
}

void make_vcenter(int32_t q) {
    const int32_t v = info(nucleus(q));
    if (type(v) != vlist_node) confusion("vcenter");
    const scaled delta = height(v) + depth(v);
    // The total size is kept and only the baseline moves. With height 8, depth 2 and the axis at
    // 2.5, the box gets height 7.5 and depth 2.5.
    height(v) = axis_height(cur_size) + half(delta);
    depth(v) = delta - height(v);
}

void make_radical(int32_t q) {
    const internal_font_number f =
        static_cast<internal_font_number>(fam_fnt((mem[left_delimiter(q)].b16.s3 & 0xFF) + cur_size));
    const bool ot = is_new_math_font(f);
    const scaled t = ot ? get_ot_math_constant(f, HB_OT_MATH_CONSTANT_RADICAL_RULE_THICKNESS) : default_rule_thickness();
    const int32_t x = clean_box(nucleus(q), cramped_style(cur_style));
    scaled clr;
    if (ot) {
        clr = get_ot_math_constant(f, cur_style < text_style ? HB_OT_MATH_CONSTANT_RADICAL_DISPLAY_STYLE_VERTICAL_GAP
                                                             : HB_OT_MATH_CONSTANT_RADICAL_VERTICAL_GAP);
    } else {
        // Without a MATH table the clearance is the rule thickness plus a quarter of the x-height
        // in display style, or plus a quarter of the rule thickness otherwise.
        clr = cur_style < text_style ? t + std::abs(math_x_height(cur_size)) / 4 : t + std::abs(t) / 4;
    }
    const int32_t y = var_delimiter(left_delimiter(q), cur_size, height(x) + depth(x) + clr + t);
    if (ot) {
        // The radical sign's top is the rule: only the rule thickness stays above.
        depth(y) = height(y) + depth(y) - t;
        height(y) = t;
    }
    // The sign usually comes out larger than asked for, and half of the excess goes above the
    // radicand to centre it. If radicand and clearance need 10pt and the sign has 12pt of depth,
    // the clearance grows by 1pt.
    const scaled delta = depth(y) - (height(x) + depth(x) + clr);
    if (delta > 0) clr += half(delta);
    shift_amount(y) = -(height(x) + clr);
    // The rule is as thick as the height of the sign, so the two join without a step.
    link(y) = overbar(x, clr, height(y));
    info(nucleus(q)) = hpack(y, 0, additional);
    math_type(nucleus(q)) = sub_box;
}

// The kern between the nucleus character and the font's skew character.
scaled skew_of_nucleus(int32_t q) {
    // The skew is the kern that the nucleus character would have before the font's skew character.
    // It is read from the TFM ligature and kern program, so only a single character can have one.
    if (math_type(nucleus(q)) != math_char) return 0;
    fetch(nucleus(q));
    if (tag(cur_i) != lig_tag) return 0;
    int32_t a = lig_kern_start(cur_f, cur_i);
    cur_i = font_info[a].b16;
    // The first instruction may be just a pointer to where the program really starts.
    if (skip_byte(cur_i) > stop_flag) {
        a = lig_kern_restart(cur_f, cur_i);
        cur_i = font_info[a].b16;
    }
    for (;;) {
        if (next_char(cur_i) == skew_char[cur_f]) {
            // A ligature with the skew character is no kern and counts as no skew.
            if (op_byte(cur_i) >= kern_flag && skip_byte(cur_i) <= stop_flag) return char_kern(cur_f, cur_i);
            return 0;
        }
        // A skip byte at or above stop_flag marks the last instruction; below it, the byte says
        // how many instructions to pass over.
        if (skip_byte(cur_i) >= stop_flag) return 0;
        a += skip_byte(cur_i) + 1;
        cur_i = font_info[a].b16;
    }
}

// The top accent attachment of an accent noad's accentee: of its character, or of
// the accentee of an accent noad that begins its sub-formula; 0x7FFFFFFF for none.
scaled accentee_attachment(int32_t q) {
    if (math_type(nucleus(q)) == math_char) {
        fetch(nucleus(q));
        // Attachment points exist only in native fonts; the marker value makes the caller take the
        // middle of the accentee instead.
        if (!is_native_font(cur_f)) return 0x7FFFFFFF;
        return get_ot_math_accent_pos(cur_f, native_char_glyph(cur_f, cur_c));
    }
    if (math_type(nucleus(q)) == sub_mlist) {
        const int32_t r = info(nucleus(q));
        if (r != null_pointer && type(r) == accent_noad) return accentee_attachment(r);
    }
    return 0x7FFFFFFF;
}

// The accent glyph of a native font as the content of box y: widened through its
// horizontal variants (or an assembly) up to w unless the accent is fixed. Returns
// whether an assembly took the glyph's place.
bool widen_native_accent(int32_t q, int32_t y, internal_font_number f, scaled w, GlyphAssembly*& assembly) {
    const int32_t z = list_ptr(y);
    // The character node is replaced by a glyph node, whose glyph can be exchanged for a variant
    // and measured again.
    int32_t p = new_glyph_node(f, real_get_native_glyph(z, 0));
    flush_node_list(z);
    list_ptr(y) = p;
    if (subtype(q) % 2 == 0) {
        const int32_t c = native_glyph(p);
        scaled w2 = 0;
        // Each variant that still fits replaces the one before, and the search ends at the first
        // that is as wide as w or wider. A negative width means that the variants ran out, and
        // only then is an assembly tried.
        for (int32_t n = 0;; ++n) {
            const int32_t g = get_ot_math_variant(f, c, n, &w2, true);
            if (w2 > 0 && w2 <= w) {
                native_glyph(p) = static_cast<uint16_t>(g);
                measure_native_glyph(p, true);
            }
            if (w2 < 0 || w2 >= w) break;
        }
        if (w2 < 0) {
            assembly = get_ot_assembly_ptr(f, c, true);
            if (assembly != nullptr) {
                // The single glyph gives way to the assembled box. The assembly data is handed
                // back through the reference for make_math_accent to release.
                free_node(p, glyph_node_size);
                p = build_opentype_assembly(f, assembly, w, true);
                list_ptr(y) = p;
            }
        }
    }
    width(y) = width(p);
    height(y) = height(p);
    depth(y) = depth(p);
    return !is_glyph_node(p);
}

void make_math_accent(int32_t q) {
    fetch(accent_chr(q));
    const bool native = is_native_font(cur_f);
    // When the accent character is missing, the noad keeps its nucleus and is set like an atom
    // without accent.
    if (!native && !exists(cur_i)) return;
    // The accent's data is copied because working on the nucleus calls fetch again, which replaces
    // cur_i, cur_c and cur_f.
    four_quarters i = cur_i;
    int32_t c = cur_c;
    const internal_font_number f = cur_f;
    scaled s;
    // Has to come before clean_box, which consumes a sub-formula's noads, while the attachment and
    // the skew are read from them.
    if (native) s = is_bottom_accent(q) ? 0 : accentee_attachment(q);
    else s = skew_of_nucleus(q);
    int32_t x = clean_box(nucleus(q), cramped_style(cur_style));
    const scaled w = width(x);
    scaled h = height(x);
    while (!native && tag(i) == list_tag) {
        const int32_t y = rem_byte(i);
        i = char_info(f, y).b16;
        // Follows the chain of larger characters while they are no wider than the nucleus; c keeps
        // the last one that fits.
        if (!exists(i) || ci_width(f, i) > w) break;
        c = y;
    }
    scaled delta;
    if (is_new_math_font(f)) {
        // delta is how far the accent is lowered onto the accentee. Accents are drawn to sit right
        // over a letter of this base height, so a taller letter lifts the accent by the
        // difference.
        delta = is_bottom_accent(q) ? 0 : std::min(h, get_ot_math_constant(f, HB_OT_MATH_CONSTANT_ACCENT_BASE_HEIGHT));
    } else {
        delta = h < param(x_height_code, f) ? h : param(x_height_code, f);
    }
    // The scripts of a single accented character move inside the accent, so that they sit next to
    // the character itself and not next to the taller accented box. w and s stay those of the bare
    // character, which keeps the accent centred on it.
    if ((math_type(supscr(q)) != 0 || math_type(subscr(q)) != 0) && math_type(nucleus(q)) == math_char) {
        flush_node_list(x);
        x = new_noad();
        mem[nucleus(x)] = mem[nucleus(q)];
        mem[supscr(x)] = mem[supscr(q)];
        mem[subscr(x)] = mem[subscr(q)];
        mem[supscr(q)].b32 = empty_field.b32;
        mem[subscr(q)].b32 = empty_field.b32;
        math_type(nucleus(q)) = sub_mlist;
        info(nucleus(q)) = x;
        x = clean_box(nucleus(q), cur_style);
        // Makes up for the height the scripts added. With h = 4 and delta = 4, a new height of 7
        // gives delta 7, so the accent stays at the same level as before.
        delta = delta + height(x) - h;
        h = height(x);
    }
    int32_t y = char_box(f, c);
    GlyphAssembly* assembly = nullptr;
    if (native) {
        const bool assembled = widen_native_accent(q, y, f, w, assembly);
        // A glyph that lies wholly on its own side of the baseline can measure less than zero on
        // the other. Zero there makes the accent's baseline the reference for the stacking below.
        if (is_bottom_accent(q)) {
            if (height(y) < 0) height(y) = 0;
        } else if (depth(y) < 0) {
            depth(y) = 0;
        }
        const int32_t p = list_ptr(y);
        scaled sa = assembled ? 0x7FFFFFFF : get_ot_math_accent_pos(f, native_glyph(p));
        // An assembly, or a glyph without an attachment point, is attached at its middle, and an
        // accentee without one likewise. The shift then brings the two points together.
        if (sa == 0x7FFFFFFF) sa = half(width(y));
        if (is_bottom_accent(q) || s == 0x7FFFFFFF) s = half(w);
        shift_amount(y) = s - sa;
    } else {
        // Without attachment points the accent is centred and then moved by the skew.
        shift_amount(y) = s + half(w - width(y));
    }
    // The accent must not widen the result; the width is taken from the accentee at the end.
    width(y) = 0;
    if (is_bottom_accent(q)) {
        link(x) = y;
        y = vpackage(x, 0, additional, max_dimen);
        // The packed box has its baseline at the accent below. Shifting it down by what exceeds h
        // puts the accentee back on the line.
        shift_amount(y) = height(y) - h;
    } else {
        int32_t p = new_kern(-delta);
        link(p) = x;
        link(y) = p;
        y = vpackage(y, 0, additional, max_dimen);
        // A low accent could leave the result shorter than the accentee, so a kern at the top
        // restores at least the height h.
        if (height(y) < h) {
            p = new_kern(h - height(y));
            link(p) = list_ptr(y);
            list_ptr(y) = p;
            height(y) = h;
        }
    }
    width(y) = width(x);
    info(nucleus(q)) = y;
    math_type(nucleus(q)) = sub_box;
    free_ot_assembly(assembly);
}

void make_fraction(int32_t q) {
    const scaled drt = default_rule_thickness();
    // From here on th is the real thickness; zero means that there is no rule at all.
    if (thickness(q) == default_code) thickness(q) = drt;
    const scaled th = thickness(q);
    int32_t x = clean_box(numerator(q), num_style(cur_style));
    int32_t z = clean_box(denominator(q), denom_style(cur_style));
    // The narrower part is centred in the width of the wider one.
    if (width(x) < width(z)) x = rebox(x, width(z));
    else z = rebox(z, width(x));
    scaled shift_up, shift_down;
    if (cur_style < text_style) {
        shift_up = mathsy(8, cur_size);
        shift_down = mathsy(11, cur_size);
    } else {
        shift_down = mathsy(12, cur_size);
        // Outside display style the numerator has separate shifts for a fraction with a rule and
        // one without.
        shift_up = th != 0 ? mathsy(9, cur_size) : mathsy(10, cur_size);
    }
    scaled delta;
    const scaled axis = axis_height(cur_size);
    if (th == 0) {
        scaled clr;
        if (cur_font_is_math()) {
            clr = cur_constant(cur_style < text_style ? HB_OT_MATH_CONSTANT_STACK_DISPLAY_STYLE_GAP_MIN
                                                      : HB_OT_MATH_CONSTANT_STACK_GAP_MIN);
        } else {
            clr = cur_style < text_style ? 7 * drt : 3 * drt;
        }
        // Without a rule there is one gap between numerator and denominator, and half of what is
        // lacking is added to each shift.
        delta = half(clr - ((shift_up - depth(x)) - (height(z) - shift_down)));
        if (delta > 0) {
            shift_up += delta;
            shift_down += delta;
        }
    } else {
        scaled clr1, clr2;
        if (cur_font_is_math()) {
            const bool display = cur_style < text_style;
            clr1 = cur_constant(display ? HB_OT_MATH_CONSTANT_FRACTION_NUM_DISPLAY_STYLE_GAP_MIN
                                        : HB_OT_MATH_CONSTANT_FRACTION_NUMERATOR_GAP_MIN);
            clr2 = cur_constant(display ? HB_OT_MATH_CONSTANT_FRACTION_DENOM_DISPLAY_STYLE_GAP_MIN
                                        : HB_OT_MATH_CONSTANT_FRACTION_DENOMINATOR_GAP_MIN);
        } else {
            clr1 = clr2 = cur_style < text_style ? 3 * th : th;
        }
        delta = half(th);
        // With a rule each part needs its own clearance and moves on its own. For shift_up 7,
        // depth 5, axis 2.5 and a rule of 0.4, the gap is 2 - 2.7 = -0.7; a clearance of 1.2 then
        // raises the numerator by 1.9.
        const scaled delta1 = clr1 - ((shift_up - depth(x)) - (axis + delta));
        const scaled delta2 = clr2 - ((axis - delta) - (height(z) - shift_down));
        if (delta1 > 0) shift_up += delta1;
        if (delta2 > 0) shift_down += delta2;
    }
    // The vertical box is put together by hand, because its baseline is that of the surrounding
    // formula and not that of one of its parts. The kerns below must fill out exactly the height
    // and depth set here.
    const int32_t v = new_null_box();
    type(v) = vlist_node;
    height(v) = shift_up + height(x);
    depth(v) = depth(z) + shift_down;
    width(v) = width(x);
    int32_t p;
    if (th == 0) {
        p = new_kern((shift_up - depth(x)) - (height(z) - shift_down));
        link(p) = z;
    } else {
        const int32_t y = fraction_rule(th);
        p = new_kern((axis - delta) - (height(z) - shift_down));
        link(y) = p;
        link(p) = z;
        p = new_kern((shift_up - depth(x)) - (axis + delta));
        link(p) = y;
    }
    link(x) = p;
    list_ptr(v) = x;
    // The delimiters get a fixed size that depends on the style, not on the size of the fraction.
    // A null delimiter still yields a box, so x and z can be linked without a test.
    delta = cur_style < text_style ? mathsy(20, cur_size) : mathsy(21, cur_size);
    x = var_delimiter(left_delimiter(q), cur_size, delta);
    link(x) = v;
    z = var_delimiter(right_delimiter(q), cur_size, delta);
    link(v) = z;
    new_hlist(q) = hpack(x, 0, additional);
}

// A display-style operator glyph in an OpenType math font grows to the display
// operator height through its variants, or becomes an assembly; box x takes the
// result's size. Returns the italic correction for the scripts.
scaled enlarge_operator(int32_t x) {
    int32_t p = list_ptr(x);
    scaled delta;
    if (cur_style < text_style) {
        scaled h1 = get_ot_math_constant(cur_f, HB_OT_MATH_CONSTANT_DISPLAY_OPERATOR_MIN_HEIGHT);
        // The target is at least 5/4 of the base glyph's size, so the operator grows in display
        // style even if the font asks for less.
        const auto grown = static_cast<scaled>((height(p) + depth(p)) * 5.0 / 4.0);
        if (h1 < grown) h1 = grown;
        const int32_t c = native_glyph(p);
        scaled h2 = 0;
        for (int32_t n = 0;; ++n) {
            const int32_t g = get_ot_math_variant(cur_f, c, n, &h2, false);
            // Unlike an accent, the operator also takes the first variant that reaches the target,
            // so it comes out at least that large where the font has one. A negative size means
            // the variants ran out, which leads to the assembly.
            if (h2 > 0) {
                native_glyph(p) = static_cast<uint16_t>(g);
                measure_native_glyph(p, true);
            }
            if (h2 < 0 || h2 >= h1) break;
        }
        GlyphAssembly* assembly = h2 < 0 ? get_ot_assembly_ptr(cur_f, c, false) : nullptr;
        if (assembly != nullptr) {
            flush_node_list(link(p));  // an italic correction after the glyph goes with it
            link(p) = null_pointer;
            free_node(p, glyph_node_size);
            p = build_opentype_assembly(cur_f, assembly, h1, false);
            free_ot_assembly(assembly);
            list_ptr(x) = p;
            // An assembly has no italic correction, so its scripts are not moved sideways.
            delta = 0;
        } else {
            delta = get_ot_math_ital_corr(cur_f, native_glyph(p));
        }
    } else {
        delta = get_ot_math_ital_corr(cur_f, native_glyph(p));
    }
    width(x) = width(p);
    height(x) = height(p);
    depth(x) = depth(p);
    return delta;
}

scaled make_op(int32_t q) {
    scaled delta = 0;
    // Subtype 0 leaves the placement to the style: limits in display style, scripts at the side in
    // the others.
    if (subtype(q) == 0 && cur_style < text_style) subtype(q) = limits;
    if (math_type(nucleus(q)) == math_char) {
        fetch(nucleus(q));
        if (!is_native_font(cur_f)) {
            if (cur_style < text_style && tag(cur_i) == list_tag) {
                const uint16_t c = rem_byte(cur_i);
                const four_quarters i = char_info(cur_f, c).b16;
                if (exists(i)) {
                    cur_c = c;
                    cur_i = i;
                    // The larger character is written back to the nucleus, because clean_box works
                    // from the field and would fetch the small one again.
                    mem[nucleus(q)].b16.s0 = c;
                }
            }
            delta = ci_italic(cur_f, cur_i);
        }
        const int32_t x = clean_box(nucleus(q), cur_style);
        if (cur_font_is_math() && is_glyph_node(list_ptr(x))) delta = enlarge_operator(x);
        // With a subscript at the side, the italic correction is taken off the width so that the
        // subscript moves in under the slant; make_scripts gives it back to the superscript as a
        // shift.
        if (math_type(subscr(q)) != 0 && subtype(q) != limits) width(x) -= delta;
        // Centres the operator on the axis. With height 10, depth 0 and the axis at 2.5, it moves
        // down by 5 - 2.5 = 2.5.
        shift_amount(x) = half(height(x) - depth(x)) - axis_height(cur_size);
        math_type(nucleus(q)) = sub_box;
        info(nucleus(q)) = x;
    }
    if (subtype(q) != limits) return delta;
    int32_t x = clean_box(supscr(q), sup_style(cur_style));
    // The nucleus may already be a shifted box; clean_box then wraps it, so the height and depth
    // used below include the shift.
    int32_t y = clean_box(nucleus(q), cur_style);
    int32_t z = clean_box(subscr(q), sub_style(cur_style));
    const int32_t v = new_null_box();
    type(v) = vlist_node;
    width(v) = std::max({width(y), width(x), width(z)});
    x = rebox(x, width(v));
    y = rebox(y, width(v));
    z = rebox(z, width(v));
    // The limits follow the slant of the operator: the upper one moves right by half the italic
    // correction and the lower one left by as much.
    shift_amount(x) = half(delta);
    shift_amount(z) = -shift_amount(x);
    height(v) = height(y);
    depth(v) = depth(y);
    if (math_type(supscr(q)) == 0) {
        // For an empty field clean_box has made an empty box, which is not linked anywhere and
        // must be freed here.
        free_node(x, box_node_size);
        list_ptr(v) = y;
    } else {
        // The baseline of the upper limit is to be mathex(11) above the operator, but the gap
        // itself is never less than mathex(9). With 2pt and 1pt, a depth of 1.5pt would leave
        // 0.5pt, so 1pt is used.
        scaled shift_up = mathex(11) - depth(x);
        if (shift_up < mathex(9)) shift_up = mathex(9);
        int32_t p = new_kern(shift_up);
        link(p) = y;
        link(x) = p;
        p = new_kern(mathex(13));
        link(p) = x;
        list_ptr(v) = p;
        // Height must grow by everything stacked above the operator, the white space outside the
        // limit included, as the box is not packed again.
        height(v) = height(v) + mathex(13) + height(x) + depth(x) + shift_up;
    }
    if (math_type(subscr(q)) == 0) {
        free_node(z, box_node_size);
    } else {
        scaled shift_down = mathex(12) - height(z);
        if (shift_down < mathex(10)) shift_down = mathex(10);
        int32_t p = new_kern(shift_down);
        link(y) = p;
        link(p) = z;
        p = new_kern(mathex(13));
        link(z) = p;
        depth(v) = depth(v) + mathex(13) + height(z) + depth(z) + shift_down;
    }
    new_hlist(q) = v;
    return delta;
}

// Ligatures and kerns between adjacent characters of one family.
void make_ord(int32_t q) {
restart:
    // Only an atom without scripts whose nucleus is one character can join the next one. This is
    // tested again after each restart, since a merge can bring scripts along.
    if (math_type(subscr(q)) != 0 || math_type(supscr(q)) != 0 || math_type(nucleus(q)) != math_char) return;
    int32_t p = link(q);
    if (p == null_pointer || type(p) < ord_noad || type(p) > punct_noad || math_type(nucleus(p)) != math_char ||
        field_fam(nucleus(p)) != field_fam(nucleus(q)))
        return;
    // Marks a character directly followed by another of its family, for which convert_nucleus
    // leaves out the italic correction when the font is a text font.
    math_type(nucleus(q)) = math_text_char;
    fetch(nucleus(q));
    if (tag(cur_i) != lig_tag) return;
    int32_t a = lig_kern_start(cur_f, cur_i);
    cur_c = mem[nucleus(p)].b16.s0;
    cur_i = font_info[a].b16;
    if (skip_byte(cur_i) > stop_flag) {
        a = lig_kern_restart(cur_f, cur_i);
        cur_i = font_info[a].b16;
    }
    for (;;) {
        if (next_char(cur_i) == cur_c && skip_byte(cur_i) <= stop_flag) {
            if (op_byte(cur_i) >= kern_flag) {
                p = new_kern(char_kern(cur_f, cur_i));
                // The kern goes into the math list as a node of its own, and the second pass
                // carries it over unchanged.
                link(p) = link(q);
                link(q) = p;
                return;
            }
            switch (op_byte(cur_i)) {
            case 1:
            case 5:
                // This ligature replaces the left character and keeps the right one; the next case
                // does the reverse.
                mem[nucleus(q)].b16.s0 = rem_byte(cur_i);
                break;
            case 2:
            case 6:
                mem[nucleus(p)].b16.s0 = rem_byte(cur_i);
                break;
            case 3:
            case 7:
            case 11: {
                // Both characters stay and the ligature is put between them as a new atom. With
                // operation 11 it is marked as text, which keeps it from combining further.
                const int32_t r = new_noad();
                mem[nucleus(r)].b16.s0 = rem_byte(cur_i);
                mem[nucleus(r)].b16.s1 = field_fam(nucleus(q));
                link(q) = r;
                link(r) = p;
                math_type(nucleus(r)) = op_byte(cur_i) < 11 ? math_char : math_text_char;
                break;
            }
            default:
                // Both characters merge into q, which takes over the scripts of p before p is
                // freed. With f followed by i, q becomes the fi ligature and is then tried against
                // what follows.
                link(q) = link(p);
                mem[nucleus(q)].b16.s0 = rem_byte(cur_i);
                mem[subscr(q)] = mem[subscr(p)];
                mem[supscr(q)] = mem[supscr(p)];
                free_node(p, noad_size);
                break;
            }
            // Operations above 3 end the work on q. For the others the mark is taken back, because
            // make_ord looks only at nuclei of type math_char.
            if (op_byte(cur_i) > 3) return;
            math_type(nucleus(q)) = math_char;
            goto restart;
        }
        if (skip_byte(cur_i) >= stop_flag) return;
        a += skip_byte(cur_i) + 1;
        cur_i = font_info[a].b16;
    }
}

// The glyph and font of a script's first character, for the cut-in kerns: the
// script's own character, or the nucleus of the first atom of its sub-formula
// (through style changes and choices); both 0 when that is not a character of an
// OpenType math font. The style, size, mu and cur_f are left as they were.
struct script_glyph {
    int32_t glyph = 0;
    internal_font_number font = 0;
};

script_glyph first_script_glyph(int32_t field) {
    script_glyph result;
    const small_number save_style = cur_style;
    const internal_font_number save_f = cur_f;
    // Used for superscripts as well: sub_style and sup_style differ only in cramping, which
    // changes neither the size nor the branch of a choice. The scan must come before clean_box,
    // which uses up the list.
    cur_style = static_cast<small_number>(sub_style(cur_style));
    set_cur_size_and_mu();
    int32_t a = null_pointer;
    if (math_type(field) == math_char) {
        a = field;
    } else if (math_type(field) == sub_mlist) {
        for (int32_t r = info(field); r != null_pointer;) {
            if (type(r) >= ord_noad && type(r) <= punct_noad) {
                if (math_type(nucleus(r)) == math_char) a = nucleus(r);
                break;
            }
            if (type(r) == style_node) {
                cur_style = static_cast<small_number>(subtype(r));
                set_cur_size_and_mu();
            } else if (type(r) == choice_node) {
                // The search goes on inside the list that fits the style, so what follows the
                // choice node is not reached any more.
                switch (cur_style / 2) {
                case 0: r = display_mlist(r); break;
                case 1: r = text_mlist(r); break;
                case 2: r = script_mlist(r); break;
                default: r = script_script_mlist(r); break;
                }
                continue;
            } else if (type(r) != glue_node && type(r) != kern_node) {
                // Only glue and kerns are passed over; any other node ends the search without a
                // glyph.
                break;
            }
            r = link(r);
        }
    }
    if (a != null_pointer) {
        fetch(a);
        if (is_new_math_font(cur_f)) {
            result.glyph = native_char_glyph(cur_f, cur_c);
            result.font = cur_f;
        }
    }
    cur_style = save_style;
    set_cur_size_and_mu();
    cur_f = save_f;
    return result;
}

// A cut-in kern between the nucleus glyph p and a script, appended to the noad's
// new hlist when it is not zero; returns it.
scaled append_script_kern(int32_t q, int32_t p, const script_glyph& sg, int32_t cmd, scaled shift) {
    const scaled k = get_ot_math_kern(native_font(p), native_glyph(p), sg.font, sg.glyph, cmd, shift);
    if (k != 0) {
        // The kern goes to the very end of the hlist, behind an italic kern that may follow the
        // glyph.
        int32_t r = new_hlist(q);
        while (link(r) != null_pointer) r = link(r);
        link(r) = new_kern(k);
    }
    return k;
}

constexpr int32_t sup_cmd = 0;
constexpr int32_t sub_cmd = 1;

void make_scripts(int32_t q, scaled delta) {
    int32_t p = new_hlist(q);
    scaled shift_up, shift_down;
    // Scripts of a single character start from its baseline and are placed by the minimum shifts
    // alone. Those of a larger nucleus start from its top and bottom edges, less or plus a drop
    // taken at the size of the scripts.
    if (is_char_node(p) || is_glyph_node(p)) {
        shift_up = 0;
        shift_down = 0;
    } else {
        const int32_t z = hpack(p, 0, additional);
        const int32_t t = cur_style < script_style ? script_size : script_script_size;
        shift_up = height(z) - mathsy(18, t);
        shift_down = depth(z) + mathsy(19, t);
        // The box served only to measure the nucleus; its list still belongs to the noad.
        free_node(z, box_node_size);
    }
    // The MATH constants below are the nucleus font's: each script is boxed with
    // the current font put back afterwards.
    const internal_font_number nucleus_f = cur_f;
    int32_t x;
    if (math_type(supscr(q)) == 0) {
        // Looked up before the field is boxed, as boxing frees the noads of a sub-formula.
        const script_glyph sg = first_script_glyph(subscr(q));
        x = clean_box(subscr(q), sub_style(cur_style));
        cur_f = nucleus_f;
        width(x) += dimen_par(script_space_code);
        if (shift_down < mathsy(16, cur_size)) shift_down = mathsy(16, cur_size);
        const scaled clr = cur_font_is_math() ? height(x) - cur_constant(HB_OT_MATH_CONSTANT_SUBSCRIPT_TOP_MAX)
                                              : height(x) - std::abs(math_x_height(cur_size) * 4) / 5;
        // Keeps the top of a lone subscript from rising above 4/5 of the x-height. With a height
        // of 6 and an x-height of 5, it moves down by at least 6 - 4 = 2.
        if (shift_down < clr) shift_down = clr;
        shift_amount(x) = shift_down;
        if (cur_font_is_math() && is_glyph_node(p)) append_script_kern(q, p, sg, sub_cmd, shift_down);
    } else {
        const script_glyph sup_g = first_script_glyph(supscr(q));
        x = clean_box(supscr(q), sup_style(cur_style));
        cur_f = nucleus_f;
        width(x) += dimen_par(script_space_code);
        scaled clr;
        // Odd styles are cramped and have their own, usually smaller, superscript shift.
        if (cur_style % 2) clr = mathsy(15, cur_size);
        else if (cur_style < text_style) clr = mathsy(13, cur_size);
        else clr = mathsy(14, cur_size);
        if (shift_up < clr) shift_up = clr;
        clr = cur_font_is_math() ? depth(x) + cur_constant(HB_OT_MATH_CONSTANT_SUPERSCRIPT_BOTTOM_MIN)
                                 : depth(x) + std::abs(math_x_height(cur_size)) / 4;
        // Keeps the bottom of the superscript at least a quarter of the x-height above the
        // baseline.
        if (shift_up < clr) shift_up = clr;
        if (cur_font_is_math() && math_type(subscr(q)) == 0 && is_glyph_node(p)) {
            append_script_kern(q, p, sup_g, sup_cmd, shift_up);
        }
        if (math_type(subscr(q)) == 0) {
            // A positive shift moves a box down in a horizontal list, so raising needs the minus
            // sign.
            shift_amount(x) = -shift_up;
        } else {
            const script_glyph sub_g = first_script_glyph(subscr(q));
            const int32_t y = clean_box(subscr(q), sub_style(cur_style));
            cur_f = nucleus_f;
            width(y) += dimen_par(script_space_code);
            if (shift_down < mathsy(17, cur_size)) shift_down = mathsy(17, cur_size);
            const scaled gap = cur_font_is_math() ? cur_constant(HB_OT_MATH_CONSTANT_SUB_SUPERSCRIPT_GAP_MIN)
                                                  : 4 * default_rule_thickness();
            clr = gap - ((shift_up - depth(x)) - (height(y) - shift_down));
            if (clr > 0) {
                // A gap that is too small is first widened by lowering the subscript. If the
                // superscript's bottom is then still below the given level, both move up by the
                // same amount, which keeps the gap. For a bottom at 3 and a level of 3.4, both
                // rise by 0.4.
                shift_down += clr;
                const scaled top = cur_font_is_math()
                                       ? cur_constant(HB_OT_MATH_CONSTANT_SUPERSCRIPT_BOTTOM_MAX_WITH_SUBSCRIPT)
                                       : std::abs(math_x_height(cur_size) * 4) / 5;
                clr = top - (shift_up - depth(x));
                if (clr > 0) {
                    shift_up += clr;
                    shift_down -= clr;
                }
            }
            scaled sub_kern = 0;
            // This kern stands before the box that holds both scripts and so moves the two
            // together; the superscript takes it back in its own shift.
            if (cur_font_is_math() && is_glyph_node(p)) sub_kern = append_script_kern(q, p, sub_g, sub_cmd, shift_down);
            // The superscript's kern is asked only when the subscript's lookup emptied
            // its field (an undefined family); its glyph is then none and the kern 0.
            shift_amount(x) = delta - sub_kern;
            // The kern is what remains between the scripts, so the packed box has its baseline at
            // the subscript and is lowered by shift_down as a whole.
            p = new_kern((shift_up - depth(x)) - (height(y) - shift_down));
            link(x) = p;
            link(p) = y;
            x = vpackage(x, 0, additional, max_dimen);
            shift_amount(x) = shift_down;
        }
    }
    // Scripts may follow an empty nucleus, as in {}^2, and are then all the material there is.
    if (new_hlist(q) == null_pointer) {
        new_hlist(q) = x;
    } else {
        p = new_hlist(q);
        while (link(p) != null_pointer) p = link(p);
        link(p) = x;
    }
}

int32_t make_left_right(int32_t q, small_number style, scaled max_d, scaled max_h) {
    // The delimiters belong to the style in which the list began, whatever style commands inside
    // it have set since.
    cur_style = style;
    set_cur_size_and_mu();
    scaled delta2 = max_d + axis_height(cur_size);
    scaled delta1 = max_h + max_d - delta2;
    // The delimiter is centred on the axis, so the larger of the extents below and above the axis
    // decides; delta1 becomes half of the height to be covered.
    if (delta2 > delta1) delta1 = delta2;
    // With a factor of 901, a shortfall of 5pt and delta1 at 10pt, the first rule asks for about
    // 18.01pt and the second for 20 - 5 = 15pt; the larger wins.
    scaled delta = (delta1 / 500) * int_par(delimiter_factor_code);
    delta2 = delta1 + delta1 - dimen_par(delimiter_shortfall_code);
    if (delta < delta2) delta = delta2;
    new_hlist(q) = var_delimiter(nucleus(q), cur_size, delta);
    // Turns the left and right types into open and close for the spacing table, which depends on
    // both pairs being equally far apart.
    return type(q) - (left_noad - open_noad);
}

// The noad's nucleus as horizontal material; returns the italic correction left
// for the scripts.
scaled convert_nucleus(int32_t q, scaled delta) {
    int32_t p = null_pointer;
    switch (math_type(nucleus(q))) {
    case math_char:
    case math_text_char:
        fetch(nucleus(q));
        if (is_native_font(cur_f)) {
            p = new_glyph_node(cur_f, native_char_glyph(cur_f, cur_c));
            delta = get_ot_math_ital_corr(cur_f, native_glyph(p));
            // No italic correction inside a word of a text font.
            if (math_type(nucleus(q)) == math_text_char && !is_new_math_font(cur_f)) delta = 0;
            // Without a subscript the correction becomes a kern after the glyph. With one it is
            // returned instead, so that only the superscript moves right.
            if (math_type(subscr(q)) == 0 && delta != 0) {
                link(p) = new_kern(delta);
                delta = 0;
            }
        } else if (exists(cur_i)) {
            delta = ci_italic(cur_f, cur_i);
            p = new_character(cur_f, static_cast<UTF16_code>(cur_c));
            // A font with an interword space is a text font, where letters of a word stand
            // together without italic correction.
            if (math_type(nucleus(q)) == math_text_char && param(space_code, cur_f) != 0) delta = 0;
            if (math_type(subscr(q)) == 0 && delta != 0) {
                link(p) = new_kern(delta);
                delta = 0;
            }
        }
        break;
    case 0:
        break;
    case sub_box:
        p = info(nucleus(q));
        break;
    case sub_mlist:
        convert_sublist(info(nucleus(q)), cur_style);
        // Packed into one box even when it holds a single item, so the sub-formula's glue is set
        // at its natural width and does not stretch with the line.
        p = hpack(link(temp_head), 0, additional);
        break;
    default:
        confusion("mlist2");
    }
    // p is still null when the character was missing or the nucleus empty, and the atom then has
    // no material of its own.
    new_hlist(q) = p;
    return delta;
}

}  // namespace

// Leaves the character, font and TFM information in cur_c, cur_f and cur_i, where the next fetch
// replaces them. The family is looked up at cur_size, which must be right for the current style.
void fetch(int32_t a) {
    cur_c = mem[a].b16.s0 + 65536 * (mem[a].b16.s1 >> 8);
    const int32_t fam = mem[a].b16.s1 & 0xFF;
    cur_f = static_cast<internal_font_number>(fam_fnt(fam + cur_size));
    if (cur_f == 0) {
        error_here_with_diagnostic("");
        print_size(cur_size);
        print_char(' ');
        print_int(fam);
        print_cstr(" is undefined (character ");
        print_usv(cur_c);
        print_char(')');
        capture_to_diagnostic(nullptr);
        set_help_lines({"Somewhere in the math formula just ended, you used the",
                        "stated character from an undefined font family. For example,",
                        "plain TeX doesn't allow \\it or \\sl in subscripts. Proceed,",
                        "and I'll try to forget that I needed that character."});
        error();
        cur_i = null_character;
        // The emptied field keeps later steps from using the character, and from reporting the
        // same error once more.
        math_type(a) = 0;
        return;
    }
    if (is_native_font(cur_f)) {
        // A native font has no TFM information, so a caller must ask is_native_font before it
        // takes this value for a missing character.
        cur_i = null_character;
        return;
    }
    // The range is checked first, since char_info may only be asked for codes between the font's
    // first and last.
    if (cur_c >= font_bc[cur_f] && cur_c <= font_ec[cur_f]) cur_i = char_info(cur_f, cur_c).b16;
    else cur_i = null_character;
    if (!exists(cur_i)) {
        char_warning(cur_f, cur_c);
        math_type(a) = 0;
        cur_i = null_character;
    }
}

int32_t clean_box(int32_t p, small_number s) {
    int32_t q;
    switch (math_type(p)) {
    case math_char:
        // The character is copied into a temporary noad, which the conversion frees; the field p
        // stays as it was and can be converted again. A sub-formula, by contrast, is used up.
        cur_mlist = new_noad();
        mem[nucleus(cur_mlist)] = mem[p];
        break;
    case sub_box:
        q = info(p);
        goto found;
    case sub_mlist:
        cur_mlist = info(p);
        break;
    default:
        q = new_null_box();
        goto found;
    }
    {
        const small_number save_style = cur_style;
        cur_style = s;
        mlist_penalties = false;
        mlist_to_hlist();
        q = link(temp_head);
        cur_style = save_style;
        set_cur_size_and_mu();
    }
found:
    int32_t x;
    if (is_char_node(q) || q == null_pointer) x = hpack(q, 0, additional);
    else if (link(q) == null_pointer && type(q) <= vlist_node && shift_amount(q) == 0) x = q;
    else x = hpack(q, 0, additional);
    // An italic correction after a lone character is not needed.
    q = list_ptr(x);
    if (is_char_node(q)) {
        const int32_t r = link(q);
        if (r != null_pointer && link(r) == null_pointer && !is_char_node(r) && type(r) == kern_node) {
            free_node(r, medium_node_size);
            link(q) = null_pointer;
        }
    }
    return x;
}

int32_t rebox(int32_t b, scaled w) {
    if (width(b) != w && list_ptr(b) != null_pointer) {
        // A vertical box is wrapped first, because what follows takes the list of b apart as
        // horizontal material.
        if (type(b) == vlist_node) b = hpack(b, 0, additional);
        int32_t p = list_ptr(b);
        if (is_char_node(p) && link(p) == null_pointer) {
            const int32_t f = font(p);
            const scaled v = ci_width(f, char_info(f, character(p)).b16);
            // The box of a lone character may be wider than the character by its italic
            // correction. The difference goes back in as a kern, so that the character is centred
            // by its full width.
            if (v != width(b)) link(p) = new_kern(width(b) - v);
        }
        // Only the box node is freed; its contents are reused between two pieces of glue that can
        // stretch and shrink without limit.
        free_node(b, box_node_size);
        b = new_glue(ss_glue);
        link(b) = p;
        while (link(p) != null_pointer) p = link(p);
        link(p) = new_glue(ss_glue);
        return hpack(b, w, exactly);
    }
    width(b) = w;
    return b;
}

int32_t math_glue(int32_t g, scaled m) {
    int32_t n, f;
    split_mu(m, n, f);
    const int32_t p = get_node(glue_spec_size);
    width(p) = mu_mult(n, f, width(g));
    stretch_order(p) = stretch_order(g);
    // Infinite stretch and shrink are not measured in mu and are copied unscaled.
    stretch(p) = stretch_order(p) == normal ? mu_mult(n, f, stretch(g)) : stretch(g);
    shrink_order(p) = shrink_order(g);
    shrink(p) = shrink_order(p) == normal ? mu_mult(n, f, shrink(g)) : shrink(g);
    // A null count stands for a single reference in TeX, so the new specification belongs to the
    // caller; the old one is left alone.
    glue_ref_count(p) = null_pointer;
    return p;
}

void mlist_to_hlist() {
    // The globals are copied to locals at once, because the conversion of each sub-formula calls
    // this function again and overwrites them.
    const int32_t mlist = cur_mlist;
    const bool penalties = mlist_penalties;
    const small_number style = cur_style;
    int32_t q = mlist;
    int32_t r = null_pointer;
    // Starting as if after an operator makes a binary operator at the very beginning ordinary,
    // like the minus sign in -x.
    int32_t r_type = op_noad;
    scaled max_h = 0;
    scaled max_d = 0;
    set_cur_size_and_mu();
    while (q != null_pointer) {
        scaled delta = 0;
    reswitch:
        switch (type(q)) {
        case bin_noad:
            switch (r_type) {
            // A binary operator needs a left operand. After an operator, relation, opening or
            // punctuation there is none, so it is handled again as an ordinary atom.
            case bin_noad: case op_noad: case rel_noad: case open_noad: case punct_noad: case left_noad:
                type(q) = ord_noad;
                goto reswitch;
            default:
                break;
            }
            break;
        case rel_noad: case close_noad: case punct_noad: case right_noad:
            // It also needs a right operand, which shows only now: when a relation, closing or
            // punctuation follows, the earlier binary atom is changed after the fact. In a+=b the
            // + becomes ordinary.
            if (r_type == bin_noad) type(r) = ord_noad;
            if (type(q) == right_noad) goto done_with_noad;
            break;
        case left_noad:
            // Delimiters wait for the second pass, when the height and depth of the whole list are
            // known.
            goto done_with_noad;
        case fraction_noad:
            make_fraction(q);
            goto check_dimensions;
        case op_noad:
            delta = make_op(q);
            if (subtype(q) == limits) goto check_dimensions;
            break;
        case ord_noad:
            make_ord(q);
            break;
        case open_noad: case inner_noad:
            break;
        case radical_noad: make_radical(q); break;
        case over_noad: make_over(q); break;
        case under_noad: make_under(q); break;
        case accent_noad: make_math_accent(q); break;
        case vcenter_noad: make_vcenter(q); break;
        case style_node:
            cur_style = static_cast<small_number>(subtype(q));
            set_cur_size_and_mu();
            goto done_with_node;
        case choice_node: {
            int32_t p;
            switch (cur_style / 2) {
            // The chosen list is detached from the node first, so that the flushing below frees
            // only the three others.
            case 0: p = display_mlist(q); display_mlist(q) = null_pointer; break;
            case 1: p = text_mlist(q); text_mlist(q) = null_pointer; break;
            case 2: p = script_mlist(q); script_mlist(q) = null_pointer; break;
            default: p = script_script_mlist(q); script_script_mlist(q) = null_pointer; break;
            }
            flush_node_list(display_mlist(q));
            flush_node_list(text_mlist(q));
            flush_node_list(script_mlist(q));
            flush_node_list(script_script_mlist(q));
            type(q) = style_node;
            subtype(q) = cur_style;
            mem[q + 1].b32.s0 = mem[q + 1].b32.s1 = 0;
            mem[q + 2].b32.s0 = mem[q + 2].b32.s1 = 0;
            if (p != null_pointer) {
                // The chosen list is linked in right behind the node, now a style node for the
                // current style, and the loop comes to its atoms next.
                const int32_t z = link(q);
                link(q) = p;
                while (link(p) != null_pointer) p = link(p);
                link(p) = z;
            }
            goto done_with_node;
        }
        case ins_node: case mark_node: case adjust_node: case whatsit_node: case penalty_node: case disc_node:
            goto done_with_node;
        case rule_node:
            if (height(q) > max_h) max_h = height(q);
            if (depth(q) > max_d) max_d = depth(q);
            goto done_with_node;
        case glue_node:
            if (subtype(q) == mu_glue) {
                const int32_t x = glue_ptr(q);
                const int32_t y = math_glue(x, cur_mu);
                delete_glue_ref(x);
                // The scaled copy replaces the shared specification, of which this node gives up
                // one reference; the subtype then shows that no scaling is left to do.
                glue_ptr(q) = y;
                subtype(q) = normal;
            } else if (cur_size != text_size && subtype(q) == cond_math_glue) {
                const int32_t p = link(q);
                if (p != null_pointer && (type(p) == glue_node || type(p) == kern_node)) {
                    link(q) = link(p);
                    link(p) = null_pointer;
                    flush_node_list(p);
                }
            }
            goto done_with_node;
        case kern_node:
            math_kern(q, cur_mu);
            goto done_with_node;
        default:
            confusion("mlist1");
        }
        delta = convert_nucleus(q, delta);
        if (math_type(subscr(q)) != 0 || math_type(supscr(q)) != 0) make_scripts(q, delta);
    check_dimensions: {
        // Packed only to learn the height and depth; the box node is freed and its list stays with
        // the noad.
        const int32_t z = hpack(new_hlist(q), 0, additional);
        if (height(z) > max_h) max_h = height(z);
        if (depth(z) > max_d) max_d = depth(z);
        free_node(z, box_node_size);
    }
    done_with_noad:
        r = q;
        r_type = type(r);
        if (r_type == right_noad) {
            // After \middle or \right the context is as after \left: a binary operator that
            // follows becomes ordinary, and the style goes back to that of the start.
            r_type = left_noad;
            cur_style = style;
            set_cur_size_and_mu();
        }
    done_with_node:
        q = link(q);
    }
    // A binary operator at the end has no right operand either.
    if (r_type == bin_noad) type(r) = ord_noad;

    // Second pass: spacing, penalties, and the noads freed.
    int32_t p = temp_head;
    link(p) = null_pointer;
    q = mlist;
    // Zero stands for no atom before, so no space is put in front of the first one.
    r_type = 0;
    cur_style = style;
    set_cur_size_and_mu();
    while (q != null_pointer) {
        int32_t t = ord_noad;
        // The size must match what the node was allocated with, as it is freed with this value at
        // the end of the loop; the cases below correct it where the node is larger or smaller.
        int32_t s = noad_size;
        int32_t pen = inf_penalty;
        switch (type(q)) {
        case op_noad: case open_noad: case close_noad: case punct_noad: case inner_noad:
            t = type(q);
            break;
        case bin_noad:
            t = bin_noad;
            pen = int_par(bin_op_penalty_code);
            break;
        case rel_noad:
            t = rel_noad;
            pen = int_par(rel_penalty_code);
            break;
        case ord_noad: case vcenter_noad: case over_noad: case under_noad:
            break;
        case radical_noad:
            s = radical_noad_size;
            break;
        case accent_noad:
            s = accent_noad_size;
            break;
        case fraction_noad:
            s = fraction_noad_size;
            break;
        case left_noad: case right_noad:
            t = make_left_right(q, style, max_d, max_h);
            break;
        case style_node:
            cur_style = static_cast<small_number>(subtype(q));
            s = style_node_size;
            set_cur_size_and_mu();
            goto delete_q;
        case whatsit_node: case penalty_node: case rule_node: case disc_node: case adjust_node: case ins_node:
        case mark_node: case glue_node: case kern_node:
            link(p) = q;
            p = q;
            // The successor is read before the link of the moved node is cleared, otherwise the
            // rest of the list would be lost.
            q = link(q);
            link(p) = null_pointer;
            continue;
        default:
            confusion("mlist3");
        }
        if (r_type > 0) {
            int32_t x = 0;
            // Each left type has a row of eight entries. An ordinary atom before a relation reads
            // entry 3 of the first row, a 4: thick space in display and text styles, none in
            // script styles.
            switch (math_spacing[(r_type - ord_noad) * 8 + (t - ord_noad)]) {
            case '0': x = 0; break;
            case '1': x = cur_style < script_style ? thin_mu_skip_code : 0; break;
            case '2': x = thin_mu_skip_code; break;
            case '3': x = cur_style < script_style ? med_mu_skip_code : 0; break;
            case '4': x = cur_style < script_style ? thick_mu_skip_code : 0; break;
            // The starred pairs would need a binary operator without an operand, and the first
            // pass has already made those ordinary.
            default: confusion("mlist4");
            }
            if (x != 0) {
                const int32_t y = math_glue(glue_par(x), cur_mu);
                const int32_t z = new_glue(y);
                // The specification was made just for this glue, so its count is put back to a
                // single reference after new_glue has added one.
                glue_ref_count(y) = null_pointer;
                link(p) = z;
                p = z;
                // Records which of the spacing parameters the glue came from, as TeX does with
                // glue made from a parameter.
                subtype(z) = static_cast<uint16_t>(x + 1);
            }
        }
        if (new_hlist(q) != null_pointer) {
            link(p) = new_hlist(q);
            do {
                p = link(p);
            } while (link(p) != null_pointer);
        }
        // A break is offered after a binary operator or relation only when something follows, and
        // not in front of an explicit penalty or another relation. r_type serves just as a scratch
        // variable here and is set properly below.
        if (penalties && link(q) != null_pointer && pen < inf_penalty) {
            r_type = type(link(q));
            if (r_type != penalty_node && r_type != rel_noad) {
                const int32_t z = new_penalty(pen);
                link(p) = z;
                p = z;
            }
        }
        // What comes after a \middle is spaced as after an opening delimiter.
        if (type(q) == right_noad) t = open_noad;
        r_type = t;
    delete_q:
        r = q;
        q = link(q);
        // The node's material has already moved to the result, so only the node itself is freed,
        // after its link has been read.
        free_node(r, s);
    }
}

}  // namespace qx
