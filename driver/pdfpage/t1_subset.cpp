// The Type 1 program of a font kept in its own format, cut down to the glyphs
// a page used (with the glyphs accented glyphs are built from) and the
// subroutines they call; unused subroutines become a stub that returns. Any
// text this reader does not follow leaves the program whole: a bigger file
// that still draws.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "pdfpage_internal.h"
#include "t1cff.h"

namespace {

// Decrypts the private part of a Type 1 program, cuts it to the needed glyphs and encrypts it
// again. t1_subset_program turns glyph ids into names and passes the decrypted text to rewrite,
// which records glyphs and subroutines as offsets into that text, widens the name list with seac
// components, follows subroutine calls from the kept glyphs, then copies the kept ranges in order.
// Charstrings carry a second encryption; interpret undoes it on copies only, so kept ones go out
// byte for byte. An empty result from rewrite means the whole text is used.
constexpr uint16_t EEXEC_KEY = 55665, CHARSTRING_KEY = 4330;

// The next key comes from the cipher byte, so c is saved before p[i] is overwritten in place. With
// key 4330, r >> 8 is 16, so a first byte of 16 decrypts to 0.
void decrypt(unsigned char* p, size_t n, uint16_t r) {
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = p[i];
        p[i] = static_cast<unsigned char>(c ^ (r >> 8));
        r = static_cast<uint16_t>((c + r) * 52845u + 22719u);
    }
}

// Inverse of decrypt for the same starting key: here the cipher byte fed into r is the result of
// the XOR, not the input.
void encrypt(unsigned char* p, size_t n, uint16_t r) {
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(p[i] ^ (r >> 8));
        p[i] = c;
        r = static_cast<uint16_t>((c + r) * 52845u + 22719u);
    }
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Positions are offsets into the decrypted private text that rewrite was given, so an entry means
// nothing without that text.
struct entry {
    size_t start, end;  // the entry's own text
    size_t data, length;
    std::string name;  // glyph name; for a subroutine, empty
    size_t token_at, token_len;  // subroutines: the RD token with its space
    size_t after_data;           // subroutines: after the data and the spaces after it
    int index;                   // subroutines
};

// Reads decimal digits while the value stays below `limit`.
size_t read_number(std::string_view t, size_t at, long limit, long* value) {
    *value = 0;
    size_t i = at;
    while (i < t.size() && is_digit(t[i])) {
        const long v = *value * 10 + (t[i] - '0');
        // Stops before the digit that would reach the limit and leaves it unread: with limit
        // 100000, "123456" gives 12345 and returns the position of the 6. This also keeps the
        // multiplication far from overflow.
        if (v >= limit) break;
        *value = v;
        i++;
    }
    return i;
}

size_t skip_spaces(std::string_view t, size_t i) {
    while (i < t.size() && t[i] == ' ') i++;
    return i;
}

// Decodes a charstring copy and calls `op(code, stack)` for every operator
// (escape codes as 32 + second byte); false when a number runs past the end.
template <class Op>
void interpret(std::string_view cs, int lenIV, size_t max_stack, Op op) {
    std::string plain(cs);
    decrypt(reinterpret_cast<unsigned char*>(plain.data()), plain.size(), CHARSTRING_KEY);
    std::vector<long> stack;
    const auto* p = reinterpret_cast<const unsigned char*>(plain.data());
    const size_t n = plain.size();
    // The first lenIV bytes are filler that only advances the key; a charstring no longer than
    // that runs no step. lenIV must not be negative here.
    for (size_t i = size_t(lenIV); i < n;) {
        const int b = p[i++];
        long v;
        if (b >= 32 && b <= 246) v = b - 139;
        else if (b >= 247 && b <= 250) {
            if (i >= n) return;
            v = (b - 247) * 256 + p[i++] + 108;
        } else if (b >= 251 && b <= 254) {
            if (i >= n) return;
            v = -(b - 251) * 256 - p[i++] - 108;
        } else if (b == 255) {
            if (i + 4 > n) return;
            v = int32_t(uint32_t(p[i]) << 24 | uint32_t(p[i + 1]) << 16 | uint32_t(p[i + 2]) << 8 | p[i + 3]);
            i += 4;
        } else {
            int code = b;
            if (b == 12) {
                if (i >= n) return;
                code = 32 + p[i++];
            }
            if (!op(code, stack)) return;
            continue;
        }
        if (stack.size() < max_stack) stack.push_back(v);
    }
}

