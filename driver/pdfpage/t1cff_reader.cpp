// Reading a Type 1 program: eexec decryption, the font-wide values of the
// cleartext and private parts, the subroutines and the CharStrings entries.
// Every scan is bounded by the end of its text, and every decimal read from
// the program is checked before it sizes or indexes anything.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "t1cff_glyph.h"

namespace t1cff {

namespace {

// Both layers use the same cipher and differ only in this starting state, so decrypt() serves the
// private part as a whole and then each charstring inside it.
constexpr uint16_t kEexecKey = 55665;
constexpr uint16_t kCharstringKey = 4330;

// Decrypts in place. The state for the next byte comes from the encrypted byte, so c is saved
// before it is overwritten, and decryption has to start at the first byte of a run. With the eexec
// key the first byte is XORed with 55665 >> 8 = 217.
void decrypt(unsigned char* bytes, size_t length, uint16_t r) {
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = bytes[i];
        bytes[i] = static_cast<unsigned char>(c ^ (r >> 8));
        r = static_cast<uint16_t>((c + r) * 52845u + 22719u);
    }
}

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
// The whitespace of key values: tab, line feed, carriage return, space.
bool is_value_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
// PostScript whitespace, as between CharStrings entries.
bool is_ps_space(char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The first occurrence of `key` in [text, text + length) that is not followed
// by a letter or digit: the offset just after it, or -1.
long find_key(const char* text, size_t length, const char* key) {
    const size_t n = std::strlen(key);
    // Returning here for a key longer than the text also covers a null text of length 0, which
    // open_font passes when there is no cleartext.
    if (n == 0 || n > length) return -1;
    const char* p = text;
    const char* const end = text + length;
    while (static_cast<size_t>(end - p) >= n) {
        p = static_cast<const char*>(memmem(p, size_t(end - p), key, n));
        if (!p) return -1;
        const char* after = p + n;
        // A longer name with the same beginning is passed over: "/Subrs" does not match inside
        // "/SubrsX". The search then resumes one byte further on.
        if (after == end || !is_alnum(*after)) return after - text;
        p++;
    }
    return -1;
}

// strtod over a token of at most 47 characters; false when nothing converts.
// Non-finite results ("inf", "nan") count as not converting: the CFF number
// encodings have no form for them.
bool token_number(const char* start, size_t length, double* value) {
    // strtod needs a terminated string and the text has explicit bounds, so the token is copied
    // first; 47 characters plus the terminator fill the array.
    char token[48];
    if (length > 47) length = 47;
    std::memcpy(token, start, length);
    token[length] = 0;
    char* stop = nullptr;
    const double v = std::strtod(token, &stop);
    // strtod accepts "inf" and "nan", and those return true here, so read_array and get_num test
    // the value with isfinite themselves.
    if (stop == token) return false;
    *value = v;
    return true;
}

// A non-negative decimal at text[*pos] (after spaces when `skip` is set), or
// -1 when no digit follows or the value passes INT_MAX.
long read_decimal(const char* text, size_t length, size_t* pos, bool skip = true) {
    // Works on a copy of the position, so *pos stays where it was when -1 is returned.
    size_t p = *pos;
    if (skip)
        while (p < length && is_value_space(text[p])) p++;
    if (p >= length || !std::isdigit(static_cast<unsigned char>(text[p]))) return -1;
    long v = 0;
    while (p < length && std::isdigit(static_cast<unsigned char>(text[p]))) {
        v = v * 10 + (text[p] - '0');
        // Tested after each digit, so v is bounded before the next multiplication; "2147483648"
        // gives -1.
        if (v > INT_MAX) return -1;
        p++;
    }
    *pos = p;
    return v;
}

// Reads the array after a key (at `pos`); -1 when no array starts there.
int read_array(const char* text, size_t length, size_t pos, double* values, int max, bool* all_finite) {
    while (pos < length && is_value_space(text[pos])) pos++;
    if (pos >= length || (text[pos] != '[' && text[pos] != '{')) return -1;
    pos++;
    int stored = 0;
    *all_finite = true;
    // Each pass consumes at least one character, so the loop ends. A token that does not start
    // with a number, such as a PostScript operator, ends the array and keeps the values before it.
    for (;;) {
        while (pos < length && is_value_space(text[pos])) pos++;
        if (pos >= length || text[pos] == ']' || text[pos] == '}') break;
        size_t end = pos;
        while (end < length && end - pos < 47 && !is_value_space(text[end]) && text[end] != ']' && text[end] != '}')
            end++;
        double v;
        if (!token_number(text + pos, end - pos, &v)) break;
        if (!std::isfinite(v)) *all_finite = false;
        // Values past max are still parsed, and still count for all_finite, but are not stored.
        if (stored < max) values[stored++] = v;
        pos = end;
    }
    return stored;
}

}  // namespace

int get_array(const char* text, size_t length, const char* key, double* values, int max) {
    const long at = find_key(text, length, key);
    if (at < 0) return 0;
    bool finite = true;
    const int n = read_array(text, length, size_t(at), values, max, &finite);
    // values may already have been written when this returns 0, so a caller must go by the count
    // and not by the array.
    return n > 0 && finite ? n : 0;
}

int get_num(const char* text, size_t length, const char* key, double* value) {
    const long at = find_key(text, length, key);
    if (at < 0) return 0;
    size_t pos = size_t(at);
    while (pos < length && is_value_space(text[pos])) pos++;
    // Some keys hold their number in an array: for "/StdHW [50]" the result is 50, the first
    // element. A non-finite element anywhere in the array makes the key count as absent.
    if (pos < length && (text[pos] == '[' || text[pos] == '{')) {
        double first[4];
        bool finite = true;
        if (read_array(text, length, pos, first, 4, &finite) < 1 || !finite) return 0;
        *value = first[0];
        return 1;
    }
    size_t end = pos;
    while (end < length && end - pos < 47 && text[end] != '\n' && text[end] != '\r' && text[end] != ' ') end++;
    const size_t n = end - pos;
    // PostScript booleans are read as 1 and 0, which lets read_private_values fetch /ForceBold
    // through the same function.
    if (n == 4 && std::memcmp(text + pos, "true", 4) == 0) {
        *value = 1;
        return 1;
    }
    if (n >= 5 && std::memcmp(text + pos, "false", 5) == 0) {
        *value = 0;
        return 1;
    }
    double v;
    if (!token_number(text + pos, n, &v) || !std::isfinite(v)) return 0;
    *value = v;
    return 1;
}

std::vector<unsigned char> dup_cs(const unsigned char* bytes, size_t length, int len_iv) {
    std::vector<unsigned char> out(bytes, bytes + length);
    if (len_iv >= 0) {
        // The leading bytes are dropped only after decryption, because the cipher state of the
        // first real byte depends on them. A program shorter than len_iv comes out empty: 3 bytes
        // with a len_iv of 4 leave none.
        decrypt(out.data(), out.size(), kCharstringKey);
        out.erase(out.begin(), out.begin() + long(std::min(size_t(len_iv), out.size())));
    }
    return out;
}

namespace {

// The Subrs entries "dup <index> <length> RD <bytes> NP" between `from` and
// the CharStrings key. Reading stops at the first entry that cannot be read;
// what was read is kept.
void read_subrs(t1cff_font* f, const char* text, size_t from, size_t limit) {
    size_t pos = from;
    const long count = read_decimal(text, limit, &pos);
    // The declared count sizes the vector, so it is bounded before resize().
    if (count < 1 || count > 65535) return;
    f->subrs.resize(size_t(count));
    for (long k = 0; k < count; k++) {
        // The offset returned is relative to pos, hence the addition below. Searching for "dup"
        // steps over whatever closes the previous entry, whether NP or its spelled-out form.
        const long at = find_key(text + pos, limit - pos, "dup");
        if (at < 0) return;
        pos += size_t(at);
        const long index = read_decimal(text, limit, &pos);
        const long n = read_decimal(text, limit, &pos);
        if (index < 0 || n < 0) return;
        while (pos < limit && text[pos] == ' ') pos++;
        while (pos < limit && text[pos] != ' ') pos++;  // RD
        // Exactly one separator is skipped: the binary data start right after it and may
        // themselves begin with a space byte.
        pos++;
        // pos can be one past limit after the increment, so that is tested first; otherwise limit
        // - pos would wrap around.
        if (pos > limit || size_t(n) > limit - pos) return;
        const unsigned char* data = reinterpret_cast<const unsigned char*>(text + pos);
        // The first definition of an index wins. An entry with an index beyond the count is not
        // stored, but its bytes are still stepped over.
        if (index < count && !f->subrs[size_t(index)].defined) {
            f->subrs[size_t(index)].bytes = dup_cs(data, size_t(n), f->len_iv);
            f->subrs[size_t(index)].defined = true;
        }
        // Jumping over the program keeps bytes in it that happen to spell "dup" from being taken
        // for the next entry.
        pos += size_t(n);
    }
}

// The CharStrings entries "/<name> <length> RD <bytes> ND" from `pos`; returns
// where they end.
size_t read_glyphs(t1cff_font* f, const char* text, size_t length, size_t pos) {
    for (;;) {
        // Whitespace and % comments may alternate, so both are skipped until neither is found.
        for (;;) {
            while (pos < length && is_ps_space(text[pos])) pos++;
            if (pos < length && text[pos] == '%') {
                while (pos < length && text[pos] != '\n' && text[pos] != '\r') pos++;
                continue;
            }
            break;
        }
        // The normal way out: after the last glyph comes "end", which does not start with a slash.
        // The caller checks that it is there.
        if (pos >= length || text[pos] != '/') return pos;
        const size_t entry = pos;
        size_t name_end = pos + 1;
        while (name_end < length && text[name_end] != '\t' && text[name_end] != '\n' && text[name_end] != '\r' &&
               text[name_end] != ' ')
            name_end++;
        size_t p = name_end;
        while (p < length && text[p] == ' ') p++;
        const long n = read_decimal(text, length, &p, false);
        while (p < length && text[p] == ' ') p++;
        while (p < length && text[p] != ' ') p++;  // RD
        p++;
        // Returning the start of the damaged entry leaves the caller looking at "/" instead of
        // "end", so open_font refuses the whole font. Damaged subroutines are treated differently:
        // read_subrs keeps what it has.
        if (n < 0 || p > length || size_t(n) > length - p) return entry;
        t1cff_glyph_entry g;
        g.name.assign(text + entry + 1, name_end - entry - 1);
        g.program.bytes = dup_cs(reinterpret_cast<const unsigned char*>(text + p), size_t(n), f->len_iv);
        g.program.defined = true;
        // Entries stay in file order, and a repeated name is added again.
        f->glyphs.push_back(std::move(g));
        pos = p + size_t(n);
        while (pos < length && text[pos] == ' ') pos++;
        while (pos < length && !is_ps_space(text[pos])) pos++;  // ND
    }
}

// The text given here stops before the subroutines, or before the CharStrings key if there are
// none, so binary program bytes cannot pass for a key.
void read_private_values(t1cff_font* f, const char* text, size_t length) {
    f->blue_values_count = get_array(text, length, "/BlueValues", f->blue_values, 16);
    f->other_blues_count = get_array(text, length, "/OtherBlues", f->other_blues, 12);
    f->family_blues_count = get_array(text, length, "/FamilyBlues", f->family_blues, 16);
    f->family_other_blues_count = get_array(text, length, "/FamilyOtherBlues", f->family_other_blues, 12);
    f->stem_snap_h_count = get_array(text, length, "/StemSnapH", f->stem_snap_h, 16);
    f->stem_snap_v_count = get_array(text, length, "/StemSnapV", f->stem_snap_v, 16);
    // The position of a key is its index in scalar and scalar_present, so the order must match the
    // scalar indices of t1cff_font.
    static const char* const keys[t1cff_font::SCALAR_COUNT] = {"/StdHW",    "/StdVW",    "/BlueScale",
                                                              "/BlueShift", "/BlueFuzz", "/ExpansionFactor"};
    for (int k = 0; k < t1cff_font::SCALAR_COUNT; k++)
        f->scalar_present[k] = get_num(text, length, keys[k], &f->scalar[k]) != 0;
    double v;
    if (get_num(text, length, "/ForceBold", &v)) {
        f->force_bold_present = true;
        f->force_bold = v != 0;
    }
    // The range is tested before the cast, since converting a double that does not fit an int is
    // undefined.
    if (get_num(text, length, "/LanguageGroup", &v) && v >= INT_MIN && v <= INT_MAX) {
        f->language_group_present = true;
        f->language_group = int(v);
    }
}

// Builds the font or returns null; the unique_ptr frees a half-read font on every early return.
// The order matters: the private part is decrypted first, and len_iv is known before any
// subroutine or glyph is copied.
t1cff_font* open_font(const unsigned char* cleartext, size_t cleartext_length, const unsigned char* binary,
                      size_t binary_length) {
    if (!binary || binary_length <= 7) return nullptr;
    auto f = std::make_unique<t1cff_font>();
    // Decryption works on this copy, so the caller's bytes stay as they are.
    f->private_text.assign(reinterpret_cast<const char*>(binary), binary_length);
    decrypt(reinterpret_cast<unsigned char*>(f->private_text.data()), binary_length, kEexecKey);
    const char* text = f->private_text.data();
    const size_t length = f->private_text.size();

    double v;
    if (get_num(text, length, "/lenIV", &v)) {
        if (!(v >= INT_MIN && v <= INT_MAX)) return nullptr;
        f->len_iv = int(v);
    }

    const char* clear = reinterpret_cast<const char*>(cleartext);
    const size_t clear_length = cleartext ? cleartext_length : 0;
    f->font_matrix_present = get_array(clear, clear_length, "/FontMatrix", f->font_matrix, 6) == 6;
    // get_array may have stored fewer than six values; clearing them leaves no partial matrix
    // behind.
    if (!f->font_matrix_present) std::fill(std::begin(f->font_matrix), std::end(f->font_matrix), 0.0);
    // Read into a local array so that an incomplete box leaves font_bbox untouched.
    double bbox[4];
    if (get_array(clear, clear_length, "/FontBBox", bbox, 4) == 4) std::copy(bbox, bbox + 4, f->font_bbox);
    if (get_num(clear, clear_length, "/PaintType", &v) && v >= INT_MIN && v <= INT_MAX) f->paint_type = int(v);

    const long cs_end = find_key(text, length, "/CharStrings");
    if (cs_end < 0) return nullptr;
    // find_key returns the offset after the key; this is where the key starts. It is the upper
    // bound for the search for /Subrs and for reading the subroutines.
    const size_t cs_at = size_t(cs_end) - std::strlen("/CharStrings");
    if (cs_at + 12 > length) return nullptr;
    const long subrs_end = find_key(text, cs_at, "/Subrs");

    read_private_values(f.get(), text, subrs_end >= 0 ? size_t(subrs_end) - std::strlen("/Subrs") : cs_at);
    if (subrs_end >= 0) read_subrs(f.get(), text, size_t(subrs_end), cs_at);

    size_t pos = size_t(cs_end);
    const long declared = read_decimal(text, length, &pos);
    // The declared count only reserves memory: 300 reserves 304 entries, an implausible one 512.
    // The number of glyphs is whatever read_glyphs finds.
    f->glyphs.reserve(declared >= 1 && declared <= 65535 ? size_t(declared) + 4 : 512);
    const long begin = find_key(text + pos, length - pos, "begin");
    if (begin < 0) return nullptr;
    pos = read_glyphs(f.get(), text, length, pos + size_t(begin));
    // At least one glyph and a closing "end" are required, so a truncated CharStrings dictionary
    // is rejected.
    if (f->glyphs.empty() || !t1cff_at_end(text + pos, text + length)) return nullptr;
    return f.release();
}

}  // namespace

}  // namespace t1cff

// The caller owns the font and frees it with t1cff_close. Running out of memory gives null, like
// an unreadable program, and no bad_alloc leaves this function.
t1cff_font* t1cff_open(const unsigned char* cleartext, size_t cleartext_length, const unsigned char* binary,
                       size_t binary_length) {
    try {
        return t1cff::open_font(cleartext, cleartext_length, binary, binary_length);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void t1cff_close(t1cff_font* font) { delete font; }

// Tells whether the next token, after whitespace and comments, is exactly "end". The token must be
// followed by whitespace, a PostScript delimiter or the end of the text, so "endfont" gives 0.
int t1cff_at_end(const char* text, const char* end) {
    const char* p = text;
    for (;;) {
        while (p < end && (*p == 0 || *p == '\t' || *p == '\n' || *p == '\f' || *p == '\r' || *p == ' ')) p++;
        if (p < end && *p == '%') {
            while (p < end && *p != '\n' && *p != '\r') p++;
            continue;
        }
        break;
    }
    if (end - p < 3 || std::memcmp(p, "end", 3) != 0) return 0;
    p += 3;
    if (p == end) return 1;
    const char c = *p;
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || std::strchr("/[]{}()<>%", c)
               ? 1
               : 0;
}
