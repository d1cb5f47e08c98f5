// PK reader.
#include "tex_pk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Opcodes of the byte stream, compared with the flag byte in read_font. Flag bytes below 240 begin
// a character packet instead, so the high nibble dyn_f runs from 0 to 14. PK_ID is the second byte
// of the preamble, and PK_BITMAP_DYN_F is a dyn_f value, not an opcode.
enum : int {
    PK_XXX1 = 240,
    PK_XXX4 = 243,
    PK_YYY = 244,
    PK_POST = 245,
    PK_NO_OP = 246,
    PK_PRE = 247,
    PK_ID = 89,
    PK_BITMAP_DYN_F = 14,
};

// Why and where reading stopped, with offset counted in bytes from the start of the file. The
// object lives in tex_pk_load, and read_font returns a pointer to it, so the pointer must not
// outlive that call.
struct failure {
    const char* reason;
    size_t offset;
};

// Reads an n-byte big-endian number, n from 1 to 4. There is no bounds check here: read_font
// compares the remaining length before each call.
uint32_t be(const unsigned char* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | p[i];
    return v;
}

// Sign-extends fields shorter than four bytes: the single byte 0xFE gives 254, its top bit is set,
// and filling the upper 24 bits turns it into -2. Four-byte values skip this, since a shift by 32
// would be undefined.
int32_t be_signed(const unsigned char* p, int n) {
    uint32_t v = be(p, n);
    if (n < 4 && (v & (1u << (8 * n - 1)))) v |= ~0u << (8 * n);
    return int32_t(v);
}

// Nibbles of a run-length raster.
struct nibbles {
    const unsigned char* data;
    size_t count;  // nibbles available
    // Counts nibbles, not bytes, and the high nibble of a byte comes first: 0x3A yields 3, then
    // 10.
    size_t next;
    bool get(int& v) {
        if (next >= count) return false;
        const unsigned char b = data[next / 2];
        v = (next % 2 == 0) ? b >> 4 : b & 15;
        next++;
        return true;
    }
};

// One packed number; sets *repeat when repeat counts came before it. False on
// a raster error.
bool packed_num(nibbles& in, int dyn_f, uint32_t& value, int64_t& repeat, int depth = 0) {
    // The first nibble picks the form: 0 opens a long number, 1 to dyn_f is the value itself,
    // dyn_f + 1 to 13 starts a two-nibble value, and 14 or 15 announces a repeat count. repeat is
    // left alone when no count is met.
    int i;
    if (!in.get(i)) return false;
    if (i == 0) {
        // A number led by z zeros has z + 1 hex digits, the first of which is the nonzero nibble
        // that ended the zeros.
        int zeros = 0;
        do {
            if (!in.get(i)) return false;
            zeros++;
        } while (i == 0);
        // Seven zeros mean eight hex digits, as many as the 32 bits of v hold.
        if (zeros > 7) return false;
        uint32_t v = uint32_t(i);
        for (int k = 0; k < zeros; k++) {
            int n;
            if (!in.get(n)) return false;
            v = v * 16 + uint32_t(n);
        }
        // The offset makes this range follow the two-nibble one. With dyn_f 10, the nibbles 0, 2,
        // 3 give v = 35 and the value 35 - 15 + 48 + 10 = 78; the smallest v, 16, gives 59, one
        // more than the two-nibble maximum of 58.
        value = v - 15 + uint32_t(13 - dyn_f) * 16 + uint32_t(dyn_f);
        return true;
    }
    if (i <= dyn_f) {
        value = uint32_t(i);
        return true;
    }
    if (i < 14) {
        int n;
        if (!in.get(n)) return false;
        // Continues after the one-nibble values: with dyn_f 10, nibbles 11, 0 give 11 and nibbles
        // 13, 15 give 2 * 16 + 15 + 10 + 1 = 58.
        value = uint32_t(i - dyn_f - 1) * 16 + uint32_t(n) + uint32_t(dyn_f) + 1;
        return true;
    }
    // A repeat count for the current row, then the run itself.
    if (depth >= 3) return false;
    // 14 is followed by the count as a packed number of its own, while 15 stands for a count of
    // one. The depth limit above keeps a string of such nibbles from recursing without end.
    if (i == 14) {
        uint32_t count;
        if (!packed_num(in, dyn_f, count, repeat, depth + 1)) return false;
        repeat = count;
    } else {
        repeat = 1;
    }
    // The run length still has to be read. If yet another count precedes it, that one overwrites
    // repeat.
    return packed_num(in, dyn_f, value, repeat, depth + 1);
}

