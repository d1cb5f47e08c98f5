// The figure scanner (state note in fig_scan.h): the tokenizer and readers, the
// object finder over the last classic cross-reference table, the mark walk
// and the content-stream operator counter.
#include "fig_scan.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "pdfpage_internal.h"

namespace {

// Bounds the content bytes counted in one scan, summed over the figure and the forms it draws, not
// per stream.
constexpr uint64_t CONTENT_LIMIT = 67108864;
constexpr int64_t DECIMAL_LIMIT = 100000000;
constexpr size_t SEEN_MAX = 65536;
// Sums of operators stop here. Forms that draw forms multiply their counts, and without the cap a
// few levels could overflow the 64-bit total.
constexpr int64_t OPS_CAP = 1000000000000ll;

// Spreads nearby numbers over the whole word. The tables take the low bits as the slot, and object
// numbers in a file tend to be consecutive.
uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

// Ends the scan for good: from here on next_tok reports the end, and loops that test stop run out.
// The flag tells the caller why.
void give_up(fig_scan* s, int flag) {
    s->flags |= flag;
    s->stop = 1;
}

// Work is counted in bytes and probes rather than time, so the same file gives the same verdict on
// any machine. After a stop no second reason is added.
void charge(fig_scan* s, uint64_t n) {
    s->steps += n;
    if (s->steps > s->step_limit && !s->stop) give_up(s, FIG_TOO_LARGE);
}

void probe(fig_scan* s) {
    s->probes++;
    charge(s, 1);
}

// strchr also finds the terminating zero of its string, so a zero byte has to be excluded by hand;
// it counts as white space.
bool is_delim(unsigned char c) { return std::strchr("()<>[]{}/%", c) && c != 0; }

// Slot of `key` in an open-addressing key table (its key, or an empty slot).
size_t slot_of(fig_scan* s, const std::vector<int64_t>& keys, int64_t key) {
    // The size must be a power of two for the mask to work. Zero marks an empty slot, so 0 cannot
    // be a key. The search ends because grow_if_needed leaves at least half of the slots empty.
    const size_t mask = keys.size() - 1;
    size_t i = size_t(mix(uint64_t(key))) & mask;
    for (;;) {
        probe(s);
        if (keys[i] == key || keys[i] == 0) return i;
        i = (i + 1) & mask;
    }
}

// Doubles a table when count * 2 + 2 exceeds its capacity; false on failure.
template <class V>
bool grow_if_needed(fig_scan* s, std::vector<int64_t>& keys, std::vector<V>* values, size_t count, size_t initial) {
    if (keys.empty()) {
        keys.assign(initial, 0);
        if (values) values->assign(initial, V());
        return true;
    }
    // With 64 slots the 32nd key still fits (31 * 2 + 2 = 64), and the 33rd first doubles the
    // table to 128. Callers must grow before they ask slot_of for a place, since growing moves the
    // keys.
    if (count * 2 + 2 <= keys.size()) return true;
    std::vector<int64_t> old_keys(keys.size() * 2, 0);
    std::vector<V> old_values;
    old_keys.swap(keys);
    if (values) {
        // keys already has the doubled size after the swap, so the values are laid out to match;
        // the loop below then puts each key and its value into a new slot.
        old_values.assign(keys.size(), V());
        old_values.swap(*values);
    }
    for (size_t i = 0; i < old_keys.size(); i++) {
        if (!old_keys[i]) continue;
        const size_t j = slot_of(s, keys, old_keys[i]);
        keys[j] = old_keys[i];
        if (values) (*values)[j] = old_values[i];
    }
    return true;
}

}  // namespace

// ---- names of a form's XObjects ------------------------------------------------

struct fig_names {
    // names and objects run in parallel. index is a hash table of positions in them, with -1 for
    // an empty slot.
    std::vector<std::string> names;
    std::vector<int64_t> objects;
    std::vector<int32_t> index;
};

namespace {

uint64_t name_hash(const char* p, size_t n) { return mix(fnv1a(FNV_BASIS, p, n)); }

void names_build(fig_names* t) {
    // The capacity is a power of two and at least twice the number of names, so a probe meets an
    // empty slot: 9 names give 32 slots, because 16 is less than 18.
    size_t cap = 16;
    while (cap < t->names.size() * 2) cap *= 2;
    t->index.assign(cap, -1);
    for (size_t e = 0; e < t->names.size(); e++) {
        size_t i = size_t(name_hash(t->names[e].data(), t->names[e].size())) & (cap - 1);
        bool duplicate = false;
        while (t->index[i] >= 0) {
            if (t->names[size_t(t->index[i])] == t->names[e]) {
                duplicate = true;  // the first entry of a name wins
                break;
            }
            i = (i + 1) & (cap - 1);
        }
        if (!duplicate) t->index[i] = int32_t(e);
    }
}

int64_t name_lookup(fig_scan* s, const fig_names* t, const char* name, size_t n) {
    // A form without usable resources has no table; its names then resolve to 0, which cannot be
    // an object reference here because entries are stored only with numbers above 0.
    if (!t || t->index.empty()) return 0;
    const size_t cap = t->index.size();
    size_t i = size_t(name_hash(name, n)) & (cap - 1);
    while (t->index[i] >= 0) {
        probe(s);
        const std::string& e = t->names[size_t(t->index[i])];
        // Comparing costs steps too, so a table full of long names cannot take work that goes
        // uncounted.
        charge(s, e.size() + 1);
        if (e.size() == n && std::memcmp(e.data(), name, n) == 0) return t->objects[size_t(t->index[i])];
        i = (i + 1) & (cap - 1);
    }
    return 0;
}

void names_free(fig_names* t) { delete t; }

}  // namespace