struct subr_use {
    std::vector<uint8_t> used;
    std::vector<int> work;
    void mark(long k) {
        // An index enters the work list once, so subroutines that call each other cannot keep the
        // loop in rewrite going.
        if (k < 0 || size_t(k) >= used.size() || used[size_t(k)]) return;
        used[size_t(k)] = 1;
        work.push_back(int(k));
    }
};

// Marks the subroutines one charstring calls.
void t1_calls(std::string_view cs, int lenIV, subr_use* subrs) {
    interpret(cs, lenIV, 48, [&](int code, std::vector<long>& st) {
        if (code == 10) {  // callsubr
            if (!st.empty()) subrs->mark(st.back());
            st.clear();
        } else if (code == 32 + 16) {  // callothersubr
            // Hint replacement: subr# 1 3 callothersubr.
            if (st.size() > 2 && st.back() == 3) subrs->mark(st[st.size() - 3]);
            // Removes the othersubr number, the argument count and the arguments. For the stack 5
            // 1 3, subroutine 5 is marked, n is 1 and drop is 3, so nothing remains. An
            // implausible count removes just the two top values.
            size_t drop = 2;
            if (st.size() >= 2) {
                const long n = st[st.size() - 2];
                if (n >= 1 && size_t(n) + 2 <= st.size()) drop = size_t(n) + 2;
            }
            st.resize(st.size() > drop ? st.size() - drop : 0);
        } else if (code == 32 + 17) {  // pop
            if (st.size() < 48) st.push_back(0);
        } else {
            st.clear();
        }
        return true;
    });
}

bool has_name(const std::vector<std::string>& names, const std::string& n) {
    for (const std::string& m : names)
        if (m == n) return true;
    return false;
}