// Fills the glyph's bitmap from the raster bytes; false on a raster error.
bool unpack(tex_pk_glyph* g, const unsigned char* raster, size_t length, int dyn_f, bool black_first) {
    const int32_t w = g->w, h = g->h;
    unsigned char* bits = g->bitmap;
    if (dyn_f == PK_BITMAP_DYN_F) {
        // Raw bitmaps have no padding between rows, so bits are counted across the whole glyph: a
        // 3 by 3 glyph has 9 bits and needs 2 bytes. The first pixel is the top bit of the first
        // byte.
        const uint64_t total = uint64_t(w) * uint64_t(h);
        if ((total + 7) / 8 > length) return false;
        for (uint64_t k = 0; k < total; k++) bits[k] = (raster[k / 8] >> (7 - k % 8)) & 1;
        return true;
    }
    nibbles in{raster, length * 2, 0};
    bool black = black_first;
    int32_t row = 0, col = 0;
    // Lives outside the loop because a count may arrive with any run of a row; it has to wait
    // until that row is complete.
    int64_t repeat = 0;
    // Ends as soon as the rows are full, ignoring nibbles left over. Runs of length zero only flip
    // the colour, but each uses up nibbles, so the loop still ends when the data does.
    while (row < h) {
        uint32_t run;
        if (!packed_num(in, dyn_f, run, repeat)) return false;
        // A run may cross row ends. With w = 5, col = 3 and a run of 9, the pieces are 2, 5 and 2
        // pixels, leaving col = 2 two rows further down.
        uint64_t left = run;
        while (left > 0) {
            if (row >= h) return false;  // the run goes on past the last row
            // col is below w here and read_font only passes glyphs with w > 0, so take is at least
            // 1 and the inner loop advances.
            const uint32_t take = left < uint64_t(w - col) ? uint32_t(left) : uint32_t(w - col);
            std::memset(bits + size_t(row) * size_t(w) + size_t(col), black ? 1 : 0, take);
            col += int32_t(take);
            left -= take;
            if (col == w) {
                // The copies must fit below the current row: with h = 10 and row = 7, at most 2
                // are allowed. This check keeps the memcpy inside the bitmap.
                if (repeat > int64_t(h - 1 - row)) return false;
                for (int64_t k = 1; k <= repeat; k++)
                    std::memcpy(bits + size_t(row + k) * size_t(w), bits + size_t(row) * size_t(w), size_t(w));
                // Steps over the finished row and its copies, then clears repeat so that the count
                // serves one row only.
                row += int32_t(repeat) + 1;
                repeat = 0;
                col = 0;
            }
        }
        black = !black;
    }
    return true;
}