// ---- tokens and readers ----------------------------------------------------------

bool is_white(unsigned char c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
bool is_regular(unsigned char c) { return !is_white(c) && !is_delim(c); }

// Skips white space and comments, then classifies one token by its first byte. The step charge
// includes what was skipped. After a stop it returns FT_END at once, which is how the loops built
// on it come to an end.
fig_tok next_tok(fig_scan* s, int64_t pos, int64_t end) {
    fig_tok t;
    if (end > s->len) end = s->len;
    const unsigned char* d = s->data;
    const int64_t from = pos;
    for (;;) {
        while (pos < end && is_white(d[pos])) pos++;
        if (pos < end && d[pos] == '%') {
            while (pos < end && d[pos] != '\n' && d[pos] != '\r') pos++;
            continue;
        }
        break;
    }
    t.start = pos;
    if (pos >= end || s->stop) {
        t.type = FT_END;
        t.end = pos;
        charge(s, uint64_t(pos - from));
        return t;
    }
    const unsigned char c = d[pos];
    // The double brackets must be tried before the single one, or a dictionary would be read as a
    // hexadecimal string.
    if (c == '<' && pos + 1 < end && d[pos + 1] == '<') {
        t.type = FT_DICT_OPEN, pos += 2;
    } else if (c == '>' && pos + 1 < end && d[pos + 1] == '>') {
        t.type = FT_DICT_CLOSE, pos += 2;
    } else if (c == '[') {
        t.type = FT_ARRAY_OPEN, pos++;
    } else if (c == ']') {
        t.type = FT_ARRAY_CLOSE, pos++;
    } else if (c == '/') {
        t.type = FT_NAME, pos++;
        while (pos < end && is_regular(d[pos])) pos++;
    } else if (c == '(') {
        t.type = FT_OTHER, pos++;
        int nest = 1;
        while (pos < end && nest > 0) {
            if (d[pos] == '\\') pos++;
            else if (d[pos] == '(') nest++;
            else if (d[pos] == ')') nest--;
            pos++;
        }
        // A backslash as the last byte moves pos twice and so one past end; without this the token
        // would reach outside the range.
        if (pos > end) pos = end;
    } else if (c == '<') {
        t.type = FT_OTHER, pos++;
        while (pos < end && d[pos] != '>') pos++;
        if (pos < end) pos++;
    } else if (is_delim(c)) {
        // A stray closing bracket or a brace is a token of one byte, so the caller still moves
        // forward on malformed input.
        t.type = FT_OTHER, pos++;
    } else {
        t.type = FT_REGULAR;
        while (pos < end && is_regular(d[pos])) pos++;
    }
    t.end = pos;
    charge(s, uint64_t(pos - from));
    return t;
}

bool tok_is(const fig_scan* s, const fig_tok& t, const char* literal) {
    const size_t n = std::strlen(literal);
    return size_t(t.end - t.start) == n && std::memcmp(s->data + t.start, literal, n) == 0;
}

namespace {

int64_t skip_white(fig_scan* s, int64_t pos, int64_t end) {
    const int64_t from = pos;
    while (pos < end && is_white(s->data[pos])) pos++;
    charge(s, uint64_t(pos - from));
    return pos;
}

// Digits at pos as a decimal (no white space skipped); -1 when none or too big.
int64_t digits(fig_scan* s, int64_t* pos, int64_t end, int max_digits = 64) {
    // The limit is tested before the multiplication, so v cannot overflow however many digits
    // follow. The caller's position moves on success only.
    int64_t v = 0, p = *pos;
    int n = 0;
    while (p < end && s->data[p] >= '0' && s->data[p] <= '9') {
        if (v > DECIMAL_LIMIT || ++n > max_digits) return -1;
        v = v * 10 + (s->data[p] - '0');
        p++;
    }
    charge(s, uint64_t(p - *pos));
    if (n == 0 || v > DECIMAL_LIMIT * 10) return -1;
    *pos = p;
    return v;
}

// Past one value from pos: a dictionary or array to its match, a reference,
// or one token. Returns the position after it.
int64_t skip_value(fig_scan* s, int64_t pos, int64_t end) {
    int64_t p = pos;
    // A reference has to be tried first, because "12 0 R" is three tokens but one value; read_ref
    // works on a copy, so pos still holds when it fails.
    if (read_ref(s, &p, end) > 0) return p;
    fig_tok t = next_tok(s, pos, end);
    if (t.type != FT_DICT_OPEN && t.type != FT_ARRAY_OPEN) return t.end;
    // One depth serves both kinds of bracket. For "[ 1 << /A 2 >> ]" it goes 1, 2, 1, 0 and stops
    // after the last bracket.
    int depth = 1;
    while (depth > 0 && !s->stop) {
        t = next_tok(s, t.end, end);
        if (t.type == FT_END) return t.end;
        if (t.type == FT_DICT_OPEN || t.type == FT_ARRAY_OPEN) depth++;
        if (t.type == FT_DICT_CLOSE || t.type == FT_ARRAY_CLOSE) depth--;
    }
    return t.end;
}

}  // namespace

int64_t read_uint(fig_scan* s, int64_t* pos, int64_t end) {
    int64_t p = skip_white(s, *pos, end);
    const int64_t v = digits(s, &p, end);
    if (v < 0 || v > DECIMAL_LIMIT) return -1;
    // The number must end at white space, a delimiter or the end of the range: "12.5" is refused
    // as a whole instead of being read as 12. As with the other readers, the caller's position is
    // then unchanged.
    if (p < end && is_regular(s->data[p])) return -1;
    *pos = p;
    return v;
}

int64_t read_ref(fig_scan* s, int64_t* pos, int64_t end) {
    int64_t p = skip_white(s, *pos, end);
    const int64_t n = digits(s, &p, end);
    if (n < 0 || n > DECIMAL_LIMIT || p >= end || !is_white(s->data[p])) return -1;
    p = skip_white(s, p, end);
    const int64_t g = digits(s, &p, end);
    if (g < 0 || g > INT32_MAX || p >= end || !is_white(s->data[p])) return -1;
    p = skip_white(s, p, end);
    // The R must stand alone, so "1 0 RG" is no reference. Failure gives -1 and object 0 gives 0;
    // callers therefore test for a result above 0.
    if (p >= end || s->data[p] != 'R' || (p + 1 < end && is_regular(s->data[p + 1]))) return -1;
    *pos = p + 1;
    return n;
}

bool read_real(fig_scan* s, int64_t* pos, int64_t end, double* out) {
    int64_t p = skip_white(s, *pos, end);
    const int64_t first = p;
    if (p < end && (s->data[p] == '+' || s->data[p] == '-')) p++;
    int points = 0, ndigits = 0;
    while (p < end && (std::isdigit(s->data[p]) || s->data[p] == '.')) {
        if (s->data[p] == '.' && ++points > 1) return false;
        if (s->data[p] != '.') ndigits++;
        p++;
    }
    // At most 31 characters, which fill text together with its terminating zero. "-.5" is
    // accepted; "1e5" is refused because the e follows directly, and PDF numbers have no exponent.
    if (ndigits == 0 || p - first > 31 || (p < end && is_regular(s->data[p]))) return false;
    char text[32];
    std::memcpy(text, s->data + first, size_t(p - first));
    text[p - first] = 0;
    *out = std::strtod(text, nullptr);
    charge(s, uint64_t(p - first));
    *pos = p;
    return true;
}

int64_t last_of(const fig_scan* s, const char* word, int64_t before) {
    const int64_t n = int64_t(std::strlen(word));
    // Runs backwards so that the latest occurrence wins, as needed for the trailer and startxref
    // that close a file. The match must lie wholly before the given position.
    for (int64_t i = std::min(before, s->len) - n; i >= 0; i--)
        if (std::memcmp(s->data + i, word, size_t(n)) == 0) return i;
    return -1;
}

int64_t find_kw(fig_scan* s, int64_t start, int64_t end, const char* keyword) {
    const bool want_stream = std::strcmp(keyword, "stream") == 0;
    int depth = 0;
    int prev = FT_END;
    int64_t pos = start;
    while (!s->stop) {
        const fig_tok t = next_tok(s, pos, end);
        if (t.type == FT_END) return -1;
        pos = t.end;
        if (t.type == FT_DICT_OPEN) depth++;
        if (t.type == FT_DICT_CLOSE) depth--;
        if (t.type == FT_REGULAR && tok_is(s, t, "stream")) {
            // The word opens stream data only directly after the ">>" that closes the outermost
            // dictionary. Anywhere else it does not count as the answer, even when "stream" is
            // what is looked for.
            if (want_stream && prev == FT_DICT_CLOSE && depth == 0) return t.start;
            // Stream data is not tokens: jump to its "endstream".
            const unsigned char* hit = nullptr;
            const int64_t lim = std::min(end, s->len);
            // Searched byte by byte because the data may hold unbalanced brackets or the letters
            // of "endobj", either of which would mislead the tokenizer and end the object too
            // early.
            for (int64_t i = pos; i + 9 <= lim; i++)
                if (s->data[i] == 'e' && std::memcmp(s->data + i, "endstream", 9) == 0) {
                    hit = s->data + i;
                    break;
                }
            if (!hit) {
                charge(s, uint64_t(lim - pos));
                return -1;
            }
            charge(s, uint64_t(hit - (s->data + pos)));
            pos = int64_t(hit - s->data) + 9;
            prev = FT_REGULAR;
            continue;
        }
        if (t.type == FT_REGULAR && tok_is(s, t, keyword)) return t.start;
        prev = t.type;
    }
    return -1;
}

// The range must begin with a dictionary. The result is the position just after the key, where its
// value starts. Values are skipped whole, so in "<< /A << /N 3 >> /N 4 >>" the key /N leads to the
// 4.
int64_t key_pos(fig_scan* s, int64_t start, int64_t end, const char* key) {
    fig_tok t = next_tok(s, start, end);
    if (t.type != FT_DICT_OPEN) return -1;
    int64_t pos = t.end;
    const size_t klen = std::strlen(key);
    while (!s->stop) {
        t = next_tok(s, pos, end);
        if (t.type != FT_NAME) return -1;  // ">>", the end, or a malformed key
        charge(s, klen + 1);
        if (tok_is(s, t, key)) return t.end;
        pos = skip_value(s, t.end, end);
    }
    return -1;
}

bool dict_at(fig_scan* s, int64_t pos, int64_t end, int64_t* dstart, int64_t* dend) {
    int64_t p = pos;
    const int64_t ref = read_ref(s, &p, end);
    // One level of reference is followed, and the range then becomes that of the object found.
    // Callers must go on with the range returned here, which can lie in quite another part of the
    // file.
    if (ref > 0) {
        int64_t os, oe;
        if (!find_obj(s, ref, &os, &oe)) return false;
        pos = os;
        end = oe;
    }
    const fig_tok t = next_tok(s, pos, end);
    if (t.type != FT_DICT_OPEN) return false;
    *dstart = t.start;
    *dend = skip_value(s, t.start, end);
    return !s->stop;
}

bool find_obj(fig_scan* s, int64_t number, int64_t* start, int64_t* end) {
    if (number <= 0 || s->stop) return false;
    // -2 means not looked for yet and -1 not found. It is set to -1 before the search, so that a
    // file without a classic table is searched once only.
    if (s->xref_at == -2) {
        s->xref_at = -1;
        int64_t p = last_of(s, "startxref", s->len);
        if (p >= 0) {
            p += 9;
            const int64_t off = read_uint(s, &p, s->len);
            if (off >= 0 && off + 4 <= s->len && std::memcmp(s->data + off, "xref", 4) == 0 &&
                (off + 4 == s->len || !is_regular(s->data[off + 4])))
                s->xref_at = off;
        }
    }
    if (s->xref_at < 0) return false;
    int64_t p = s->xref_at + 4;
    int64_t offset = -1;
    for (;;) {
        // Walks the subsections, each headed by its first number and count. After the last one the
        // word "trailer" is no number, read_uint fails, and the object is reported as not found.
        const int64_t first = read_uint(s, &p, s->len);
        const int64_t count = first < 0 ? -1 : read_uint(s, &p, s->len);
        if (count < 0) return false;
        // Entries start after the header's end of line.
        while (p < s->len && (s->data[p] == ' ' || s->data[p] == '\t')) p++;
        if (p < s->len && s->data[p] == '\r') p++;
        if (p < s->len && s->data[p] == '\n') p++;
        // Entries are 20 bytes long. The test makes sure the whole subsection lies within the data
        // before anything is read from it, and it keeps count * 20 from overflowing.
        if (count > (s->len - p) / 20) return false;
        if (number >= first && number < first + count) {
            // For object 7 in a subsection headed "5 10", the entry is number 2 and starts 40
            // bytes in.
            const unsigned char* e = s->data + p + (number - first) * 20;
            charge(s, 20);
            // Ten digits of offset, a space, five of generation and a space put the type letter at
            // index 17; anything but n is not in use.
            if (e[17] != 'n') return false;
            int i = 0;
            while (i < 9 && is_white(e[i])) i++;
            int64_t v = 0;
            int nd = 0;
            while (i < 20 && e[i] >= '0' && e[i] <= '9' && nd < 10) v = v * 10 + (e[i++] - '0'), nd++;
            if (nd == 0) return false;
            offset = v;
            break;
        }
        p += count * 20;
    }
    if (offset < 0 || offset >= s->len) return false;
    int64_t q = offset;
    // The table is not taken at its word: the offset must lead to this very number, a generation
    // and "obj", otherwise a wrong entry would hand back some other object's contents.
    if (read_uint(s, &q, s->len) != number || read_uint(s, &q, s->len) < 0) return false;
    const fig_tok t = next_tok(s, q, s->len);
    if (t.type != FT_REGULAR || !tok_is(s, t, "obj")) return false;
    const int64_t e = find_kw(s, t.end, s->len, "endobj");
    if (e < 0) return false;
    *start = t.end;
    *end = e;
    return true;
}

// Returns 1 the first time a key is met and 0 for a repeat or a stopped scan, so callers can
// simply turn back on 0. Negative keys are used too, see icc_profile.
int seen_add(fig_scan* s, int64_t key) {
    if (s->stop) return 0;
    if (s->seen_count >= SEEN_MAX) {
        give_up(s, FIG_TOO_LARGE);
        return 0;
    }
    try {
        grow_if_needed<int>(s, s->seen_keys, nullptr, s->seen_count, 64);
    } catch (const std::bad_alloc&) {
        give_up(s, FIG_COST_UNKNOWN);
        return 0;
    }
    const size_t i = slot_of(s, s->seen_keys, key);
    if (s->seen_keys[i] == key) return 0;
    s->seen_keys[i] = key;
    s->seen_count++;
    return 1;
}

// ---- the mark walk ---------------------------------------------------------------

namespace {

int64_t walk_value_at(fig_scan* s, int64_t pos, int64_t end, int depth);

bool normal_blend(fig_scan* s, const fig_tok& t) { return tok_is(s, t, "/Normal") || tok_is(s, t, "/Compatible"); }

// A /BM value: sets the blend bit unless it is Normal or Compatible (or an
// array of only those). Returns the position after the value.
int64_t blend_value(fig_scan* s, int64_t pos, int64_t end) {
    fig_tok t = next_tok(s, pos, end);
    if (t.type == FT_NAME) {
        if (!normal_blend(s, t)) s->flags |= FIG_BLEND;
        return t.end;
    }
    // A value that is neither a name nor an array, a reference for instance, is not resolved but
    // counted as blending, which errs on the side of setting the flag.
    if (t.type != FT_ARRAY_OPEN) {
        s->flags |= FIG_BLEND;
        return skip_value(s, pos, end);
    }
    for (;;) {
        t = next_tok(s, t.end, end);
        if (t.type == FT_ARRAY_CLOSE || t.type == FT_END || s->stop) return t.end;
        if (t.type != FT_NAME || !normal_blend(s, t)) s->flags |= FIG_BLEND;
    }
}

// An /ICCBased profile with four components is colour PDFium converts otherwise.
void icc_profile(fig_scan* s, int64_t pos, int64_t end) {
    int64_t p = pos;
    const int64_t ref = read_ref(s, &p, end);
    // The negated number records the profile check apart from the ordinary visit in walk_obj. With
    // the same key, whichever came first would suppress the other.
    if (ref <= 0 || !seen_add(s, -ref)) return;
    int64_t os, oe;
    if (!find_obj(s, ref, &os, &oe)) return;
    const int64_t sp = find_kw(s, os, oe, "stream");
    int64_t k = key_pos(s, os, sp >= 0 ? sp : oe, "/N");
    if (k >= 0 && read_uint(s, &k, sp >= 0 ? sp : oe) == 4) s->flags |= FIG_COLOUR;
}

int64_t walk_value_at(fig_scan* s, int64_t pos, int64_t end, int depth) {
    if (s->stop) return end;
    // Nested values and followed references both add to the depth, which bounds the recursion on
    // the stack. A figure nested deeper ends with its cost unknown.
    if (depth >= 49) {
        give_up(s, FIG_COST_UNKNOWN);
        return end;
    }
    int64_t p = pos;
    const int64_t ref = read_ref(s, &p, end);
    if (ref > 0) {
        // The walk goes into the object, yet the position returned is the one after the reference,
        // where the enclosing dictionary or array continues.
        walk_obj(s, ref, depth + 1);
        return p;
    }
    fig_tok t = next_tok(s, pos, end);
    switch (t.type) {
        case FT_NAME:
            if (tok_is(s, t, "/DeviceCMYK")) s->flags |= FIG_COLOUR;
            return t.end;
        case FT_DICT_OPEN: {
            int64_t q = t.end;
            while (!s->stop) {
                const fig_tok k = next_tok(s, q, end);
                if (k.type != FT_NAME) return k.end;
                // These values are stepped over unread. Following a parent would lead up out of
                // the figure and collect marks from things it does not draw.
                if (tok_is(s, k, "/Parent") || tok_is(s, k, "/P"))
                    q = skip_value(s, k.end, end);
                else if (tok_is(s, k, "/BM"))
                    q = blend_value(s, k.end, end);
                else
                    q = walk_value_at(s, k.end, end, depth + 1);
            }
            return end;
        }
        case FT_ARRAY_OPEN: {
            int64_t q = t.end;
            bool first = true;
            while (!s->stop) {
                // A look ahead: q stays put, so that after the test for a colour space name the
                // first element is still walked like the others.
                const fig_tok e = next_tok(s, q, end);
                if (e.type == FT_ARRAY_CLOSE || e.type == FT_END) return e.end;
                if (first) {
                    if (tok_is(s, e, "/DeviceN") || tok_is(s, e, "/Separation")) s->flags |= FIG_COLOUR;
                    if (tok_is(s, e, "/ICCBased")) icc_profile(s, e.end, end);
                    first = false;
                }
                q = walk_value_at(s, q, end, depth + 1);
            }
            return end;
        }
        default:
            return t.end;
    }
}

}  // namespace

void walk_obj(fig_scan* s, int64_t number, int depth) {
    if (s->stop) return;
    if (s->steps > s->step_limit) {
        give_up(s, FIG_TOO_LARGE);
        return;
    }
    // Marked before the object is read, so a cycle of references ends at its second visit. Being
    // visited once is enough, since the walk only gathers flags.
    if (!seen_add(s, number)) return;
    if (depth > 48) {
        give_up(s, FIG_COST_UNKNOWN);
        return;
    }
    int64_t os, oe;
    if (!find_obj(s, number, &os, &oe)) return;
    const int64_t sp = find_kw(s, os, oe, "stream");
    // Just the dictionary in front of the stream is walked; operators inside the data are the
    // business of form_ops. An object that cannot be found is passed over without a flag.
    walk_value_at(s, os, sp >= 0 ? sp : oe, depth);
}

// ---- the operator counter ----------------------------------------------------------

namespace {

enum : int { SC_BETWEEN, SC_TOKEN, SC_NAME, SC_STRING, SC_HEX, SC_AFTER_LT, SC_COMMENT, SC_INLINE };

// The state between two bytes of a content stream. It is kept across calls of scan_bytes because
// inflated data comes in chunks, and a chunk may end in the middle of a token, a string or inline
// data.
struct scan_state {
    fig_scan* s;
    const fig_names* names;
    int depth;
    int state = SC_BETWEEN;
    char tok[8] = {0};
    int toklen = 0;       // bytes seen of the current regular token
    char name[128] = {0};
    int namelen = 0;      // -1: too long to be looked up
    // Set while the last operand was a name that can be looked up. Another operand or an operator
    // clears it, so Do uses a name only when it came directly before.
    bool after_name = false;
    int nest = 0;
    bool escape = false;
    int ei = 0;  // inline data: 1 after white space, 2 after " E", 3 after " EI"
    int64_t count = 0;
};

void add_ops(scan_state* st, int64_t n) {
    // Written as a subtraction so that the sum itself cannot overflow; the count stays at OPS_CAP
    // instead.
    st->count = n > OPS_CAP - st->count ? OPS_CAP : st->count + n;
    if (st->count > st->s->ceiling) give_up(st->s, FIG_TOO_LARGE);
}

void name_end(scan_state* st) {
    // CMYK is the short form that inline images use for DeviceCMYK. The names are matched wherever
    // they occur in the content, not just as operands of a colour operator.
    static const char* const colour[] = {"DeviceCMYK", "CMYK", "Separation", "DeviceN"};
    if (st->namelen >= 0) {
        st->name[st->namelen] = 0;
        for (const char* c : colour)
            if (std::strcmp(st->name, c) == 0) st->s->flags |= FIG_COLOUR;
    }
    st->after_name = st->namelen >= 0;
    st->state = SC_BETWEEN;
}

void scan_token_end(scan_state* st) {
    st->state = SC_BETWEEN;
    const bool was_name = st->after_name;
    st->after_name = false;
    // tok keeps the first seven bytes while toklen goes on counting, so a long token that begins
    // like an operator fails the length tests below.
    const int n = std::min(st->toklen, 7);
    st->tok[n] = 0;
    const char c = st->tok[0];
    // Numbers are operands and are told by their first byte alone; true, false and null follow.
    // Whatever is left counts as an operator.
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') return;
    if (st->toklen <= 5 && (!std::strcmp(st->tok, "true") || !std::strcmp(st->tok, "false") ||
                            !std::strcmp(st->tok, "null")))
        return;
    add_ops(st, 1);
    if (st->toklen == 1 && (c == 'K' || c == 'k')) st->s->flags |= FIG_COLOUR;
    // After ID come raw image bytes, not tokens. They are passed over until an EI is recognised,
    // so that their contents are not counted as operators.
    if (st->toklen == 2 && !std::strcmp(st->tok, "ID")) {
        st->state = SC_INLINE;
        st->ei = 0;
    }
    if (st->toklen == 2 && !std::strcmp(st->tok, "Do") && was_name && st->s->stop == 0) {
        const int64_t obj = name_lookup(st->s, st->names, st->name, size_t(st->namelen));
        // The form's own operators are added to the one for Do, at each use: a form of 100
        // operators drawn twice adds 202. The memo in form_ops spares reading it again.
        if (obj > 0) add_ops(st, form_ops(st->s, obj, st->depth + 1));
    }
}

void scan_bytes(scan_state* st, const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n && !st->s->stop; i++) {
        const unsigned char c = p[i];
        switch (st->state) {
            case SC_TOKEN:
                if (is_regular(c)) {
                    if (st->toklen < 7) st->tok[st->toklen] = char(c);
                    if (st->toklen < 1000) st->toklen++;
                    continue;
                }
                // The byte that ends a token belongs to what follows, so after this the code
                // leaves the switch and treats it as a byte between tokens. States that consume
                // their byte continue instead.
                scan_token_end(st);
                if (st->state == SC_INLINE) {
                    // The byte after ID opens the data. If it is white space, an EI directly
                    // behind it already counts as the end of empty data.
                    st->ei = is_white(c) ? 1 : 0;
                    continue;
                }
                break;
            case SC_NAME:
                if (is_regular(c)) {
                    // Up to 127 bytes are kept, leaving room for the terminating zero. One more
                    // turns the length to -1, and resource_names leaves out names beyond the same
                    // limit.
                    if (st->namelen >= 0 && st->namelen < 127) st->name[st->namelen++] = char(c);
                    else st->namelen = -1;
                    continue;
                }
                name_end(st);
                break;
            case SC_STRING:
                if (st->escape) st->escape = false;
                else if (c == '\\') st->escape = true;
                else if (c == '(') st->nest++;
                else if (c == ')' && --st->nest == 0) st->state = SC_BETWEEN;
                continue;
            case SC_HEX:
                if (c == '>') st->state = SC_BETWEEN;
                continue;
            case SC_AFTER_LT:
                // A state of its own, because the second byte may only arrive with the next chunk.
                // "<<" returns to ordinary scanning, "<>" is an empty string, and anything else
                // begins a hexadecimal one.
                st->state = c == '<' ? SC_BETWEEN : SC_HEX;
                if (c == '>') st->state = SC_BETWEEN;
                continue;
            case SC_COMMENT:
                if (c == '\n' || c == '\r') st->state = SC_BETWEEN;
                continue;
            case SC_INLINE:
                // The letters count as the end only after white space and before white space or a
                // delimiter, since image bytes may contain them by chance. In " EIx" the x resets
                // the match and the data goes on.
                if (st->ei == 3) {
                    if (is_white(c) || is_delim(c)) {
                        add_ops(st, 1);  // the EI that ends the data
                        st->state = SC_BETWEEN;
                        st->after_name = false;
                        break;
                    }
                    st->ei = 0;
                }
                if (is_white(c)) st->ei = 1;
                else if (c == 'E' && st->ei == 1) st->ei = 2;
                else if (c == 'I' && st->ei == 2) st->ei = 3;
                else st->ei = 0;
                continue;
            default:
                break;
        }
        // Between tokens.
        if (is_white(c)) continue;
        if (c == '%') st->state = SC_COMMENT;
        else if (c == '(') st->state = SC_STRING, st->nest = 1, st->escape = false, st->after_name = false;
        else if (c == '<') st->state = SC_AFTER_LT, st->after_name = false;
        else if (c == '/') st->state = SC_NAME, st->namelen = 0;
        else if (is_delim(c)) st->after_name = false;
        else {
            st->state = SC_TOKEN;
            st->tok[0] = char(c);
            st->toklen = 1;
        }
    }
}

void scan_end(scan_state* st) {
    if (st->s->stop) return;
    // The last token may end with the data and no byte after it, so it is closed here; otherwise a
    // final operator, or a final EI, would be missing from the count.
    if (st->state == SC_TOKEN) scan_token_end(st);
    else if (st->state == SC_NAME) name_end(st);
    else if (st->state == SC_INLINE && st->ei == 3) add_ops(st, 1);
}

// The XObject name table of a form's resources (memoised when reached by reference).
fig_names* resource_names(fig_scan* s, int64_t start, int64_t end, bool* memoised) {
    *memoised = false;
    int64_t memo_key = 0;
    int64_t k = key_pos(s, start, end, "/Resources");
    if (k < 0) return nullptr;
    int64_t p = k;
    const int64_t r = read_ref(s, &p, end);
    // Both kinds of memo key share one table: twice the number for a resources object, twice plus
    // one for an XObject dictionary. Object 7 gives 14 or 15, so they cannot meet, and 0 still
    // means that nothing is memoised.
    if (r > 0) memo_key = 2 * r;
    int64_t rs, re;
    if (!dict_at(s, k, end, &rs, &re)) return nullptr;
    // A resources object lies elsewhere in the file: its own range bounds reads.
    int64_t rlimit = r > 0 ? s->len : end;
    int64_t x = key_pos(s, rs, rlimit, "/XObject");
    if (x < 0) return nullptr;
    p = x;
    const int64_t xr = read_ref(s, &p, rlimit);
    if (xr > 0) memo_key = 2 * xr + 1;
    if (memo_key) {
        try {
            grow_if_needed<fig_names*>(s, s->nmo_keys, &s->nmo_values, s->nmo_count, 16);
        } catch (const std::bad_alloc&) {
            give_up(s, FIG_COST_UNKNOWN);
            return nullptr;
        }
        const size_t i = slot_of(s, s->nmo_keys, memo_key);
        // The table found here belongs to the scan and may serve several forms. memoised tells the
        // caller not to free it; fig_scan_free does so at the end.
        if (s->nmo_keys[i] == memo_key) {
            *memoised = true;
            return s->nmo_values[i];
        }
    }
    int64_t xs, xe;
    if (!dict_at(s, x, rlimit, &xs, &xe)) return nullptr;
    fig_names* t = new (std::nothrow) fig_names;
    if (!t) return nullptr;
    try {
        int64_t q = next_tok(s, xs, xe).end;
        while (!s->stop) {
            const fig_tok n = next_tok(s, q, xe);
            if (n.type != FT_NAME) break;
            int64_t v = n.end;
            const int64_t obj = read_ref(s, &v, xe);
            // Entries that are not references are skipped, as are names longer than the 127 bytes
            // scan_state can hold, which no lookup could match.
            if (obj > 0 && n.end - n.start - 1 <= 127) {
                t->names.emplace_back(reinterpret_cast<const char*>(s->data + n.start + 1), size_t(n.end - n.start - 1));
                t->objects.push_back(obj);
                q = v;
            } else {
                q = skip_value(s, n.end, xe);
            }
        }
        names_build(t);
        if (memo_key) {
            // There is room for the key because the table was grown above. Nothing from here on
            // throws, so a table already stored in the memo is not freed by the handler below.
            const size_t i = slot_of(s, s->nmo_keys, memo_key);
            s->nmo_keys[i] = memo_key;
            s->nmo_values[i] = t;
            s->nmo_count++;
            *memoised = true;
        }
    } catch (const std::bad_alloc&) {
        names_free(t);
        give_up(s, FIG_COST_UNKNOWN);
        return nullptr;
    }
    return t;
}

void memo_store(fig_scan* s, int64_t number, int64_t count) {
    // Needs a free slot, which form_ops provides by growing the table first. A second store for
    // the same form replaces the value and leaves the number of keys alone.
    const size_t i = slot_of(s, s->memo_keys, number);
    if (s->memo_keys[i] != number) s->memo_count++;
    s->memo_keys[i] = number;
    s->memo_counts[i] = count;
}

// The stream of a form: where its data lies and whether it is deflated;
// false (cost unknown) for anything else.
bool stream_data(fig_scan* s, int64_t os, int64_t sp, int64_t* data, int64_t* length, bool* flate) {
    int64_t k = key_pos(s, os, sp, "/Length");
    if (k < 0) return false;
    int64_t p = k;
    int64_t n;
    const int64_t ref = read_ref(s, &p, sp);
    if (ref > 0) {
        int64_t ls, le;
        if (!find_obj(s, ref, &ls, &le)) return false;
        n = read_uint(s, &ls, le);
    } else {
        n = read_uint(s, &p, sp);
    }
    if (n < 0) return false;
    // Decoding parameters, such as a predictor, would change the bytes after inflating. They are
    // not handled, so the form counts as one of unknown cost.
    if (key_pos(s, os, sp, "/DecodeParms") >= 0) return false;
    *flate = false;
    k = key_pos(s, os, sp, "/Filter");
    if (k >= 0) {
        fig_tok t = next_tok(s, k, sp);
        if (t.type == FT_ARRAY_OPEN) {
            // An array is accepted when it holds FlateDecode and nothing else; a chain of filters
            // is refused.
            t = next_tok(s, t.end, sp);
            if (!tok_is(s, t, "/FlateDecode") || next_tok(s, t.end, sp).type != FT_ARRAY_CLOSE) return false;
        } else if (!tok_is(s, t, "/FlateDecode")) {
            return false;
        }
        *flate = true;
    }
    // Six letters of "stream", then one line end, which may be CR LF, LF or a lone CR. The length
    // is then checked against what is left of the file.
    int64_t d = sp + 6;
    if (d < s->len && s->data[d] == '\r') d++;
    if (d < s->len && s->data[d] == '\n') d++;
    if (n > s->len - d) return false;
    *data = d;
    *length = n;
    return true;
}

void count_content(scan_state* st, int64_t d, int64_t n, bool flate) {
    fig_scan* s = st->s;
    if (!flate) {
        // The inner minimum keeps the unsigned subtraction from wrapping when the limit is already
        // used up. The part that still fits is scanned before the scan is given up.
        const uint64_t left = CONTENT_LIMIT - std::min(CONTENT_LIMIT, s->content_total);
        const uint64_t take = std::min<uint64_t>(uint64_t(n), left);
        s->content_total += take;
        charge(s, take);
        scan_bytes(st, s->data + d, size_t(take));
        if (uint64_t(n) > take) give_up(s, FIG_TOO_LARGE);
        return;
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        give_up(s, FIG_COST_UNKNOWN);
        return;
    }
    std::vector<unsigned char> chunk(65536);
    z.next_in = const_cast<unsigned char*>(s->data + d);
    z.avail_in = uInt(std::min<int64_t>(n, INT32_MAX));
    int rc = Z_OK;
    while (!s->stop && rc != Z_STREAM_END) {
        z.next_out = chunk.data();
        z.avail_out = uInt(chunk.size());
        rc = inflate(&z, Z_NO_FLUSH);
        const size_t got = chunk.size() - z.avail_out;
        s->content_total += got;
        charge(s, got);
        // Checked after each chunk of inflated data and before it is scanned, so a small stream
        // that inflates enormously is stopped within one chunk of the limit.
        if (s->content_total > CONTENT_LIMIT) {
            give_up(s, FIG_TOO_LARGE);
            break;
        }
        scan_bytes(st, chunk.data(), got);
        // What was inflated before an error has been scanned by now and its flags are kept, but
        // the count is incomplete, which the test after the loop records as cost unknown.
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        // zlib reports success with no output and no input left when the data is cut off; without
        // this test the loop could go on asking for more.
        if (rc == Z_OK && got == 0 && z.avail_in == 0) break;  // the input ended early
    }
    if (rc != Z_STREAM_END && !s->stop) s->flags |= FIG_COST_UNKNOWN;
    inflateEnd(&z);
}

}  // namespace