// The rewritten private part, or "" when the program is to be kept whole.
std::string rewrite(std::string_view t, std::vector<std::string>& names) {
    // lenIV: one digit, or -1; 4 otherwise.
    int lenIV = 4;
    const size_t li = t.find("/lenIV");
    if (li != std::string_view::npos) {
        size_t i = li + 6;
        while (i < t.size() && is_ws(t[i])) i++;
        if (i < t.size() && is_digit(t[i])) lenIV = t[i] - '0';
        else if (t.substr(i, 2) == "-1") lenIV = -1;
    }
    const size_t cs_key = t.find("/CharStrings");
    // lenIV -1 means charstrings without encryption, which interpret cannot read since it always
    // decrypts.
    if (cs_key == std::string_view::npos || lenIV < 0) return {};
    size_t i = cs_key + 12;
    while (i < t.size() && is_ws(t[i])) i++;
    const size_t digits = i;
    while (i < t.size() && is_digit(t[i])) i++;
    if (i == digits) return {};
    const size_t digits_end = i;
    const size_t begin = t.find("begin", i);
    if (begin == std::string_view::npos) return {};
    i = begin + 5;

    std::vector<entry> glyphs;
    glyphs.reserve(512);
    while (i < t.size()) {
        while (i < t.size() && is_ws(t[i])) i++;
        if (i >= t.size()) break;
        if (t[i] == '%') {
            while (i < t.size() && t[i] != '\n' && t[i] != '\r') i++;
            continue;
        }
        if (t[i] != '/') break;
        entry e{};
        e.start = i;
        size_t j = i + 1;
        while (j < t.size() && !is_ws(t[j])) j++;
        e.name = std::string(t.substr(i + 1, j - i - 1));
        j = skip_spaces(t, j);
        long len = 0;
        j = read_number(t, j, 100000, &len);
        j = skip_spaces(t, j);
        while (j < t.size() && t[j] != ' ') j++;  // RD or -|
        // Exactly one space separates the token from the data. Skipping more would eat data, as
        // the first encrypted byte may itself be a space.
        j++;
        if (j > t.size() || size_t(len) > t.size() - j) return {};
        e.data = j;
        e.length = size_t(len);
        // Jumps over the data by its length, since binary bytes can look like a slash or a space.
        // An entry such as "/A 9 RD ... ND" ends after ND; one closed by "noaccess def" leaves
        // "def" for the next round, which ends the loop and keeps the program whole.
        j = skip_spaces(t, j + size_t(len));
        while (j < t.size() && t[j] != '\n' && t[j] != '\r' && t[j] != ' ') j++;  // ND or |-
        e.end = j;
        glyphs.push_back(std::move(e));
        i = j;
    }
    if (glyphs.empty() || !t1cff_at_end(t.data() + i, t.data() + t.size())) return {};
    const size_t after_glyphs = glyphs.back().end;

    // Accent closure: a seac glyph needs its base and accent glyphs.
    for (bool again = true; again;) {
        again = false;
        for (const entry& e : glyphs) {
            if (!has_name(names, e.name) || e.length <= size_t(lenIV)) continue;
            interpret(t.substr(e.data, e.length), lenIV, 32, [&](int code, std::vector<long>& st) {
                if (code == 32 + 6 && st.size() >= 5) {
                    for (long c : {st[st.size() - 2], st[st.size() - 1]}) {
                        const char* n = t1cff_std_name(int(c));
                        if (n && c >= 0 && !has_name(names, n)) {
                            names.push_back(n);
                            again = true;
                        }
                    }
                    return false;
                }
                st.clear();
                return true;
            });
            // Starts over, because the added glyph may stand earlier in the list and may be a seac
            // glyph itself.
            if (again) break;
        }
    }

    // Subroutines, tracked only when every index up to the count is found.
    std::vector<entry> subrs;
    long subr_count = 0;
    bool tracking = false;
    size_t first_dup = std::string_view::npos;
    const size_t sk = t.substr(0, cs_key).find("/Subrs");
    if (sk != std::string_view::npos) {
        size_t j = sk + 6;
        while (j < cs_key && is_ws(t[j])) j++;
        read_number(t, j, 65536, &subr_count);
        if (subr_count > 0) {
            size_t at = j;
            while (long(subrs.size()) < subr_count) {
                // The search resumes after the previous entry's data, so bytes in a charstring
                // that spell "dup " are not taken for an entry.
                const size_t d = t.substr(0, cs_key).find("dup ", at);
                if (d == std::string_view::npos) break;
                if (first_dup == std::string_view::npos) first_dup = d;
                entry e{};
                e.start = d;
                long index = 0, len = 0;
                size_t k = read_number(t, d + 4, 65536, &index);
                k = skip_spaces(t, k);
                k = read_number(t, k, 100000, &len);
                k = skip_spaces(t, k);
                e.token_at = k;
                while (k < t.size() && t[k] != ' ') k++;
                k++;
                if (k > t.size() || size_t(len) > t.size() - k) break;
                e.token_len = k - e.token_at;
                e.data = k;
                e.length = size_t(len);
                k = skip_spaces(t, k + size_t(len));
                e.after_data = k;
                while (k < t.size() && t[k] != '\n' && t[k] != '\r' && t[k] != ' ') k++;
                // The closing token is either one word such as NP or the pair "noaccess put",
                // where the loop stops at the first space and the second word is added here.
                if (t.substr(k, 4) == " put") k += 4;
                e.end = k;
                e.index = int(index);
                at = k;
                if (index < subr_count) subrs.push_back(e);
            }
            // With too few entries tracking stays off: the Subrs text is then copied unchanged,
            // along with everything else before the glyph count.
            tracking = long(subrs.size()) >= subr_count;
        }
    }

    std::vector<const entry*> kept;
    for (const entry& e : glyphs)
        if (has_name(names, e.name)) kept.push_back(&e);
    if (kept.empty()) return {};
    subr_use use;
    if (tracking) {
        use.used.assign(size_t(subr_count), 0);
        for (const entry* e : kept) t1_calls(t.substr(e->data, e->length), lenIV, &use);
        // Subroutines 0 to 3 are by convention the flex and hint replacement ones, so their bodies
        // stay even when no call to them was found.
        for (long k = 0; k < 4 && k < subr_count; k++) use.mark(k);
        while (!use.work.empty()) {
            const int k = use.work.back();
            use.work.pop_back();
            for (const entry& s : subrs)
                if (s.index == k) t1_calls(t.substr(s.data, s.length), lenIV, &use);
        }
    }

    std::string out;
    size_t cursor = 0;
    if (tracking) {
        out.append(t.substr(0, first_dup));
        // A stub is lenIV filler bytes and a return, encrypted like any charstring. With lenIV 4
        // it is 5 bytes long, and an unused subroutine 7 becomes "dup 7 5 RD", the 5 bytes and the
        // closing token.
        std::string stub(size_t(lenIV), '\0');
        stub.push_back(char(11));  // return
        encrypt(reinterpret_cast<unsigned char*>(stub.data()), stub.size(), CHARSTRING_KEY);
        bool first = true;
        for (long k = 0; k < subr_count; k++) {
            const entry* s = nullptr;
            for (const entry& e : subrs)
                if (e.index == k) s = &e;
            if (!s) continue;
            if (!first) out.push_back('\n');
            first = false;
            if (use.used[size_t(k)]) {
                out.append(t.substr(s->start, s->end - s->start));
            } else {
                out.append("dup " + std::to_string(k) + " " + std::to_string(stub.size()) + " ");
                // The font's own token is reused because the program defines that name itself, RD
                // in one font and -| in another.
                out.append(t.substr(s->token_at, s->token_len - 1));
                out.append(" " + stub + " ");
                out.append(t.substr(s->after_data, s->end - s->after_data));
            }
        }
        // Moves past all the old entries, which were just rewritten; without tracking the cursor
        // stays 0 and the text is copied from its start.
        for (const entry& e : subrs) cursor = std::max(cursor, e.end);
    }
    out.append(t.substr(cursor, digits - cursor));
    out.append(std::to_string(kept.size()));
    out.append(t.substr(digits_end, begin + 5 - digits_end));
    for (const entry* e : kept) {
        out.push_back('\n');
        out.append(t.substr(e->start, e->end - e->start));
    }
    out.append(t.substr(after_glyphs));
    return out;
}

}  // namespace

