// Tracing a PK font into a Type 1 font in PFB form. Every glyph's outline is
// the boundary of its black pixels, circled counter-clockwise (holes
// clockwise), with straight lines only.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tex_pk.h"

namespace {

// A growing byte buffer that remembers whether anything failed.
struct bytebuf {
    // Owned and freed by the destructor, so tex_pk_to_type1 clears this pointer when it hands the
    // finished font to its caller.
    unsigned char* data = nullptr;
    size_t len = 0;
    size_t cap = 0;
    // Once set it stays set and put does nothing more, so a caller can append a whole series of
    // pieces and test once at the end.
    bool failed = false;
    ~bytebuf() { std::free(data); }

    void put(const void* bytes, size_t n) {
        if (failed) return;
        if (len + n > cap) {
            size_t c = cap ? cap : 1024;
            while (c < len + n) c *= 2;
            // Kept in a separate variable because a failed realloc leaves the old block allocated;
            // data must still point to it for the destructor.
            auto* grown = static_cast<unsigned char*>(std::realloc(data, c));
            if (!grown) {
                failed = true;
                return;
            }
            data = grown;
            cap = c;
        }
        std::memcpy(data + len, bytes, n);
        len += n;
    }
    void put_byte(int b) {
        unsigned char c = static_cast<unsigned char>(b);
        put(&c, 1);
    }
    void put_text(const char* text) { put(text, std::strlen(text)); }
};

// Formatted append; a piece of 512 bytes or more fails the buffer.
__attribute__((format(printf, 2, 3))) void printf_(bytebuf& b, const char* format, ...) {
    char piece[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(piece, sizeof piece, format, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, so this catches truncation before
    // a cut piece is appended.
    if (n < 0 || size_t(n) >= sizeof piece) {
        b.failed = true;
        return;
    }
    b.put(piece, size_t(n));
}

// Charstring operators.
enum : int {
    CS_HSBW = 13,
    CS_CLOSEPATH = 9,
    CS_HLINETO = 6,
    CS_VLINETO = 7,
    CS_RMOVETO = 21,
    CS_ENDCHAR = 14,
    CS_RETURN = 11,
    CS_ESCAPE = 12,
    CS_CALLOTHERSUBR = 16,  // after the escape
    CS_POP = 17,
    CS_SETCURRENTPOINT = 33,
};

// Writes a Type 1 charstring number in one, two or five bytes, depending on its size. 100 becomes
// the byte 239. 1000 becomes 892 after the subtraction, hence 3 + 247 = 250 and 124; -1000 gives
// 254 and 124.
void cs_num(bytebuf& b, long v) {
    if (v >= -107 && v <= 107) {
        b.put_byte(int(v + 139));
    } else if (v >= 108 && v <= 1131) {
        v -= 108;
        b.put_byte(int(v / 256 + 247));
        b.put_byte(int(v % 256));
    } else if (v >= -1131 && v <= -108) {
        v = -v - 108;
        b.put_byte(int(v / 256 + 251));
        b.put_byte(int(v % 256));
    } else {
        // The long form is the byte 255 and the 32-bit two's complement value, high byte first.
        const uint32_t u = uint32_t(int32_t(v));
        b.put_byte(255);
        for (int shift = 24; shift >= 0; shift -= 8) b.put_byte(int((u >> shift) & 0xFF));
    }
}

void cs_escape(bytebuf& b, int op) {
    b.put_byte(CS_ESCAPE);
    b.put_byte(op);
}

// Type 1 encryption: r is the running key.
void encrypt(unsigned char* bytes, size_t n, uint16_t r) {
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(bytes[i] ^ (r >> 8));
        // The next key depends on the encrypted byte, so the bytes have to be handled in order.
        // With key 4330 a zero byte becomes 16, the key becomes (16 + 4330) * 52845 + 22719 modulo
        // 65536 = 48945, and a second zero byte becomes 191.
        r = uint16_t((c + r) * 52845u + 22719u);
        bytes[i] = c;
    }
}

enum : uint16_t { EEXEC_KEY = 55665, CHARSTRING_KEY = 4330 };
// Has to agree with the /lenIV entry written into the Private dictionary, which tells the
// interpreter how many leading bytes to drop.
enum : int { LEN_IV = 4 };

// Writes "<n> RD " and the charstring with its four leading bytes, encrypted.
void put_charstring(bytebuf& out, const bytebuf& cs) {
    if (cs.failed) {
        out.failed = true;
        return;
    }
    // The count covers the leading bytes as well, since RD reads exactly this many bytes after the
    // single space.
    const size_t n = cs.len + LEN_IV;
    printf_(out, "%zu RD ", n);
    if (out.failed) return;
    // encrypt works in place, so it gets a copy with the leading bytes in front and cs stays as it
    // was.
    bytebuf plain;
    const unsigned char zeros[LEN_IV] = {};
    plain.put(zeros, LEN_IV);
    plain.put(cs.data, cs.len);
    if (plain.failed) {
        out.failed = true;
        return;
    }
    encrypt(plain.data, plain.len, CHARSTRING_KEY);
    out.put(plain.data, plain.len);
}

// Rounds to nearest, halves away from zero, within the range of a charstring
// number (coordinates of absurd offsets or resolutions are pinned there).
long round_half_away(double v) {
    // Written as a negated comparison so that NaN also lands here; it becomes 0, while values that
    // are too small become the lowest 32-bit number.
    if (!(v > -2147483648.0)) return v != v ? 0 : -2147483647L - 1;
    if (v >= 2147483647.0) return 2147483647L;
    return std::lround(v);
}

// Directions: 0 right, 1 up, 2 left, 3 down (y up); bit 2^d at the starting corner.
const int dir_di[4] = {1, 0, -1, 0};
// Up is -1 because rows are counted downwards.
const int dir_dj[4] = {0, -1, 0, 1};

// Walks the grid of pixel corners, which has one more column and one more row than the bitmap.
// trace first notes the boundary edges at the corners they start from, then follows them into
// closed contours; move and seg_flush join steps along one axis into a single line operator.
struct tracer {
    const tex_pk_glyph* g;
    // Character space units, thousandths of the design size, per pixel.
    double sx, sy;
    bytebuf& cs;
    // pending segment
    int seg_axis = -1;  // 0 horizontal, 1 vertical
    long seg_length = 0;

    // Each corner is rounded from its absolute position and steps are differences of rounded
    // corners, so errors do not add up. With sx = 2.5 and hoff = 1, corners 1, 2 and 3 lie at 0, 3
    // and 5, giving steps of 3 and 2.
    long x_of(int c) const { return round_half_away(sx * (double(c) - double(g->hoff))); }
    long y_of(int r) const { return round_half_away(sy * (double(g->voff) - double(r))); }

    // Does nothing when no segment is pending, so it can be called at every change of axis and at
    // the end of a contour.
    void seg_flush() {
        if (seg_axis < 0) return;
        cs_num(cs, seg_length);
        cs.put_byte(seg_axis == 0 ? CS_HLINETO : CS_VLINETO);
        seg_axis = -1;
        seg_length = 0;
    }
    void move(int axis, long length) {
        // At small scales a pixel can round to no width at all. Dropping the step here keeps the
        // pending segment open, so the next step on the same axis still joins it.
        if (length == 0) return;
        if (axis != seg_axis) seg_flush();
        seg_axis = axis;
        seg_length += length;
    }

    // Writes every contour; false when a boundary cannot be followed.
    bool trace() {
        const int w = g->w, h = g->h;
        const int cols = w + 1;
        unsigned char* edges = static_cast<unsigned char*>(std::calloc(size_t(cols) * size_t(h + 1), 1));
        if (!edges) return false;
        // Pixels outside the bitmap count as white, which gives glyphs touching the border their
        // outer edges.
        auto black = [&](int c, int r) { return c >= 0 && c < w && r >= 0 && r < h && g->bitmap[size_t(r) * w + c]; };
        auto at = [&](int c, int r) -> unsigned char& { return edges[size_t(r) * size_t(cols) + size_t(c)]; };
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++) {
                if (!black(c, r)) continue;
                // Edges are directed with the black pixel on their left. A lone pixel at (0, 0)
                // gives right from corner (0, 1), up from (1, 1), left from (1, 0) and down from
                // (0, 0), which is a counter-clockwise square.
                if (!black(c, r + 1)) at(c, r + 1) |= 1;
                if (!black(c + 1, r)) at(c + 1, r + 1) |= 2;
                if (!black(c, r - 1)) at(c + 1, r) |= 4;
                if (!black(c - 1, r)) at(c, r) |= 8;
            }
        bool ok = true;
        // Start of the previous contour. The walk ends where it began, so this is also the current
        // point from which the next rmoveto is measured; the first one starts from the origin set
        // by hsbw with side bearing 0.
        long prev_x = 0, prev_y = 0;
        for (int r = 0; r <= h && ok; r++)
            for (int c = 0; c <= w && ok; c++) {
                // Repeated because two contours can leave the same corner, where black pixels
                // touch only diagonally.
                while (at(c, r) && ok) {
                    const long x0 = x_of(c), y0 = y_of(r);
                    cs_num(cs, x0 - prev_x);
                    cs_num(cs, y0 - prev_y);
                    cs.put_byte(CS_RMOVETO);
                    prev_x = x0;
                    prev_y = y0;
                    int d = 0;
                    while (!(at(c, r) & (1 << d))) d++;
                    int ci = c, ri = r;
                    for (;;) {
                        // Each edge is removed as it is walked, so none is drawn twice and the
                        // loop must end.
                        at(ci, ri) &= static_cast<unsigned char>(~(1 << d));
                        const int cn = ci + dir_di[d], rn = ri + dir_dj[d];
                        if (d % 2 == 0)
                            move(0, x_of(cn) - x_of(ci));
                        else
                            move(1, y_of(rn) - y_of(ri));
                        ci = cn;
                        ri = rn;
                        if (ci == c && ri == r) break;
                        // Turn left if possible, else go straight on, else turn right.
                        const unsigned char here = at(ci, ri);
                        // With black on the left, a left turn stays on the same pixel. Pixels that
                        // touch only at a corner are therefore traced as separate contours.
                        const int choices[3] = {(d + 1) % 4, d, (d + 3) % 4};
                        int next = -1;
                        for (int choice : choices)
                            if (here & (1 << choice)) {
                                next = choice;
                                break;
                            }
                        if (next < 0) {
                            ok = false;
                            break;
                        }
                        d = next;
                    }
                    // Writes the last line before the path is closed; otherwise it would run into
                    // the next contour.
                    seg_flush();
                    cs.put_byte(CS_CLOSEPATH);
                }
            }
        std::free(edges);
        return ok;
    }
};

// Appends one PFB segment: the marker 128, the type (1 for text, 2 for binary), the length in four
// bytes with the low byte first, then the body. A length of 1000 is written as 232, 3, 0, 0. A
// failed body fails the output too.
void pfb_segment(bytebuf& out, int type, const bytebuf& body) {
    out.put_byte(128);
    out.put_byte(type);
    const uint32_t n = uint32_t(body.len);
    for (int i = 0; i < 4; i++) out.put_byte(int((n >> (8 * i)) & 0xFF));
    if (body.failed) out.failed = true;
    out.put(body.data, body.len);
}

// Builds the first four subroutines, which Type 1 reserves for flex and hint replacement. The
// glyphs written here use neither and call none of them.
void make_subr(bytebuf& cs, int which) {
    switch (which) {
        case 0:  // 3 0 callothersubr pop pop setcurrentpoint return
            cs_num(cs, 3);
            cs_num(cs, 0);
            cs_escape(cs, CS_CALLOTHERSUBR);
            cs_escape(cs, CS_POP);
            cs_escape(cs, CS_POP);
            cs_escape(cs, CS_SETCURRENTPOINT);
            cs.put_byte(CS_RETURN);
            break;
        case 1:  // 0 1 callothersubr return
        case 2:  // 0 2 callothersubr return
            cs_num(cs, 0);
            cs_num(cs, which);
            cs_escape(cs, CS_CALLOTHERSUBR);
            cs.put_byte(CS_RETURN);
            break;
        default:  // return
            cs.put_byte(CS_RETURN);
            break;
    }
}

}  // namespace