int64_t form_ops(fig_scan* s, int64_t number, int depth) {
    if (number <= 0) return 0;
    try {
        grow_if_needed<int64_t>(s, s->memo_keys, &s->memo_counts, s->memo_count, 64);
    } catch (const std::bad_alloc&) {
        give_up(s, FIG_COST_UNKNOWN);
        return 0;
    }
    const size_t hit = slot_of(s, s->memo_keys, number);
    // Also covers forms being counted at this moment, which stand at 0, and forms that turned out
    // to be images.
    if (s->memo_keys[hit] == number) return s->memo_counts[hit];
    // Left before anything is stored, so a form that lies too deep on this path can still be
    // counted when it is reached on a shorter one.
    if (depth > 8 || s->stop) return 0;
    if (s->steps > s->step_limit) {
        give_up(s, FIG_TOO_LARGE);
        return 0;
    }
    // Claimed at 0 first, so a form that draws itself counts nothing more.
    memo_store(s, number, 0);
    int64_t os, oe;
    const bool found = find_obj(s, number, &os, &oe);
    const int64_t sp = found ? find_kw(s, os, oe, "stream") : -1;
    if (sp < 0) {
        if (!s->stop) s->flags |= FIG_COST_UNKNOWN;
        return 0;
    }
    if (depth > 0) {
        int64_t k = key_pos(s, os, sp, "/Subtype");
        const fig_tok t = k >= 0 ? next_tok(s, k, sp) : fig_tok{};
        // The 0 claimed above stays as the result, so a later use of the same image is answered by
        // the memo. At depth 0 the subtype is not asked for, since the caller named the form
        // itself.
        if (!tok_is(s, t, "/Form")) return 0;  // an image draws no operators
    }
    int64_t d = 0, n = 0;
    bool flate = false;
    if (!stream_data(s, os, sp, &d, &n, &flate)) {
        if (!s->stop) s->flags |= FIG_COST_UNKNOWN;
        return 0;
    }
    bool memoised = false;
    fig_names* names = resource_names(s, os, sp, &memoised);
    scan_state st{s, names, depth};
    count_content(&st, d, n, flate);
    scan_end(&st);
    if (!memoised) names_free(names);
    // Replaces the claimed 0. The slot found at the start may be stale by now, because forms drawn
    // inside this one can have grown the table, so memo_store searches again.
    memo_store(s, number, st.count);
    return st.count;
}