// Fills pk from the preamble, then walks the commands until the postamble, turning each character
// packet into a glyph through unpack. Returns NULL on success or &f on failure. A failure leaves
// pk partly filled, and tex_pk_load must free it.
const failure* read_font(tex_pk* pk, const unsigned char* bytes, size_t length, failure& f) {
    auto fail = [&](const char* reason, size_t offset) {
        f = failure{reason, offset};
        return &f;
    };
    if (!tex_pk_is_pk(bytes, length)) return fail("not a PK file", 0);
    size_t pos = 2;
    if (pos >= length) return fail("bad preamble", pos);
    // Length of the preamble comment, which is skipped. The 16 bytes after it hold the design
    // size, checksum and the two resolutions.
    const size_t k = bytes[pos++];
    if (pos + k + 16 > length) return fail("bad preamble", pos);
    pos += k;
    pk->design_size = int32_t(be(bytes + pos, 4));
    pk->checksum = be(bytes + pos + 4, 4);
    pk->hppp = int32_t(be(bytes + pos + 8, 4));
    pk->vppp = int32_t(be(bytes + pos + 12, 4));
    // tex_pk_to_type1 divides by these values. Those with the top bit set turn negative in the
    // conversion and are refused here too.
    if (pk->design_size <= 0 || pk->hppp <= 0 || pk->vppp <= 0) return fail("bad preamble", pos);
    pos += 16;

    for (;;) {
        if (pos >= length) return fail("no postamble", pos);
        // Offset of the flag byte, reported for errors anywhere in this command.
        const size_t at = pos;
        const int flag = bytes[pos++];
        if (flag == PK_POST) return nullptr;
        if (flag >= PK_XXX1 && flag <= PK_XXX4) {
            // The opcode tells how many length bytes follow: 240 has one, 243 has four.
            const int n = flag - PK_XXX1 + 1;
            if (pos + size_t(n) > length) return fail("truncated special", at);
            const uint64_t skip = be(bytes + pos, n);
            pos += size_t(n);
            // Compares with the bytes that remain instead of adding skip to pos, so the sum cannot
            // overflow; pos is already known not to exceed length.
            if (skip > length - pos) return fail("truncated special", at);
            pos += size_t(skip);
            continue;
        }
        if (flag == PK_YYY) {
            if (length - pos < 4) return fail("truncated command", at);
            pos += 4;
            continue;
        }
        if (flag == PK_NO_OP) continue;
        // What is left is a second preamble or a byte above it, neither of which may occur between
        // characters.
        if (flag >= PK_PRE) return fail("unexpected command", at);

        // A character packet.
        const int dyn_f = flag >> 4;
        // Bit 3 gives the colour of the first run; unpack alternates from there. Raw bitmaps do
        // not use it.
        const bool black_first = (flag & 8) != 0;
        const int form = flag & 7;
        // Field sizes of the three forms: short (form 0-3), extended short
        // (4-6) and long (7). The packet length counts from after the code.
        const bool is_long = form == 7;
        const int length_bytes = form < 4 ? 1 : form < 7 ? 2 : 4;
        const int code_bytes = is_long ? 4 : 1;
        const int width_bytes = is_long ? 4 : 3;
        const int escapement_bytes = form < 4 ? 1 : form < 7 ? 2 : 8;
        const int dim_bytes = form < 4 ? 1 : form < 7 ? 2 : 4;
        // Width, escapement, then w, h and the two offsets. The totals are 3 + 1 + 4 = 8 bytes for
        // the short form, 3 + 2 + 8 = 13 for the extended one and 4 + 8 + 16 = 28 for the long
        // one.
        const size_t header = size_t(width_bytes + escapement_bytes + 4 * dim_bytes);  // after the code
        if (size_t(length_bytes + code_bytes) > length - pos) return fail("truncated character", at);
        uint64_t packet_length = be(bytes + pos, length_bytes);
        // The low flag bits extend the packet length upwards: form 2 with length byte 16 gives 2 *
        // 256 + 16 = 528. The long form has a full four-byte length and needs no extension.
        if (!is_long) packet_length += uint64_t(flag & 3) << (8 * length_bytes);
        const uint32_t code = be(bytes + pos + length_bytes, code_bytes);
        pos += size_t(length_bytes + code_bytes);
        // Must come before the field reads below. It also keeps raster_length from going below
        // zero.
        if (header > length - pos || packet_length < header) return fail("truncated character", at);
        const unsigned char* field = bytes + pos + width_bytes + escapement_bytes;
        const uint32_t width = be(bytes + pos, width_bytes);
        const uint32_t w = be(field, dim_bytes);
        const uint32_t h = be(field + dim_bytes, dim_bytes);
        const int32_t hoff = be_signed(field + 2 * dim_bytes, dim_bytes);
        const int32_t voff = be_signed(field + 3 * dim_bytes, dim_bytes);
        if (packet_length > length || packet_length > length - pos) return fail("truncated character", at);
        const unsigned char* raster = bytes + pos + header;
        const size_t raster_length = size_t(packet_length) - header;
        // Moves to the next command before the glyph is examined, so a character skipped below is
        // passed over whole.
        pos += size_t(packet_length);
        // Tested while w and h are still unsigned, so huge values cannot turn negative. It also
        // bounds the bitmap at 4096 * 4096 bytes.
        if (w > TEX_PK_MAX_SIZE || h > TEX_PK_MAX_SIZE) return fail("character too large", at);
        // Codes beyond the glyph table are ignored, and the first packet for a code wins over
        // later ones.
        if (code >= 256 || pk->glyph[code]) continue;

        auto* g = static_cast<tex_pk_glyph*>(std::calloc(1, sizeof(tex_pk_glyph)));
        if (!g) return fail("out of memory", 0);
        g->code = code;
        g->tfm_width = int32_t(width);
        g->w = int32_t(w);
        g->h = int32_t(h);
        g->hoff = hoff;
        g->voff = voff;
        // Stored before the bitmap is allocated and unpacked, so that tex_pk_free also releases
        // this glyph when one of those steps fails.
        pk->glyph[code] = g;
        pk->glyph_count++;
        // A glyph without pixels, such as a space, still counts and keeps its width, but its
        // bitmap stays NULL.
        if (w > 0 && h > 0) {
            g->bitmap = static_cast<unsigned char*>(std::calloc(size_t(w) * size_t(h), 1));
            if (!g->bitmap) return fail("out of memory", 0);
            if (!unpack(g, raster, raster_length, dyn_f, black_first)) return fail("bad raster", at);
        }
    }
}

}  // namespace

