// Delimiters and extensible glyphs.
#include "xetex-delim.h"

#include <algorithm>
#include <cmath>

#include "xetex.h"

namespace qx {

namespace {

// Finds or builds a delimiter of a wanted size and centres it on the math axis. var_delimiter
// tries the small and then the large variant of a delimiter field, through the fonts of each
// family. A single character becomes a box through char_box or glyph_vbox; a TFM recipe goes to
// build_extensible and an OpenType assembly to build_opentype_assembly. Vertical pieces are
// stacked from the bottom up, each put at the front of the list, so the order of the stacking
// calls matters.
constexpr uint16_t list_tag = 2;
constexpr uint16_t ext_tag = 3;

// The tag is the low two bits of s1: a value of 7 gives 3, an extensible character.
uint16_t tag(const four_quarters& q) { return q.s1 % 4; }

scaled height_plus_depth(internal_font_number f, int32_t c) {
    const memory_word& q = char_info(f, c);
    const uint16_t hd = height_depth(q);
    return char_height(f, hd) + char_depth(f, hd);
}

// Puts the character box of c on top of vbox b.
void stack_into_box(int32_t b, internal_font_number f, int32_t c) {
    const int32_t p = char_box(f, c);
    link(p) = list_ptr(b);
    list_ptr(b) = p;
    // A vbox's height is that of its top piece here; build_extensible works out the depth once all
    // pieces are in.
    height(b) = height(p);
}

// A TFM extensible character of at least height plus depth v, from recipe r.
int32_t build_extensible(internal_font_number f, const four_quarters& r, scaled v) {
    const int32_t b = new_null_box();
    type(b) = vlist_node;
    // A zero code for top, middle or bottom means that the recipe has no such piece.
    const uint16_t top = r.s3, mid = r.s2, bot = r.s1, rep = r.s0;
    const scaled u = height_plus_depth(f, rep);
    scaled w = 0;
    const memory_word& q = char_info(f, rep);
    width(b) = char_width(f, q) + char_italic(f, q);
    if (bot != 0) w += height_plus_depth(f, bot);
    if (mid != 0) w += height_plus_depth(f, mid);
    if (top != 0) w += height_plus_depth(f, top);
    int32_t n = 0;
    // A repeater of no size would never bring w up to v, so the loop is skipped for it.
    if (u > 0) {
        while (w < v) {
            w += u;
            ++n;
            // With a middle piece, each count adds one repeater below it and one above. For v =
            // 50, ends of 10, a middle of 12 and u = 4, w goes 32, 40, 48, 56, so n = 3.
            if (mid != 0) w += u;
        }
    }
    if (bot != 0) stack_into_box(b, f, bot);
    for (int32_t m = 0; m < n; ++m) stack_into_box(b, f, rep);
    if (mid != 0) {
        stack_into_box(b, f, mid);
        for (int32_t m = 0; m < n; ++m) stack_into_box(b, f, rep);
    }
    if (top != 0) stack_into_box(b, f, top);
    // All that lies below the top piece's baseline counts as depth, so height plus depth equals w.
    depth(b) = w - height(b);
    return b;
}

// A font shaped with OpenType layout (a native OpenType font, not Graphite).
bool is_ot_font(internal_font_number f) {
    return font_area[f] == otgr_font_flag && usingOpenType(font_layout_engine[f]);
}

// The math axis of size s: symbol parameter 22, or AxisHeight of an OpenType math font.
scaled axis_height_of_size(int32_t s) {
    // Family 2 supplies the symbol font; s selects the text, script or scriptscript size.
    const internal_font_number f = static_cast<internal_font_number>(fam_fnt(2 + s));
    return is_new_math_font(f) ? get_native_mathsy_param(f, 22) : param(22, f);
}

// A vbox holding one measured glyph, with the glyph's dimensions.
int32_t glyph_vbox(internal_font_number f, int32_t g) {
    const int32_t b = new_null_box();
    type(b) = vlist_node;
    const int32_t p = new_glyph_node(f, g);
    list_ptr(b) = p;
    width(b) = width(p);
    height(b) = height(p);
    depth(b) = depth(p);
    return b;
}

// Overlap glue between two parts of an assembly: shrinks the parts together by
// `overlap`, and may stretch back by `stretch_back`.
void add_overlap_glue(int32_t b, scaled overlap, scaled stretch_back) {
    // zero_glue is shared, so a private copy is changed.
    const int32_t spec = new_spec(zero_glue);
    width(spec) = -overlap;
    stretch(spec) = stretch_back;
    const int32_t g = new_glue(spec);
    glue_ref_count(spec) = null_pointer;  // the glue node holds the only reference
    // Vertical lists are built from the bottom up and take the glue in front; horizontal ones take
    // it at the end. This must match stack_glyph_into_box.
    if (type(b) == vlist_node) {
        link(g) = list_ptr(b);
        list_ptr(b) = g;
    } else if (list_ptr(b) == null_pointer) {
        list_ptr(b) = g;
    } else {
        int32_t p = list_ptr(b);
        while (link(p) != null_pointer) p = link(p);
        link(p) = g;
    }
}

}  // namespace

int32_t new_glyph_node(internal_font_number f, int32_t g) {
    const int32_t p = get_node(glyph_node_size);
    type(p) = whatsit_node;
    subtype(p) = glyph_node;
    native_font(p) = static_cast<uint16_t>(f);
    native_glyph(p) = static_cast<uint16_t>(g);
    measure_native_glyph(p, true);
    return p;
}

int32_t native_char_glyph(internal_font_number f, int32_t c) {
    // Maps a character to its glyph by shaping a temporary node, which is freed once the glyph is
    // read.
    const int32_t z = new_native_character(f, c);
    const int32_t g = real_get_native_glyph(z, 0);
    flush_node_list(z);
    return g;
}

// Returns a box for delimiter field d at size s, aiming at height plus depth v. The first
// candidate that is large enough wins; failing that, the largest one found is used.
int32_t var_delimiter(int32_t d, int32_t s, scaled v) {
    internal_font_number f = 0;
    int32_t c = 0;
    scaled w = 0;
    four_quarters q = null_character;
    bool large_attempt = false;
    GlyphAssembly* ot_assembly = nullptr;
    int32_t z = mem[d].b16.s3 & 0xFF;
    // The family is the low byte of s3, and its high bits extend the code: s3 = 0x0103 with s2 =
    // 0xD7 gives family 3 and character 65536 + 215 = 65751.
    int32_t x = mem[d].b16.s2 + 65536 * (mem[d].b16.s3 >> 8);
    for (;;) {
        if (z != 0 || x != 0) {
            // One step too high, because the loop subtracts before its first use. From
            // scriptscript size it then tries script and text size, where the fonts are usually
            // larger.
            z = z + s + script_size;
            do {
                z -= script_size;
                const internal_font_number g = static_cast<internal_font_number>(fam_fnt(z));
                // In this loop continue goes to the test at the bottom, so the next size is still
                // tried.
                if (g == 0) continue;
                if (is_ot_font(g)) {
                    // The variants in order of size, then the assembly.
                    const int32_t y0 = map_char_to_glyph(g, x) & 0xFFFF;
                    // Set before any variant is measured, so the base glyph is the fallback if the
                    // font offers no variants.
                    f = g;
                    c = y0;
                    w = 0;
                    for (int32_t n = 0;; ++n) {
                        scaled u;
                        const int32_t y = get_ot_math_variant(g, y0, n, &u, false);
                        if (u < 0) break;
                        if (u > w) {
                            c = y;
                            w = u;
                            // Variants come in rising size, so the first that reaches v is the
                            // smallest that fits.
                            if (u >= v) goto found;
                        }
                    }
                    ot_assembly = get_ot_assembly_ptr(g, y0, false);
                    if (ot_assembly != nullptr) goto found;
                    continue;
                }
                // Other native fonts have no character information to search.
                if (is_native_font(g)) continue;
                int32_t y = x;
                if (y < font_bc[g] || y > font_ec[g]) continue;
                for (;;) {
                    q = char_info(g, y).b16;
                    if (q.s3 == 0) break;
                    // An extensible character can be built to the size needed, so the search ends
                    // here.
                    if (tag(q) == ext_tag) {
                        f = g;
                        c = y;
                        goto found;
                    }
                    const scaled u = char_height(g, q.s2) + char_depth(g, q.s2);
                    if (u > w) {
                        f = g;
                        c = y;
                        w = u;
                        if (u >= v) goto found;
                    }
                    if (tag(q) != list_tag) break;
                    // Follows the chain to the next larger character. With sizes 10, 14 and 20 and
                    // v = 12, the search stops at 14.
                    y = q.s0;
                }
            } while (z >= script_size);
        }
        if (large_attempt) break;
        large_attempt = true;
        z = mem[d].b16.s1 & 0xFF;
        x = mem[d].b16.s0;
    }
found:
    int32_t b;
    if (f != 0 && is_ot_font(f)) {
        if (ot_assembly != nullptr) b = build_opentype_assembly(f, ot_assembly, v, false);
        else b = glyph_vbox(f, c);
    } else if (f != 0) {
        if (tag(q) == ext_tag) b = build_extensible(f, font_info[exten_base[f] + q.s0].b16, v);
        else b = char_box(f, c);
    } else {
        // Nothing was found, or the field was empty; the box has just the width of
        // \nulldelimiterspace.
        b = new_null_box();
        width(b) = dimen_par(null_delimiter_space_code);
    }
    // Positive shifts go down. With height 12, depth 4 and axis 3 the shift is 4 - 3 = 1, which
    // brings the box's centre from 4 down to 3.
    shift_amount(b) = half(height(b) - depth(b)) - axis_height_of_size(s);
    free_ot_assembly(ot_assembly);
    return b;
}

int32_t char_box(internal_font_number f, int32_t c) {
    if (is_native_font(f)) {
        const int32_t b = new_null_box();
        const int32_t p = new_native_character(f, c);
        list_ptr(b) = p;
        height(b) = height(p);
        width(b) = width(p);
        // A glyph lying wholly above the baseline may have negative depth; the box gets zero
        // instead.
        depth(b) = depth(p) < 0 ? 0 : depth(p);
        return b;
    }
    const memory_word& q = char_info(f, effective_char(true, f, static_cast<uint16_t>(c)));
    const uint16_t hd = height_depth(q);
    const int32_t b = new_null_box();
    width(b) = char_width(f, q) + char_italic(f, q);
    height(b) = char_height(f, hd);
    depth(b) = char_depth(f, hd);
    const int32_t p = get_avail();
    character(p) = static_cast<uint16_t>(c);
    font(p) = static_cast<uint16_t>(f);
    list_ptr(b) = p;
    return b;
}

// The parts joined with overlapping connectors: extenders repeated as often as the
// size needs, then the overlap glue stretched to reach it where it can.
int32_t build_opentype_assembly(internal_font_number f, GlyphAssembly* a, scaled s, bool horizontal) {
    const int32_t b = new_null_box();
    if (!horizontal) type(b) = vlist_node;
    const scaled min_o = ot_min_connector_overlap(f);
    const int32_t parts = ot_part_count(a);

    // The fewest repetitions of the extenders whose largest size reaches s.
    int32_t n = -1;
    // Without extenders more repetitions change nothing, so this flag ends the loop even when s
    // isn't reached.
    bool no_extenders = true;
    scaled max_size;
    do {
        ++n;
        max_size = 0;
        scaled prev_o = 0;
        for (int32_t i = 0; i < parts; ++i) {
            int32_t reps = 1;
            if (ot_part_is_extender(a, i)) {
                no_extenders = false;
                reps = n;
            }
            for (int32_t j = 0; j < reps; ++j) {
                // The least overlap gives the largest size. Parts of 100, 50 (extender) and 100
                // with overlap 10 give 190, 230, 270 and 310 for n = 0 to 3, so s = 300 needs n =
                // 3.
                const scaled o = std::min({ot_part_start_connector(f, a, i), min_o, prev_o});
                max_size += ot_part_full_advance(f, a, i) - o;
                prev_o = ot_part_end_connector(f, a, i);
            }
        }
    } while (max_size < s && !no_extenders);

    scaled prev_o = 0;
    for (int32_t i = 0; i < parts; ++i) {
        const int32_t reps = ot_part_is_extender(a, i) ? n : 1;
        for (int32_t j = 0; j < reps; ++j) {
            const scaled oo = std::min(ot_part_start_connector(f, a, i), prev_o);
            const scaled o = std::min(oo, min_o);
            // Starts at the greatest overlap the connectors allow and can stretch back to the
            // least. The first part gets no glue, since prev_o is 0.
            if (oo > 0) add_overlap_glue(b, oo, oo - o);
            stack_glyph_into_box(b, f, ot_part_glyph(a, i));
            prev_o = ot_part_end_connector(f, a, i);
        }
    }

    scaled nat = 0;
    scaled str = 0;
    for (int32_t p = list_ptr(b); p != null_pointer; p = link(p)) {
        if (type(p) == whatsit_node && subtype(p) == glyph_node) {
            nat += horizontal ? width(p) : height(p) + depth(p);
        } else if (type(p) == glue_node) {
            nat += width(glue_ptr(p));
            str += stretch(glue_ptr(p));
        }
    }
    scaled size = nat;
    if (s > nat && str > 0) {
        glue_order(b) = normal;
        glue_sign(b) = stretching;
        // The ratio is capped at 1, so parts never separate beyond the least overlap. With
        // connectors of 25 in the example above, nat = 250 and str = 60, so the ratio is 50 / 60
        // and the size 300.
        glue_set(b) = static_cast<double>(std::min(s - nat, str)) / str;
        size = nat + tex_round(str * glue_set(b));
    }
    if (horizontal) width(b) = size;
    else height(b) = size;
    return b;
}

// Adds a glyph at the right end of an hbox or on top of a vbox, and widens the cross dimension
// where needed. The caller sets the total length.
void stack_glyph_into_box(int32_t b, internal_font_number f, int32_t g) {
    const int32_t p = new_glyph_node(f, g);
    if (type(b) == hlist_node) {
        if (list_ptr(b) == null_pointer) {
            list_ptr(b) = p;
        } else {
            int32_t q = list_ptr(b);
            while (link(q) != null_pointer) q = link(q);
            link(q) = p;
        }
        if (height(b) < height(p)) height(b) = height(p);
        if (depth(b) < depth(p)) depth(b) = depth(p);
    } else {
        link(p) = list_ptr(b);
        list_ptr(b) = p;
        height(b) = height(p);
        if (width(b) < width(p)) width(b) = width(p);
    }
}

}  // namespace qx