void fig_scan_init(fig_scan* s, const unsigned char* data, size_t len, int64_t ceiling) {
    *s = fig_scan{};
    s->data = data;
    s->len = int64_t(len);
    s->ceiling = ceiling;
    // The budget grows with the file, so that a large but ordinary one can be read through, plus a
    // fixed share for objects that are read repeatedly.
    s->step_limit = 67108864ull + 2ull * len;
}

void fig_scan_free(fig_scan* s) {
    // Frees the name tables kept in the memo; a key other than 0 marks a slot that holds one. The
    // scanned bytes were borrowed from the caller and are left alone.
    for (size_t i = 0; i < s->nmo_keys.size(); i++)
        if (s->nmo_keys[i]) names_free(s->nmo_values[i]);
    s->nmo_keys.clear();
    s->nmo_values.clear();
    s->memo_keys.clear();
    s->memo_counts.clear();
    s->seen_keys.clear();
}

void fig_scan_figure(const unsigned char* data, size_t len, int64_t form, int64_t ceiling, int64_t* operators,
                     int* flags) {
    fig_scan s;
    fig_scan_init(&s, data, len, ceiling);
    // The walk runs first and shares steps and flags with the count. If it leaves the cost
    // unknown, counting is skipped and the result is -1. If it ran out of steps, form_ops returns
    // 0, so the count must be read together with FIG_TOO_LARGE.
    walk_obj(&s, form, 0);
    int64_t ops = -1;
    if (!(s.flags & FIG_COST_UNKNOWN)) {
        ops = form_ops(&s, form, 0);
        if (s.flags & FIG_COST_UNKNOWN) ops = -1;
    }
    *operators = ops;
    *flags = s.flags & (FIG_COST_UNKNOWN | FIG_TOO_LARGE | FIG_COLOUR | FIG_BLEND);
    fig_scan_free(&s);
}