int tex_pk_is_pk(const unsigned char* bytes, size_t length) {
    return length >= 2 && bytes[0] == PK_PRE && bytes[1] == PK_ID ? 1 : 0;
}

tex_pk* tex_pk_load(const unsigned char* bytes, size_t length, char* message, size_t message_size) {
    failure f{};
    auto* pk = static_cast<tex_pk*>(std::calloc(1, sizeof(tex_pk)));
    // If the font itself cannot be allocated, f is filled in place so both failures share the
    // reporting below.
    const failure* failed = pk ? read_font(pk, bytes, length, f) : &(f = failure{"out of memory", 0});
    if (!failed) return pk;
    if (message && message_size)
        std::snprintf(message, message_size, "%s (offset %ld)", failed->reason, long(failed->offset));
    tex_pk_free(pk);
    return nullptr;
}

// Accepts NULL and a partly filled font, as left by a failed read_font.
void tex_pk_free(tex_pk* pk) {
    if (!pk) return;
    for (tex_pk_glyph* g : pk->glyph) {
        if (!g) continue;
        std::free(g->bitmap);
        std::free(g);
    }
    std::free(pk);
}

const char* tex_pk_glyph_name(uint32_t code, char* buffer) {
    static const char* const ascii_names[94] = {"exclam",
                                                "quotedbl",
                                                "numbersign",
                                                "dollar",
                                                "percent",
                                                "ampersand",
                                                "quotesingle",
                                                "parenleft",
                                                "parenright",
                                                "asterisk",
                                                "plus",
                                                "comma",
                                                "hyphen",
                                                "period",
                                                "slash",
                                                "zero",
                                                "one",
                                                "two",
                                                "three",
                                                "four",
                                                "five",
                                                "six",
                                                "seven",
                                                "eight",
                                                "nine",
                                                "colon",
                                                "semicolon",
                                                "less",
                                                "equal",
                                                "greater",
                                                "question",
                                                "at",
                                                "A",
                                                "B",
                                                "C",
                                                "D",
                                                "E",
                                                "F",
                                                "G",
                                                "H",
                                                "I",
                                                "J",
                                                "K",
                                                "L",
                                                "M",
                                                "N",
                                                "O",
                                                "P",
                                                "Q",
                                                "R",
                                                "S",
                                                "T",
                                                "U",
                                                "V",
                                                "W",
                                                "X",
                                                "Y",
                                                "Z",
                                                "bracketleft",
                                                "backslash",
                                                "bracketright",
                                                "asciicircum",
                                                "underscore",
                                                "grave",
                                                "a",
                                                "b",
                                                "c",
                                                "d",
                                                "e",
                                                "f",
                                                "g",
                                                "h",
                                                "i",
                                                "j",
                                                "k",
                                                "l",
                                                "m",
                                                "n",
                                                "o",
                                                "p",
                                                "q",
                                                "r",
                                                "s",
                                                "t",
                                                "u",
                                                "v",
                                                "w",
                                                "x",
                                                "y",
                                                "z",
                                                "braceleft",
                                                "bar",
                                                "braceright",
                                                "asciitilde"};
    // The table starts at code 33, so 65 gives index 32, "A".
    if (code >= 33 && code <= 126) return ascii_names[code - 33];
    // The mask limits the result to "x", six digits and the terminator, well within 16 bytes. Code
    // 200 becomes "xC8". The returned pointer is then the caller's buffer, so the next call with
    // the same buffer overwrites the name.
    std::snprintf(buffer, 16, "x%02X", unsigned(code & 0xFFFFFFu));
    return buffer;
}