int tex_pk_to_type1(const tex_pk* pk, const char* font_name, unsigned char** pfb, size_t* pfb_length) {
    // The resolutions and design size are divisors below, so zero must not get past this point.
    if (!pk || pk->glyph_count <= 0 || pk->design_size <= 0 || pk->hppp <= 0 || pk->vppp <= 0) return -1;

    char name[64];
    const char* given = font_name && *font_name ? font_name : "PKFont";
    size_t n = 0;
    // Only letters, digits and hyphens survive, at most 63 of them, because the name goes
    // unescaped into PostScript names and strings. "cmr10.600pk" becomes "cmr10-600pk".
    for (; given[n] && n < 63; n++) {
        const char c = given[n];
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        name[n] = keep ? c : '-';
    }
    name[n] = 0;

    // The design size has 20 fraction bits and the resolutions have 16. At 10 points and about
    // 8.302 pixels per point (600 dpi), the em is 83.02 pixels wide, so one pixel is about 12.045
    // units.
    const double ds = double(pk->design_size) / 1048576.0;
    const double px = double(pk->hppp) / 65536.0, py = double(pk->vppp) / 65536.0;
    const double sx = 1000.0 / (ds * px), sy = 1000.0 / (ds * py);

    long bbox[4] = {0, 0, 0, 0};
    bool any = false;
    for (const tex_pk_glyph* g : pk->glyph) {
        if (!g || g->w <= 0 || g->h <= 0) continue;
        // Uses the same products and rounding as the tracer's x_of and y_of, so the box meets the
        // outer corners of the outlines exactly.
        const long x0 = round_half_away(sx * -double(g->hoff)),
                   y0 = round_half_away(sy * (double(g->voff) - double(g->h)));
        const long x1 = round_half_away(sx * (double(g->w) - double(g->hoff))),
                   y1 = round_half_away(sy * double(g->voff));
        // any makes the first inked glyph replace the initial zeros; otherwise the box would
        // include the origin even when no glyph reaches it.
        if (!any || x0 < bbox[0]) bbox[0] = x0;
        if (!any || y0 < bbox[1]) bbox[1] = y0;
        if (!any || x1 > bbox[2]) bbox[2] = x1;
        if (!any || y1 > bbox[3]) bbox[3] = y1;
        any = true;
    }

    bytebuf clear;
    printf_(clear, "%%!PS-AdobeFont-1.0: %s 001.000\n", name);
    clear.put_text("%% Traced from the TeX PK bitmaps of the same name.\n");
    clear.put_text("11 dict begin\n");
    printf_(clear,
            "/FontInfo 2 dict dup begin /FullName (%s) readonly def /FamilyName (%s) readonly def end readonly def\n",
            name, name);
    printf_(clear, "/FontName /%s def\n", name);
    clear.put_text("/PaintType 0 def\n/FontType 1 def\n");
    clear.put_text("/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n");
    clear.put_text("/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n");
    char buffer[16];
    for (const tex_pk_glyph* g : pk->glyph)
        if (g) printf_(clear, "dup %d /%s put\n", int(g->code), tex_pk_glyph_name(g->code, buffer));
    clear.put_text("readonly def\n");
    printf_(clear, "/FontBBox {%ld %ld %ld %ld} readonly def\n", bbox[0], bbox[1], bbox[2], bbox[3]);
    clear.put_text("currentdict end\ncurrentfile eexec\n");

    bytebuf priv;
    // eexec discards the first four decrypted bytes. Zeros will do: the first one encrypts to 217,
    // which is neither white space nor a hex digit, so the section is recognised as binary.
    const unsigned char zeros[4] = {};
    priv.put(zeros, 4);
    priv.put_text("dup /Private 8 dict dup begin\n");
    priv.put_text("/RD{string currentfile exch readstring pop}executeonly def\n");
    priv.put_text("/ND{noaccess def}executeonly def\n");
    priv.put_text("/NP{noaccess put}executeonly def\n");
    // The fixed entries of every Type 1 Private dictionary; 5839 is the format's
    // constant, not a secret.
    priv.put_text("/BlueValues [] ND\n/MinFeature {16 16} ND\n/password 5839 def\n/lenIV 4 def\n");
    priv.put_text("/Subrs 4 array\n");
    for (int i = 0; i < 4; i++) {
        bytebuf cs;
        make_subr(cs, i);
        printf_(priv, "dup %d ", i);
        put_charstring(priv, cs);
        priv.put_text(" NP\n");
    }
    priv.put_text("ND\n");
    // One more than the glyph count, for .notdef.
    printf_(priv, "2 index /CharStrings %d dict dup begin\n", pk->glyph_count + 1);
    {
        bytebuf cs;
        cs_num(cs, 0);
        cs_num(cs, 0);
        cs.put_byte(CS_HSBW);
        cs.put_byte(CS_ENDCHAR);
        priv.put_text("/.notdef ");
        put_charstring(priv, cs);
        priv.put_text(" ND\n");
    }
    for (const tex_pk_glyph* g : pk->glyph) {
        if (!g) continue;
        bytebuf cs;
        cs_num(cs, 0);
        // tfm_width is a fraction of the design size with 20 fraction bits: 524288 is 0.5 and
        // gives a width of 500.
        cs_num(cs, round_half_away(double(g->tfm_width) / 1048576.0 * 1000.0));
        cs.put_byte(CS_HSBW);
        if (g->w > 0 && g->h > 0) {
            tracer t{g, sx, sy, cs};
            if (!t.trace()) return -1;
        }
        cs.put_byte(CS_ENDCHAR);
        printf_(priv, "/%s ", tex_pk_glyph_name(g->code, buffer));
        put_charstring(priv, cs);
        priv.put_text(" ND\n");
    }
    priv.put_text("end\nend\nreadonly put\nnoaccess put\n");
    priv.put_text("dup /FontName get exch definefont pop\nmark currentfile closefile\n");
    if (priv.failed) return -1;
    // This second layer covers the charstrings, already encrypted under their own key, and the
    // text around them. It has to come after the last append, because the key runs through the
    // whole section.
    encrypt(priv.data, priv.len, EEXEC_KEY);

    bytebuf trailer;
    for (int i = 0; i < 8; i++) trailer.put_text("0000000000000000000000000000000000000000000000000000000000000000\n");
    // Removes the mark that the end of the encrypted section pushed before closing the file.
    trailer.put_text("cleartomark\n");

    bytebuf out;
    pfb_segment(out, 1, clear);
    pfb_segment(out, 2, priv);
    pfb_segment(out, 1, trailer);
    // Marker and type 3 end the PFB file; this segment has no length or body.
    out.put_byte(128);
    out.put_byte(3);
    if (out.failed) return -1;
    *pfb = out.data;
    *pfb_length = out.len;
    // The caller now owns the block, so the destructor must not free it.
    out.data = nullptr;
    return 0;
}
