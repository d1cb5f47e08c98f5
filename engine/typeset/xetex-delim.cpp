// Delimiters and extensible glyphs.
#include "xetex-delim.h"

#include "xetex.h"
#include "xetex-stub.h"

namespace qx {

namespace {

constexpr uint16_t list_tag = 2;
constexpr uint16_t ext_tag = 3;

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
    height(b) = height(p);
}

// A TFM extensible character of at least height plus depth v, from recipe r.
int32_t build_extensible(internal_font_number f, const four_quarters& r, scaled v) {
    const int32_t b = new_null_box();
    type(b) = vlist_node;
    const uint16_t top = r.s3, mid = r.s2, bot = r.s1, rep = r.s0;
    const scaled u = height_plus_depth(f, rep);
    scaled w = 0;
    const memory_word& q = char_info(f, rep);
    width(b) = char_width(f, q) + char_italic(f, q);
    if (bot != 0) w += height_plus_depth(f, bot);
    if (mid != 0) w += height_plus_depth(f, mid);
    if (top != 0) w += height_plus_depth(f, top);
    int32_t n = 0;
    if (u > 0) {
        while (w < v) {
            w += u;
            ++n;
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
    depth(b) = w - height(b);
    return b;
}

}  // namespace

int32_t var_delimiter(int32_t d, int32_t s, scaled v) {
    internal_font_number f = 0;
    int32_t c = 0;
    scaled w = 0;
    four_quarters q = null_character;
    bool large_attempt = false;
    int32_t z = mem[d].b16.s3 & 0xFF;
    int32_t x = mem[d].b16.s2 + 65536 * (mem[d].b16.s3 >> 8);
    for (;;) {
        if (z != 0 || x != 0) {
            z = z + s + script_size;
            do {
                z -= script_size;
                const internal_font_number g = static_cast<internal_font_number>(fam_fnt(z));
                if (g == 0) continue;
                if (is_native_font(g)) not_implemented("OpenType math delimiters");
                int32_t y = x;
                if (y < font_bc[g] || y > font_ec[g]) continue;
                for (;;) {
                    q = char_info(g, y).b16;
                    if (q.s3 == 0) break;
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
    if (f != 0) {
        if (tag(q) == ext_tag) b = build_extensible(f, font_info[exten_base[f] + q.s0].b16, v);
        else b = char_box(f, c);
    } else {
        b = new_null_box();
        width(b) = dimen_par(null_delimiter_space_code);
    }
    shift_amount(b) = half(height(b) - depth(b)) - param(22, fam_fnt(2 + s));
    return b;
}

int32_t char_box(internal_font_number f, int32_t c) {
    if (is_native_font(f)) not_implemented("char_box of a native font");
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

int32_t build_opentype_assembly(internal_font_number /*f*/, GlyphAssembly* /*a*/, scaled /*s*/, bool /*horizontal*/) {
    not_implemented("build_opentype_assembly");
}
void stack_glyph_into_box(int32_t /*b*/, internal_font_number /*f*/, int32_t /*g*/) {
    not_implemented("stack_glyph_into_box");
}

}  // namespace qx