// Returns 1 with the outputs set, also when the program was kept whole; a result below 1 from
// t1_parts is passed on, and -1 is returned when memory runs out.
int t1_subset_program(const vf_font* f, const std::vector<int>& sorted, std::string* program, size_t* clear_len,
                      size_t* bin_len) {
    std::string parts;
    size_t clear = 0, bin = 0;
    const int r = t1_parts(f, &parts, &clear, &bin);
    if (r < 1) return r;
    try {
        std::vector<std::string> names = {".notdef"};
        names.reserve(sorted.size() + 8);
        for (int g : sorted) {
            char name[128] = {0};
            if (FT_HAS_GLYPH_NAMES(f->face) && FT_Get_Glyph_Name(f->face, FT_UInt(g), name, sizeof name) == 0 && name[0])
                names.emplace_back(name);
        }
        // The random bytes that open the eexec part are decrypted along with the rest and stay at
        // the front of the text, so encrypting from the same key needs no new ones.
        std::string priv = parts.substr(clear);
        decrypt(reinterpret_cast<unsigned char*>(priv.data()), priv.size(), EEXEC_KEY);
        std::string cut = rewrite(priv, names);
        // Encrypting the unchanged text gives back the original bytes.
        if (cut.empty()) cut = std::move(priv);
        encrypt(reinterpret_cast<unsigned char*>(cut.data()), cut.size(), EEXEC_KEY);
        *program = parts.substr(0, clear) + cut;
        *clear_len = clear;
        *bin_len = cut.size();
    } catch (const std::bad_alloc&) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return -1;
    }
    return 1;
}
