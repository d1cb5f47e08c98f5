// Strict PDF object reader over bytes in memory. See pdf_reader.h.
#include "pdf_reader.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace qv::providers::pdf {

// Opens a PDF held in memory and builds its objects on demand. doc_open finds the newest
// cross-reference section from the end of the data, follows the chain to older ones while filling
// the object table, and returns the root dictionary. get_object then loads entries at first use,
// from a byte offset or a decoded object stream, and resolve follows references through it.
// Objects, names and decoded bytes share one arena that lasts until doc_free. Exhausting the
// arena, nesting too deep or a load cycle sets the broken flag, after which lookups return null.
// The shared null_obj stands for PDF null and for references that lead nowhere.
pdf_object null_obj;

// Header of one arena allocation; the payload follows it directly in memory. Blocks are chained
// through next so that doc_free can release them, and used counts the payload bytes already handed
// out.
struct arena_block {
    arena_block* next;
    size_t size;
    size_t used;
    size_t pad;  // keeps the payload 16-byte aligned
    unsigned char* payload() { return reinterpret_cast<unsigned char*>(this + 1); }
};
static_assert(sizeof(arena_block) % 16 == 0);

// Parsed header of an object stream, kept in objstm_cache. ok stays false until load_objstm has
// checked the whole header, so the other fields count only when ok is true.
struct objstm_header {
    bool ok = false;
    const uint8_t* bytes = nullptr;  // decoded stream
    size_t length = 0;
    // Where the objects begin in the decoded bytes; the offsets are relative to this position.
    size_t first = 0;
    uint32_t n = 0;
    uint32_t* numbers = nullptr;  // object numbers, n of them
    size_t* offsets = nullptr;    // relative offsets, n of them
};

namespace {

bool is_eol(uint8_t c) { return c == '\r' || c == '\n'; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The flag is sticky: nothing here clears it, and parse_obj, get_object, resolve and decode all
// give up once it is set.
void set_broken(pdf_doc* doc) { doc->broken = true; }

// Does [p, end) begin with the keyword `kw` followed by a separator or the end?
bool keyword_at(const uint8_t* p, const uint8_t* end, std::string_view kw) {
    // The length test comes first so that memcmp cannot read past end.
    if (static_cast<size_t>(end - p) < kw.size()) return false;
    if (std::memcmp(p, kw.data(), kw.size()) != 0) return false;
    // Requiring a separator keeps a longer word from matching: "nullx" is not the keyword "null".
    return p + kw.size() == end || is_sep(p[kw.size()]);
}

bool starts_with(const uint8_t* p, const uint8_t* end, std::string_view s) {
    return static_cast<size_t>(end - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
}

// The object is built inside the arena, so it is not deleted singly and its destructor does not
// run. Null means that the arena is exhausted, in which case the document is already marked
// broken.
pdf_object* mk(pdf_doc* doc, pdf_kind kind) {
    void* mem = arena_alloc(doc, sizeof(pdf_object));
    if (!mem) return nullptr;
    auto* o = new (mem) pdf_object;
    o->kind = kind;
    return o;
}

// Makes room for one more item in an array's or dictionary's item array.
bool grow(pdf_doc* doc, pdf_object* o) {
    // Capacity runs 0, 8, 16, 32 and so on. The old item array is left in the arena until
    // doc_free, and doubling keeps that waste below the size of the current array.
    if (o->count < o->capacity) return true;
    uint32_t cap = o->capacity == 0 ? 8 : o->capacity;
    if (o->capacity != 0) {
        // Refuses to double past 2^24 entries, which also keeps the 32-bit capacity from
        // overflowing.
        if (o->capacity > 16777216u) return false;
        cap = o->capacity * 2;
    }
    // Dictionaries store key and value pairs while arrays store bare pointers, so the kind must be
    // set before the first call.
    size_t item = o->kind == k_dict ? sizeof(dict_item) : sizeof(pdf_object*);
    void* mem = arena_alloc(doc, static_cast<size_t>(cap) * item);
    if (!mem) return false;
    if (o->kind == k_dict) {
        if (o->count) std::memcpy(mem, o->entries, o->count * item);
        o->entries = static_cast<dict_item*>(mem);
    } else {
        if (o->count) std::memcpy(mem, o->items, o->count * item);
        o->items = static_cast<pdf_object**>(mem);
    }
    o->capacity = cap;
    return true;
}

// Reads an unsigned decimal integer of at most `max_digits` digits into `out`.
bool read_uint(const uint8_t*& p, const uint8_t* end, uint64_t* out, int max_digits = 19) {
    const uint8_t* s = p;
    uint64_t v = 0;
    while (p < end && is_digit(*p)) {
        if (p - s >= max_digits) return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        ++p;
    }
    if (p == s) return false;
    *out = v;
    return true;
}

// Reads a name into a null-terminated arena string, turning "#" and two hex digits into one byte:
// "/A#42" becomes "AB". Zero bytes are dropped because callers compare names with strcmp, and a
// name left empty is refused.
pdf_object* parse_name(pdf_doc* doc, const uint8_t*& p, const uint8_t* end) {
    ++p;  // '/'
    const uint8_t* s = p;
    while (p < end && !is_sep(*p)) ++p;
    size_t n = static_cast<size_t>(p - s);
    // The decoded text is never longer than the source, so n + 1 bytes also cover the terminator.
    char* text = static_cast<char*>(arena_alloc(doc, n + 1));
    if (!text) return nullptr;
    size_t len = 0;
    for (size_t i = 0; i < n;) {
        uint8_t c = s[i];
        if (c == '#') {
            int hi = i + 1 < n ? hex_value(s[i + 1]) : -1;
            int lo = i + 2 < n ? hex_value(s[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                uint8_t b = static_cast<uint8_t>(hi * 16 + lo);
                if (b != 0) text[len++] = static_cast<char>(b);
            }
            i += 3;
            continue;
        }
        if (c != 0) text[len++] = static_cast<char>(c);
        ++i;
    }
    if (len == 0) return nullptr;
    text[len] = 0;
    pdf_object* o = mk(doc, k_name);
    if (!o) return nullptr;
    o->name = text;
    return o;
}

// A real number: optional sign, digits with at most one '.', up to a separator.
bool scan_real(const uint8_t*& p, const uint8_t* end, double* out) {
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) {
        neg = *p == '-';
        ++p;
    }
    double v = 0, scale = 1;
    bool dot = false;
    while (p < end && !is_sep(*p)) {
        uint8_t c = *p;
        if (c == '.') {
            if (dot) return false;
            dot = true;
        } else if (is_digit(c)) {
            if (dot) {
                scale *= 10;
                v += (c - '0') / scale;
            } else {
                v = v * 10 + (c - '0');
            }
        } else {
            // A letter or second sign inside the token makes the whole number invalid instead of
            // ending it there.
            return false;
        }
        ++p;
    }
    *out = neg ? -v : v;
    return true;
}

pdf_object* parse_number(pdf_doc* doc, const uint8_t*& p, const uint8_t* end) {
    double v;
    if (!scan_real(p, end, &v)) return nullptr;
    pdf_object* o = mk(doc, k_number);
    if (o) o->number = v;
    return o;
}

// "n g R": an indirect reference, or null (with p unchanged) when it is not one.
pdf_object* try_ref(pdf_doc* doc, const uint8_t*& p, const uint8_t* end) {
    // All reading is done on a copy, so when "1 0 2" proves not to be a reference the caller can
    // parse the 1 again as a plain number.
    const uint8_t* q = p;
    uint64_t num, gen;
    if (!read_uint(q, end, &num) || num > UINT32_MAX) return nullptr;
    if (q >= end || !is_ws(*q)) return nullptr;
    skip_ws(q, end);
    if (!read_uint(q, end, &gen)) return nullptr;
    if (q >= end || !is_ws(*q)) return nullptr;
    skip_ws(q, end);
    if (q >= end || *q != 'R') return nullptr;
    ++q;
    // The R must stand alone, so that a longer word starting with R is not taken for a reference.
    if (q < end && !is_sep(*q)) return nullptr;
    pdf_object* o = mk(doc, k_ref);
    if (!o) return nullptr;
    o->ref_num = static_cast<uint32_t>(num);
    o->ref_gen = static_cast<uint16_t>(gen);
    p = q;
    return o;
}

// Moves p past a literal string and checks its form without keeping the text. Unescaped
// parentheses nest, so "(a(b)c)" ends at the second ")". Reaching the end of the input first is a
// failure.
bool parse_string(const uint8_t*& p, const uint8_t* end) {
    ++p;  // '('
    int depth = 1;
    size_t chars = 0;
    while (p < end) {
        uint8_t c = *p++;
        if (c == '\\') {
            if (p >= end) return false;
            uint8_t e = *p++;
            if (e >= '0' && e <= '7') {
                // One octal digit is already consumed, so at most two more belong to the escape:
                // "\1234" is the byte \123 followed by the character 4.
                for (int k = 0; k < 2 && p < end && *p >= '0' && *p <= '7'; ++k) ++p;
            } else if (e == '\r') {
                // A backslash before CR LF swallows both bytes as one line end.
                if (p < end && *p == '\n') ++p;
            }
            // any other escaped byte (n r t b f ( ) \ line feed, or unknown) counts as one
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0) return true;
        }
        // The closing parenthesis returns before this point, so it is not counted; nested
        // parentheses and whole escapes count as one each.
        if (++chars > 65534) return false;
    }
    return false;
}

// Checks a hex string and moves p past it, without keeping the bytes. White space and comments may
// stand between digits, and an odd number of digits is accepted.
bool parse_hex(const uint8_t*& p, const uint8_t* end) {
    ++p;  // '<'
    size_t digits = 0;
    while (true) {
        skip_ws(p, end);
        if (p >= end) return false;
        uint8_t c = *p++;
        if (c == '>') return true;
        if (hex_value(c) < 0) return false;
        if (++digits > 2 * 65535) return false;
    }
}

// Keys of a large dictionary being parsed, so that a repeated key is found
// without scanning every earlier entry.
using key_index = std::unordered_map<std::string_view, uint32_t>;
// Below this many entries a linear scan is used and no map is allocated.
constexpr uint32_t kIndexFrom = 32;

// Sets a key, replacing the value when the key is already present, so the last duplicate wins but
// keeps its first position. The map holds views of the key text, which stays valid because names
// live in the arena and do not move.
bool dict_set(pdf_doc* doc, pdf_object* d, const char* key, pdf_object* value, std::unique_ptr<key_index>& index) {
    if (index) {
        auto found = index->find(key);
        if (found != index->end()) {
            d->entries[found->second].value = value;
            return true;
        }
    } else {
        for (uint32_t i = 0; i < d->count; ++i) {
            if (std::strcmp(d->entries[i].key, key) == 0) {
                d->entries[i].value = value;
                return true;
            }
        }
    }
    if (!grow(doc, d)) return false;
    d->entries[d->count++] = dict_item{key, value};
    // The new entry has already been counted, so the loop that fills the map covers it too. From
    // then on each added key must also enter the map, or a later duplicate would be missed.
    if (!index && d->count >= kIndexFrom) {
        index = std::make_unique<key_index>();
        for (uint32_t i = 0; i < d->count; ++i) index->emplace(d->entries[i].key, i);
    } else if (index) {
        index->emplace(key, d->count - 1);
    }
    return true;
}

// After a dictionary's ">>": when "stream" follows, the stream's data.
pdf_object* parse_stream(pdf_doc* doc, pdf_object* dict, const uint8_t*& p, const uint8_t* end) {
    const uint8_t* q = p;
    skip_ws(q, end);
    if (!keyword_at(q, end, "stream")) return dict;
    q += 6;
    // One LF or CR LF after the keyword is skipped. Any other byte is taken as the first byte of
    // the data, since the length is counted from here.
    if (q < end && *q == '\n') {
        ++q;
    } else if (end - q >= 2 && q[0] == '\r' && q[1] == '\n') {
        q += 2;
    }
    // Length may be a reference, so this can load another object in the middle of parsing this
    // one. The loading flag in get_object stops a stream whose Length points back to itself.
    pdf_object* len = resolve(doc, dict_get(dict, "Length"));
    if (!len || len->kind != k_number) return nullptr;
    double remaining = static_cast<double>(end - q);
    // Written as a negated test so that NaN is rejected too. The bound ensures that q + n stays
    // within the input.
    if (!(len->number >= 0 && len->number <= remaining)) return nullptr;
    size_t n = static_cast<size_t>(len->number);
    const uint8_t* data = q;
    q += n;
    // At most one line end, as CR, LF or CR LF, may stand between the data and "endstream";
    // anything else means that Length was wrong.
    if (q < end && *q == '\r') ++q;
    if (q < end && *q == '\n') ++q;
    if (!starts_with(q, end, "endstream")) return nullptr;
    q += 9;
    pdf_object* s = mk(doc, k_stream);
    if (!s) return nullptr;
    s->dict = dict;
    // The data is not copied: it points into the parsed buffer, which must outlive the stream
    // object.
    s->data = data;
    s->length = n;
    p = q;
    return s;
}

// One object that is neither an array nor a dictionary.
pdf_object* parse_scalar(pdf_doc* doc, const uint8_t*& p, const uint8_t* end) {
    uint8_t c = *p;
    switch (c) {
    case '(':
        if (!parse_string(p, end)) return nullptr;
        return mk(doc, k_string);
    // parse_obj tests for "<<" first, so a "<" that arrives here opens a hex string.
    case '<':
        if (!parse_hex(p, end)) return nullptr;
        return mk(doc, k_string);
    case '/':
        return parse_name(doc, p, end);
    default:
        break;
    }
    if (is_digit(c)) {
        // A reference starts like a number, so it must be tried first; otherwise "5 0 R" would be
        // read as the number 5.
        if (pdf_object* r = try_ref(doc, p, end)) return r;
        // try_ref returns null both for "not a reference" and for a failed allocation; only the
        // flag tells them apart.
        if (doc->broken) return nullptr;
    }
    if (is_digit(c) || c == '+' || c == '-' || c == '.') return parse_number(doc, p, end);
    if (keyword_at(p, end, "true")) {
        p += 4;
        return mk(doc, k_bool);
    }
    if (keyword_at(p, end, "false")) {
        p += 5;
        return mk(doc, k_bool);
    }
    if (keyword_at(p, end, "null")) {
        p += 4;
        // Every PDF null is this one shared object, so callers must not modify the result.
        return &null_obj;
    }
    return nullptr;
}

}  // namespace

// A zero byte counts as white space, as PDF syntax defines it.
bool is_ws(uint8_t c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool is_sep(uint8_t c) {
    return is_ws(c) || c == '(' || c == ')' || c == '/' || c == '<' || c == '>' || c == '[' || c == ']' ||
           c == '%';
}

// Skips white space and comments together. A comment stops at its line end, which the next round
// consumes as white space, so p ends on a token byte or at end.
void skip_ws(const uint8_t*& p, const uint8_t* end) {
    while (p < end) {
        if (is_ws(*p)) {
            ++p;
        } else if (*p == '%') {
            while (p < end && !is_eol(*p)) ++p;
        } else {
            break;
        }
    }
}

// Hands out zeroed memory rounded up to 16 bytes, so a request for 20 takes 32. Only the front
// block is tried for space. Reaching arena_limit marks the document broken and returns null,
// whereas a failed system allocation throws std::bad_alloc.
void* arena_alloc(pdf_doc* doc, size_t size) {
    if (doc->arena_failed) return nullptr;
    size_t need = size < 16 ? 16 : size;
    // Tested before rounding, so that adding 15 to a huge size cannot wrap round to a small one.
    if (need > arena_limit) {
        doc->arena_failed = true;
        set_broken(doc);
        return nullptr;
    }
    need = (need + 15) & ~static_cast<size_t>(15);
    arena_block* b = doc->arena;
    if (!b || b->size - b->used < need) {
        // A request above the usual block size gets a block of exactly its own size.
        size_t bsize = std::max(arena_block_min, need);
        // The total counts payload bytes only, not block headers.
        if (doc->arena_total + bsize > arena_limit) {
            doc->arena_failed = true;
            set_broken(doc);
            return nullptr;
        }
        // calloc rather than malloc: callers receive zeroed memory, and freed space is not reused
        // within a block, so it stays zeroed until handed out.
        void* mem = std::calloc(1, sizeof(arena_block) + bsize);
        if (!mem) throw std::bad_alloc();
        auto* nb = static_cast<arena_block*>(mem);
        nb->size = bsize;
        nb->used = 0;
        doc->arena_total += bsize;
        if (b && b->size - b->used >= arena_block_min / 4) {
            // Keep the roomier block in front: a large one-off request goes behind it.
            nb->next = b->next;
            b->next = nb;
            // The block behind the front is charged for this request at once, because later calls
            // do not look at it for free space.
            nb->used = need;
            return nb->payload();
        }
        nb->next = b;
        doc->arena = nb;
        b = nb;
    }
    void* out = b->payload() + b->used;
    b->used += need;
    return out;
}

// Parses one object with an explicit stack, so nested input uses no call stack. For "<</A [1 2]>>"
// it pushes the dictionary, stores the key A, pushes the array, appends 1 and 2, and at "]" pops
// the array as the value of A. p advances only on success; on failure it is left as it was.
pdf_object* parse_obj(pdf_doc* doc, const uint8_t*& p, const uint8_t* end) {
    if (doc->broken) return nullptr;
    struct frame {
        pdf_object* container;
        const char* key;  // dictionaries: the key waiting for its value
        std::unique_ptr<key_index> index;
    };
    std::vector<frame> stack;
    // The depth lives in the document because loading a Length in mid-parse starts another
    // parse_obj, and both must count against the same limit. Failure restores it; success has
    // undone each push by then.
    const uint32_t depth_at_entry = doc->depth;
    auto fail = [&]() -> pdf_object* {
        doc->depth = depth_at_entry;
        return nullptr;
    };
    const uint8_t* q = p;
    while (true) {
        if (doc->broken) return fail();
        skip_ws(q, end);
        if (q >= end) return fail();
        pdf_object* value = nullptr;
        if (!stack.empty()) {
            frame& top = stack.back();
            // No pending key means that the dictionary expects a key or its end. With a key
            // pending, ">>" falls through to parse_scalar, which refuses it, so "<</A>>" is an
            // error.
            if (top.container->kind == k_dict && !top.key) {
                if (starts_with(q, end, ">>")) {
                    q += 2;
                    // What closes here may be a stream, in which case the finished value is the
                    // stream object and q has moved past "endstream".
                    value = parse_stream(doc, top.container, q, end);
                    if (!value) return fail();
                    stack.pop_back();
                    --doc->depth;
                } else if (*q == '/') {
                    pdf_object* k = parse_name(doc, q, end);
                    if (!k) return fail();
                    top.key = k->name;
                    continue;
                } else {
                    return fail();
                }
            } else if (top.container->kind == k_array && *q == ']') {
                ++q;
                // The closed array is now a finished value, which the code below gives to the
                // enclosing container or returns.
                value = top.container;
                stack.pop_back();
                --doc->depth;
            }
        }
        if (!value) {
            pdf_kind open = k_null;
            // "<<" must be tested before the single "<" of a hex string, which parse_scalar
            // handles.
            if (starts_with(q, end, "<<")) {
                open = k_dict;
                q += 2;
            } else if (*q == '[') {
                open = k_array;
                ++q;
            }
            if (open != k_null) {
                if (doc->depth >= max_nesting) {
                    set_broken(doc);
                    return fail();
                }
                pdf_object* c = mk(doc, open);
                if (!c) return fail();
                stack.push_back(frame{c, nullptr, nullptr});
                ++doc->depth;
                continue;
            }
            value = parse_scalar(doc, q, end);
            if (!value) return fail();
        }
        if (stack.empty()) {
            p = q;
            return value;
        }
        // Taken afresh because closing a container has popped the stack, so this is now the
        // parent.
        frame& top = stack.back();
        if (top.container->kind == k_array) {
            if (!grow(doc, top.container)) return fail();
            top.container->items[top.container->count++] = value;
        } else {
            if (!dict_set(doc, top.container, top.key, value, top.index)) return fail();
            // Clearing the key puts the dictionary back in the state where it expects a key or
            // ">>".
            top.key = nullptr;
        }
    }
}

// Accepts a dictionary, a stream (whose dictionary is searched) or null. The value is returned as
// stored and may be a reference, so callers pass it through resolve unless they require a direct
// value. Null means that the key is absent, which differs from a stored PDF null.
pdf_object* dict_get(const pdf_object* dict, const char* key) {
    if (!dict) return nullptr;
    if (dict->kind == k_stream) dict = dict->dict;
    if (!dict || dict->kind != k_dict) return nullptr;
    for (uint32_t i = 0; i < dict->count; ++i)
        if (std::strcmp(dict->entries[i].key, key) == 0) return dict->entries[i].value;
    return nullptr;
}

// Follows references until something else is reached. Null passes through, so it can wrap dict_get
// directly. A dangling reference yields null_obj, while null comes from an absent or unreadable
// object or a broken document.
pdf_object* resolve(pdf_doc* doc, pdf_object* obj) {
    int refs = 0;
    while (obj && obj->kind == k_ref) {
        if (doc->broken) return nullptr;
        // References that point to references could go round in a circle through cached objects,
        // which the loading flag would not notice; the count ends such a chain.
        if (++refs >= max_ref_chain) {
            set_broken(doc);
            return nullptr;
        }
        obj = get_object(doc, obj->ref_num, obj->ref_gen);
    }
    if (doc->broken) return nullptr;
    return obj;
}

namespace {

// Grows the object table to at least the given size and never shrinks it. New entries are zeroed,
// which set_entry treats as unset. The table moves, so references to entries must not be held
// across this call.
bool extend(pdf_doc* doc, uint64_t size) {
    if (size > max_table_size) return false;
    if (size <= doc->table_size) return true;
    auto* t = static_cast<xref_entry*>(std::calloc(size, sizeof(xref_entry)));
    if (!t) throw std::bad_alloc();
    if (doc->table_size) std::memcpy(t, doc->table, doc->table_size * sizeof(xref_entry));
    std::free(doc->table);
    doc->table = t;
    doc->table_size = static_cast<uint32_t>(size);
    doc->offsets_ready = false;
    return true;
}

// Records an entry unless a newer section already set it.
void set_entry(pdf_doc* doc, uint32_t n, uint8_t type, uint32_t offset, uint16_t gen) {
    xref_entry& e = doc->table[n];
    // Sections are read from newest to oldest, so the first entry recorded wins. A zero offset is
    // the mark of an unset entry.
    if (e.offset != 0) return;
    e.type = type;
    e.offset = offset;
    e.generation = gen;
    doc->offsets_ready = false;
}

// The end of the object starting at `offset`: the next larger offset of any
// object at a byte offset, or the end of the data.
size_t next_offset(pdf_doc* doc, size_t offset) {
    // The sorted list is rebuilt only after the table has changed. Every writer of offsets must
    // therefore clear offsets_ready, or objects would be cut at stale bounds.
    if (!doc->offsets_ready) {
        doc->sorted_offsets.clear();
        for (uint32_t i = 0; i < doc->table_size; ++i)
            if (doc->table[i].type == 1) doc->sorted_offsets.push_back(doc->table[i].offset);
        std::sort(doc->sorted_offsets.begin(), doc->sorted_offsets.end());
        doc->offsets_ready = true;
    }
    // With offsets 15, 90 and 300, asking for 90 gives 300, and asking for 300 gives the data
    // length. upper_bound also skips entries that share the same offset.
    auto it = std::upper_bound(doc->sorted_offsets.begin(), doc->sorted_offsets.end(), offset);
    if (it == doc->sorted_offsets.end()) return doc->length;
    return std::min<size_t>(*it, doc->length);
}

// "n g obj <object> endobj" in [offset, bound); with check, n and g must match.
pdf_object* read_object(pdf_doc* doc, size_t offset, size_t bound, bool check, uint32_t n, uint16_t g) {
    // Both limits are checked before any pointer is formed, so the parser below stays inside the
    // data.
    if (offset >= doc->length || bound > doc->length || offset >= bound) return nullptr;
    const uint8_t* p = doc->data + offset;
    const uint8_t* end = doc->data + bound;
    skip_ws(p, end);
    uint64_t num, gen;
    if (!read_uint(p, end, &num)) return nullptr;
    if (p >= end || !is_ws(*p)) return nullptr;
    skip_ws(p, end);
    if (!read_uint(p, end, &gen)) return nullptr;
    if (p >= end || !is_ws(*p)) return nullptr;
    skip_ws(p, end);
    if (!keyword_at(p, end, "obj")) return nullptr;
    p += 3;
    // The numbers in the file must agree with the table entry that led here. A cross-reference
    // stream is read without this check because its own entry is not known yet.
    if (check && (num != n || static_cast<uint16_t>(gen) != g || gen > 0xFFFF)) return nullptr;
    pdf_object* o = parse_obj(doc, p, end);
    if (!o) return nullptr;
    skip_ws(p, end);
    // Insisting on "endobj" catches objects that are cut short by the bound or followed by stray
    // tokens.
    if (!keyword_at(p, end, "endobj")) return nullptr;
    return o;
}

// Converts a number object to an integer from 0 to limit, dropping a fraction, so 2.7 gives 2.
// Null, other kinds, negative values and NaN fail.
bool as_count(const pdf_object* o, uint64_t limit, uint64_t* out) {
    if (!o || o->kind != k_number || !(o->number >= 0) || o->number > static_cast<double>(limit)) return false;
    *out = static_cast<uint64_t>(o->number);
    return true;
}

// Loads and checks the header of an object stream once and caches the outcome. Null means that the
// arena failed; every other failure returns a header with ok false. The caller must have checked
// that snum lies within the table.
objstm_header* load_objstm(pdf_doc* doc, uint32_t snum) {
    auto found = doc->objstm_cache.find(snum);
    if (found != doc->objstm_cache.end()) return found->second;
    void* mem = arena_alloc(doc, sizeof(objstm_header));
    if (!mem) return nullptr;
    auto* h = new (mem) objstm_header;
    // Stored before the stream is loaded, so if loading needs an object from this same stream, the
    // lookup finds ok false and ends instead of recursing.
    doc->objstm_cache.emplace(snum, h);  // failures are remembered too
    const xref_entry& se = doc->table[snum];
    pdf_object* s = get_object(doc, snum, se.generation);
    if (!s || s->kind != k_stream) return h;
    pdf_object* type = resolve(doc, dict_get(s, "Type"));
    if (!type || type->kind != k_name || std::strcmp(type->name, "ObjStm") != 0) return h;
    decoded d;
    if (!decode(doc, s, &d)) return h;
    uint64_t n, first;
    if (!as_count(resolve(doc, dict_get(s, "N")), UINT32_MAX, &n)) return h;
    if (!as_count(resolve(doc, dict_get(s, "First")), SIZE_MAX / 2, &first)) return h;
    // Each pair of numbers takes more than one byte, so n cannot exceed first. This bounds the two
    // arrays by the decoded size before they are allocated, and first < length leaves room for an
    // object.
    if (!(n <= first && first < d.length)) return h;
    auto* numbers = static_cast<uint32_t*>(arena_alloc(doc, n * sizeof(uint32_t)));
    auto* offsets = static_cast<size_t*>(arena_alloc(doc, n * sizeof(size_t)));
    if (!numbers || !offsets) return h;
    const uint8_t* p = d.bytes;
    const uint8_t* end = d.bytes + first;
    // The header is n pairs of object number and offset: "11 0 12 35" places object 11 at first +
    // 0 and object 12 at first + 35.
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t on, off;
        skip_ws(p, end);
        if (!read_uint(p, end, &on) || on > UINT32_MAX) return h;
        if (p < end && !is_ws(*p) && *p != '%') return h;
        skip_ws(p, end);
        if (!read_uint(p, end, &off)) return h;
        if (p < end && !is_ws(*p) && *p != '%') return h;
        numbers[i] = static_cast<uint32_t>(on);
        offsets[i] = static_cast<size_t>(off);
    }
    skip_ws(p, end);
    // Anything left between the last pair and the first object means that n does not match the
    // header.
    if (p != end) return h;
    // The fields are filled only now, with ok last, so a failure above leaves a header that
    // load_entry ignores.
    h->bytes = d.bytes;
    h->length = d.length;
    h->first = first;
    h->n = static_cast<uint32_t>(n);
    h->numbers = numbers;
    h->offsets = offsets;
    h->ok = true;
    return h;
}

// Reads an object that is not cached yet. A bad object at a byte offset gives null, while every
// failure inside an object stream, apart from a broken document, ends as null_obj.
pdf_object* load_entry(pdf_doc* doc, uint32_t n, uint16_t g) {
    // Copied rather than referenced, so the values hold even if the table changes during loading.
    const xref_entry e = doc->table[n];
    if (e.type == 1) return read_object(doc, e.offset, next_offset(doc, e.offset), true, n, g);
    // Type 2: inside an object stream.
    uint32_t snum = e.offset;
    // The containing stream must itself lie at a byte offset, which rules out object streams
    // nested in one another.
    if (snum == 0 || snum >= doc->table_size || doc->table[snum].type != 1) return &null_obj;
    objstm_header* h = load_objstm(doc, snum);
    // For type 2 the generation field holds the index within the stream. The header must list the
    // wanted object number at that index.
    if (!h || !h->ok || e.generation >= h->n || h->numbers[e.generation] != n) return &null_obj;
    size_t rel = h->offsets[e.generation];
    // load_objstm has ensured first < length, so the subtraction cannot wrap.
    if (rel >= h->length - h->first) return &null_obj;
    const uint8_t* p = h->bytes + h->first + rel;
    pdf_object* o = parse_obj(doc, p, h->bytes + h->length);
    return o ? o : &null_obj;
}

}  // namespace

// Returns the object for a number and generation, loading it at first use. Unknown numbers, free
// entries and wrong generations give null_obj, as a reference to a missing object means null. A
// null pointer means unreadable or broken.
pdf_object* get_object(pdf_doc* doc, uint32_t n, uint16_t g) {
    if (doc->broken) return nullptr;
    if (n == 0 || n >= doc->table_size) return &null_obj;
    xref_entry& e = doc->table[n];
    if (e.type == 1) {
        if (g != e.generation) return &null_obj;
    } else if (e.type == 2) {
        // Objects in object streams have generation 0 by definition; the entry's own field is an
        // index there, so it must not be compared with g.
        if (g != 0) return &null_obj;
    } else {
        return &null_obj;
    }
    if (e.cached) return e.cached;
    // Meeting an entry that is still loading means a cycle, such as object 5 being a stream with
    // Length 5 0 R. The depth limit bounds the call stack for long chains without a cycle.
    if (e.loading || doc->load_depth >= max_load_depth) {
        set_broken(doc);
        return nullptr;
    }
    e.loading = true;
    ++doc->load_depth;
    pdf_object* o = load_entry(doc, n, g);
    --doc->load_depth;
    // The table may have moved while loading (it never does after opening, but stay safe).
    xref_entry& again = doc->table[n];
    again.loading = false;
    if (doc->broken) return nullptr;
    // Failures and null_obj are not cached, so such an entry is tried again at the next request.
    if (o && o != &null_obj) again.cached = o;
    return o;
}

namespace {

// ---- Stream filters ----

bool inflate_all(const uint8_t* in, size_t n, std::vector<uint8_t>* out) {
    // Starts from a guess of four times the input plus 4096 bytes. The threshold avoids overflow
    // in n * 4: at 16776192 bytes the formula would give exactly 67108864.
    size_t cap = n >= 16776192 ? inflate_limit : n * 4 + 4096;
    out->resize(cap);
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    const uint8_t* next = in;
    size_t left = n;
    size_t produced = 0;
    int rc = Z_OK;
    while (true) {
        // zlib counts in uInt, so larger buffers are fed in pieces of at most 2^30 bytes.
        uInt chunk_in = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
        zs.next_in = const_cast<Bytef*>(next);
        zs.avail_in = chunk_in;
        zs.next_out = out->data() + produced;
        zs.avail_out = static_cast<uInt>(std::min<size_t>(cap - produced, 1u << 30));
        uInt before_in = zs.avail_in, before_out = zs.avail_out;
        rc = inflate(&zs, Z_NO_FLUSH);
        // Progress is taken from how far zlib lowered its counters, because a call may stop with
        // input or output space left over.
        next += before_in - zs.avail_in;
        left -= before_in - zs.avail_in;
        produced += before_out - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR only says that no progress was possible with these buffers; the checks below
        // decide whether more space helps.
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
        // A full output buffer is handled before the check for exhausted input, since zlib may
        // still hold output when all input has been consumed.
        if (produced == cap) {
            if (cap >= inflate_limit) {
                rc = Z_MEM_ERROR;
                break;
            }
            cap = std::min(cap * 2, inflate_limit);
            // Resizing may move the buffer, which is why next_out is recomputed from produced in
            // each round.
            out->resize(cap);
            continue;
        }
        if (left == 0 || (rc == Z_BUF_ERROR && before_in == zs.avail_in)) {
            rc = Z_DATA_ERROR;  // input ended before the stream did
            break;
        }
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return false;
    out->resize(produced);
    return true;
}

// The defaults apply to each key that is absent; predictor 1 means that the data is left as it is.
struct predictor_params {
    uint64_t predictor = 1, colors = 1, bpc = 8, columns = 1;
};

// An absent key leaves the default in place and succeeds. A present one must be a number of at
// least 1, so row sizes cannot become zero.
bool read_param(pdf_doc* doc, pdf_object* params, const char* key, uint64_t* out) {
    pdf_object* v = dict_get(params, key);
    if (!v) return true;
    v = resolve(doc, v);
    // Huge values are clamped to 10^15 because converting a double outside the integer range is
    // undefined; the range checks in unpredict then refuse them.
    if (!v || v->kind != k_number || !(v->number >= 1)) return false;
    *out = v->number >= 1e15 ? static_cast<uint64_t>(1e15) : static_cast<uint64_t>(v->number);
    return true;
}

// Picks whichever of left, above and upper left is closest to a + b - c, with ties going to a,
// then b. For a = 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and b is
// chosen.
uint8_t paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    if (pb <= pc) return static_cast<uint8_t>(b);
    return static_cast<uint8_t>(c);
}

// Undoes the row prediction applied before compression, replacing buf on success. Three 8-bit
// colours and 100 columns give a row of 300 bytes and a pixel distance of 3. An incomplete last
// row is dropped.
bool unpredict(pdf_doc* doc, pdf_object* params, std::vector<uint8_t>& buf) {
    predictor_params pp;
    if (params && params->kind == k_dict) {
        if (!read_param(doc, params, "Predictor", &pp.predictor) || !read_param(doc, params, "Colors", &pp.colors) ||
            !read_param(doc, params, "BitsPerComponent", &pp.bpc) || !read_param(doc, params, "Columns", &pp.columns))
            return false;
    }
    if (pp.predictor == 1) return true;
    if (pp.bpc != 1 && pp.bpc != 2 && pp.bpc != 4 && pp.bpc != 8 && pp.bpc != 16) return false;
    constexpr uint64_t max_bits = uint64_t{1} << 29;
    // Limiting each factor first keeps the products below within 64 bits; the limit on the product
    // then caps a row at 2^26 bytes.
    if (pp.colors > max_bits || pp.columns > max_bits) return false;
    uint64_t pixel_bits = pp.colors * pp.bpc;
    if (pixel_bits > max_bits || pixel_bits * pp.columns > max_bits) return false;
    const size_t row = static_cast<size_t>((pixel_bits * pp.columns + 7) / 8);
    // For pixels smaller than a byte the distance is one whole byte, as the PNG filters work on
    // bytes.
    const size_t bpp = std::max<size_t>(1, static_cast<size_t>((pixel_bits + 7) / 8));
    std::vector<uint8_t> out;
    if (pp.predictor == 2) {
        if (pp.bpc < 8 && pp.colors > 64) return false;
        const size_t rows = buf.size() / row;
        out.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(rows * row));
        for (size_t r = 0; r < rows; ++r) {
            uint8_t* d = out.data() + r * row;
            if (pp.bpc == 8) {
                // Works from left to right so that each sum uses the already restored neighbour:
                // 10 5 5 with one colour becomes 10 15 20. Sums wrap modulo 256.
                for (size_t i = bpp; i < row; ++i) d[i] = static_cast<uint8_t>(d[i] + d[i - bpp]);
            } else if (pp.bpc == 16) {
                for (size_t i = bpp; i + 1 < row; i += 2) {
                    // 16-bit samples are stored high byte first and must be added as a unit, so
                    // that the carry from the low byte reaches the high one.
                    unsigned v = ((d[i] << 8) | d[i + 1]) + ((d[i - bpp] << 8) | d[i - bpp + 1]);
                    d[i] = static_cast<uint8_t>(v >> 8);
                    d[i + 1] = static_cast<uint8_t>(v);
                }
            } else {
                const unsigned bits = static_cast<unsigned>(pp.bpc);
                const unsigned mask = (1u << bits) - 1;
                const uint64_t comps = pp.colors * pp.columns;
                // Samples are packed from the high bit down. With 2 bits, sample 5 starts at bit
                // 10, which is byte 1 with a shift of 8 - 2 - 2 = 4.
                auto get = [&](uint64_t k) {
                    uint64_t bit = k * bits;
                    return (d[bit / 8] >> (8 - bits - bit % 8)) & mask;
                };
                auto put = [&](uint64_t k, unsigned v) {
                    uint64_t bit = k * bits;
                    unsigned shift = static_cast<unsigned>(8 - bits - bit % 8);
                    d[bit / 8] = static_cast<uint8_t>((d[bit / 8] & ~(mask << shift)) | ((v & mask) << shift));
                };
                for (uint64_t k = pp.colors; k < comps; ++k) put(k, get(k) + get(k - pp.colors));
            }
        }
    } else if (pp.predictor >= 10 && pp.predictor <= 15) {
        // Each PNG row is preceded by one tag byte that names its filter.
        const size_t stride = row + 1;
        const size_t rows = buf.size() / stride;
        out.resize(rows * row);
        // The row above the first one counts as all zeros.
        std::vector<uint8_t> prev(row, 0);
        for (size_t r = 0; r < rows; ++r) {
            const uint8_t* src = buf.data() + r * stride;
            uint8_t tag = src[0];
            // Predictors 10 to 14 demand their own tag, 0 to 4, in every row; 15 lets each row
            // choose among them.
            if (pp.predictor < 15 ? tag != pp.predictor - 10 : tag > 4) return false;
            uint8_t* d = out.data() + r * row;
            for (size_t i = 0; i < row; ++i) {
                // Left and upper-left neighbours that would lie before the row count as 0. They
                // are read from restored output, not from the filtered input.
                int a = i >= bpp ? d[i - bpp] : 0;
                int b = prev[i];
                int c = i >= bpp ? prev[i - bpp] : 0;
                int x = src[1 + i];
                switch (tag) {
                case 0: d[i] = static_cast<uint8_t>(x); break;
                case 1: d[i] = static_cast<uint8_t>(x + a); break;
                case 2: d[i] = static_cast<uint8_t>(x + b); break;
                case 3: d[i] = static_cast<uint8_t>(x + (a + b) / 2); break;
                default: d[i] = static_cast<uint8_t>(x + paeth(a, b, c)); break;
                }
            }
            std::memcpy(prev.data(), d, row);
        }
    } else {
        return false;
    }
    buf.swap(out);
    return true;
}

// Decodes pairs of hex digits up to the required ">"; "4E5>" gives 4E and 50, as a missing last
// digit counts as 0. Appends to out, which may hold partial output on failure.
bool ascii_hex(const uint8_t* p, size_t n, std::vector<uint8_t>* out) {
    const uint8_t* end = p + n;
    int pending = -1;
    while (true) {
        skip_ws(p, end);
        if (p >= end) return false;
        uint8_t c = *p++;
        if (c == '>') break;
        int v = hex_value(c);
        if (v < 0) return false;
        if (pending < 0) {
            pending = v;
        } else {
            out->push_back(static_cast<uint8_t>(pending * 16 + v));
            pending = -1;
        }
    }
    if (pending >= 0) out->push_back(static_cast<uint8_t>(pending * 16));
    return true;
}

// Turns each five characters into four bytes, high byte first, until the required "~>". A final
// group of two to four characters gives one byte fewer than its length, and a single leftover
// character is an error.
bool ascii85(const uint8_t* p, size_t n, std::vector<uint8_t>* out) {
    const uint8_t* end = p + n;
    uint8_t group[5];
    int count = 0;
    auto flush = [&](int chars) {
        // A short group is padded with the highest digit, 84, so that the cut-off bytes cannot
        // pull the kept ones down. "/c" has digits 14 and 66; padded, it makes 771955124, whose
        // top byte is 46, a full stop.
        for (int i = chars; i < 5; ++i) group[i] = 'u' - '!';
        uint64_t v = 0;
        for (int i = 0; i < 5; ++i) v = v * 85 + group[i];
        // Five digits can reach 85^5 - 1, which is more than four bytes hold.
        if (v > UINT32_MAX) return false;
        for (int i = 0; i < chars - 1; ++i) out->push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
        return true;
    };
    while (true) {
        while (p < end && is_ws(*p)) ++p;
        if (p >= end) return false;
        uint8_t c = *p++;
        if (c == '~') {
            if (p >= end || *p != '>') return false;
            break;
        }
        // "z" is short for four zero bytes and is valid only between groups; inside one it fails
        // the range test below.
        if (c == 'z' && count == 0) {
            out->insert(out->end(), 4, 0);
            continue;
        }
        if (c < '!' || c > 'u') return false;
        group[count++] = static_cast<uint8_t>(c - '!');
        if (count == 5) {
            if (!flush(5)) return false;
            count = 0;
        }
    }
    if (count == 1) return false;
    if (count > 1 && !flush(count)) return false;
    return true;
}

// Runs one filter and replaces buf with its output. Only the Flate branch uses params. An unknown
// filter name fails, so the caller does not receive data that is still encoded.
bool decode_one(pdf_doc* doc, const char* filter, pdf_object* params, std::vector<uint8_t>& buf) {
    std::vector<uint8_t> out;
    if (std::strcmp(filter, "FlateDecode") == 0) {
        if (!inflate_all(buf.data(), buf.size(), &out)) return false;
        if (!unpredict(doc, params, out)) return false;
    } else if (std::strcmp(filter, "ASCIIHexDecode") == 0) {
        if (!ascii_hex(buf.data(), buf.size(), &out)) return false;
    } else if (std::strcmp(filter, "ASCII85Decode") == 0) {
        if (!ascii85(buf.data(), buf.size(), &out)) return false;
    } else {
        return false;
    }
    buf.swap(out);
    return true;
}

}  // namespace

// Applies the stream's filters in the order listed, so [/ASCII85Decode /FlateDecode] undoes the
// text coding before inflating. Results are not cached: each call on a filtered stream decodes
// again and takes new arena space.
bool decode(pdf_doc* doc, pdf_object* stream, decoded* out) {
    if (!stream || stream->kind != k_stream || doc->broken) return false;
    pdf_object* filter = dict_get(stream, "Filter");
    if (!filter) {
        // Without a filter the result points at the stream's own data and nothing is copied.
        out->bytes = stream->data;
        out->length = stream->length;
        return true;
    }
    filter = resolve(doc, filter);
    if (!filter) return false;
    std::vector<const char*> names;
    if (filter->kind == k_name) {
        names.push_back(filter->name);
    } else if (filter->kind == k_array) {
        for (uint32_t i = 0; i < filter->count; ++i) {
            pdf_object* f = resolve(doc, filter->items[i]);
            if (!f || f->kind != k_name) return false;
            names.push_back(f->name);
        }
    } else {
        return false;
    }
    // One slot per filter, where null means default parameters.
    std::vector<pdf_object*> params(names.size(), nullptr);
    if (pdf_object* dp = dict_get(stream, "DecodeParms")) {
        dp = resolve(doc, dp);
        if (!dp) return false;
        if (filter->kind == k_name) {
            if (dp->kind != k_dict) return false;
            params[0] = dp;
        } else {
            // With an array of filters the parameters must be an array of equal length, since they
            // are matched by position.
            if (dp->kind != k_array || dp->count != names.size()) return false;
            for (uint32_t i = 0; i < dp->count; ++i) {
                pdf_object* item = resolve(doc, dp->items[i]);
                if (!item) return false;
                if (item->kind == k_null) continue;
                if (item->kind != k_dict) return false;
                params[i] = item;
            }
        }
    }
    std::vector<uint8_t> buf(stream->data, stream->data + stream->length);
    for (size_t i = 0; i < names.size(); ++i)
        if (!decode_one(doc, names[i], params[i], buf)) return false;
    // Copied to the arena because buf dies on return, while object stream headers keep pointing at
    // the decoded bytes.
    auto* mem = static_cast<uint8_t*>(arena_alloc(doc, buf.size()));
    if (!mem) return false;
    if (!buf.empty()) std::memcpy(mem, buf.data(), buf.size());
    out->bytes = mem;
    out->length = buf.size();
    return true;
}

namespace {

// ---- Cross-reference sections ----

// The line starting at p: its content [p, *content_end) and the start of the next line.
// False when no line end is found within `max_len` bytes.
bool next_line(const uint8_t* p, const uint8_t* end, size_t max_len, const uint8_t** content_end,
               const uint8_t** next) {
    const uint8_t* q = p;
    while (q < end && !is_eol(*q)) {
        if (static_cast<size_t>(q - p) >= max_len) return false;
        ++q;
    }
    // A last line without a line end is refused as well, so a truncated table does not pass.
    if (q >= end) return false;
    *content_end = q;
    if (*q == '\r') {
        ++q;
        if (q < end && *q == '\n') ++q;
    } else {
        ++q;
    }
    *next = q;
    return true;
}

// Only white space or a comment in [p, end)?
bool blank_rest(const uint8_t* p, const uint8_t* end) {
    skip_ws(p, end);
    return p == end;
}

// Parses one table entry, such as "0000000540 00000 n": ten digits, five digits and the letter n
// or f, with white space between them.
bool entry_line(const uint8_t* p, const uint8_t* end, uint64_t* offset, uint64_t* gen, uint8_t* kind) {
    auto digits = [&](int n, uint64_t* v) {
        *v = 0;
        for (int i = 0; i < n; ++i, ++p) {
            if (p >= end || !is_digit(*p)) return false;
            *v = *v * 10 + (*p - '0');
        }
        return true;
    };
    auto spaces = [&] {
        const uint8_t* s = p;
        while (p < end && is_ws(*p)) ++p;
        return p != s;
    };
    if (!digits(10, offset) || !spaces() || !digits(5, gen) || !spaces()) return false;
    if (p >= end || (*p != 'n' && *p != 'f')) return false;
    *kind = *p++;
    if (p < end && !is_ws(*p) && *p != '%') return false;
    return blank_rest(p, end);
}

// Reads a classic table at offset and returns the object after "trailer". Entries are stored while
// reading, so a failure leaves the table partly filled, and doc_open then gives up on the
// document. offset must be below the data length.
pdf_object* xref_table(pdf_doc* doc, size_t offset) {
    const uint8_t* end = doc->data + doc->length;
    const uint8_t* p = doc->data + offset;
    const uint8_t *line_end, *next;
    if (!next_line(p, end, 255, &line_end, &next)) return nullptr;
    if (!starts_with(p, line_end, "xref") || !blank_rest(p + 4, line_end)) return nullptr;
    if (p + 4 < line_end && !is_ws(p[4]) && p[4] != '%') return nullptr;
    p = next;
    while (true) {
        if (starts_with(p, end, "trailer")) {
            p += 7;
            // The trailer dictionary must end within 1024 bytes of the keyword.
            const uint8_t* tend = static_cast<size_t>(end - p) > 1024 ? p + 1024 : end;
            return parse_obj(doc, p, tend);
        }
        if (!next_line(p, end, 255, &line_end, &next)) return nullptr;
        const uint8_t* q = p;
        uint64_t first, count;
        // A subsection header holds the first object number and the count: "3 2" introduces
        // entries for objects 3 and 4.
        skip_ws(q, line_end);
        if (!read_uint(q, line_end, &first)) return nullptr;
        if (q >= line_end || !is_ws(*q)) return nullptr;
        skip_ws(q, line_end);
        if (!read_uint(q, line_end, &count)) return nullptr;
        if (!blank_rest(q, line_end) || (q < line_end && !is_ws(*q) && *q != '%')) return nullptr;
        if (first + count > max_table_size) return nullptr;
        // Each entry line takes at least 19 bytes: refuse before growing the table.
        if (count > static_cast<uint64_t>(end - next) / 19) return nullptr;
        if (!extend(doc, first + count)) return nullptr;
        p = next;
        for (uint64_t i = 0; i < count; ++i) {
            if (!next_line(p, end, 255, &line_end, &next)) return nullptr;
            uint64_t off, gen;
            uint8_t kind;
            if (!entry_line(p, line_end, &off, &gen, &kind)) return nullptr;
            // An entry in use must point inside the data; 0 is let through.
            if (kind == 'n' && off != 0 && (off < 4 || off >= doc->length)) return nullptr;
            set_entry(doc, static_cast<uint32_t>(first + i), kind == 'n' ? 1 : 0, static_cast<uint32_t>(off),
                      static_cast<uint16_t>(gen));
            p = next;
        }
    }
}

// Reads a big-endian number, so the bytes 02 1C give 540. A width of 0 gives 0, and the caller
// limits widths to 8 so that the result fits.
uint64_t be_field(const uint8_t* p, uint64_t width) {
    uint64_t v = 0;
    for (uint64_t i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

// A cross-reference stream at `offset`: its dictionary (the section's trailer), or null.
pdf_object* xref_stream(pdf_doc* doc, size_t offset) {
    // Bounded by the end of the data because the table that would give a closer bound is still
    // being built.
    pdf_object* s = read_object(doc, offset, doc->length, false, 0, 0);
    if (!s || s->kind != k_stream) return nullptr;
    decoded d;
    if (!decode(doc, s, &d)) return nullptr;
    pdf_object* size = resolve(doc, dict_get(s, "Size"));
    if (!size || size->kind != k_number) return nullptr;
    pdf_object* w = resolve(doc, dict_get(s, "W"));
    if (!w || w->kind != k_array || w->count != 3) return nullptr;
    uint64_t width[3];
    for (int i = 0; i < 3; ++i) {
        pdf_object* wi = resolve(doc, w->items[i]);
        if (!as_count(wi, 8, &width[i])) return nullptr;
    }
    // With W [1 2 1] a record has 4 bytes, and 01 02 1C 00 reads as type 1, offset 540, generation
    // 0.
    const uint64_t record = width[0] + width[1] + width[2];
    std::vector<uint64_t> pairs;
    if (pdf_object* index = dict_get(s, "Index")) {
        index = resolve(doc, index);
        // Index lists pairs of first number and count, so an odd number of items is malformed.
        if (!index || index->kind != k_array || index->count > 8192 || index->count % 2 != 0) return nullptr;
        for (uint32_t i = 0; i < index->count; ++i) {
            uint64_t v;
            if (!as_count(resolve(doc, index->items[i]), max_table_size, &v)) return nullptr;
            pairs.push_back(v);
        }
    } else {
        uint64_t n;
        if (!as_count(size, max_table_size, &n)) return nullptr;
        // Without Index the section covers all objects from 0 up to Size.
        pairs = {0, n};
    }
    const uint8_t* p = d.bytes;
    size_t left = d.length;
    for (size_t k = 0; k < pairs.size(); k += 2) {
        uint64_t first = pairs[k], count = pairs[k + 1];
        if (first + count > max_table_size) return nullptr;
        if (record == 0) continue;  // records that carry nothing set nothing
        // Dividing instead of multiplying avoids overflow and ensures that every record read below
        // lies in the decoded data. It also runs before extend, so a false count cannot enlarge
        // the table.
        if (count > left / record) return nullptr;
        if (!extend(doc, first + count)) return nullptr;
        for (uint64_t i = 0; i < count; ++i) {
            // A type field of width 0 means type 1. Otherwise the last byte of the field is its
            // low byte, and only that is used.
            uint8_t type = width[0] == 0 ? 1 : p[width[0] - 1];
            uint64_t f2 = be_field(p + width[0], width[1]);
            uint64_t f3 = be_field(p + width[0] + width[1], width[2]);
            set_entry(doc, static_cast<uint32_t>(first + i), type, static_cast<uint32_t>(f2),
                      static_cast<uint16_t>(f3));
            p += record;
            left -= record;
        }
    }
    return s->dict;
}

// Accepts digits, one dot and digits: "1.7" passes, "1." and "1.7a" do not. The terminating zero
// stops each loop.
bool version_ok(const char* v) {
    const char* p = v;
    if (!is_digit(static_cast<uint8_t>(*p))) return false;
    while (is_digit(static_cast<uint8_t>(*p))) ++p;
    if (*p++ != '.') return false;
    if (!is_digit(static_cast<uint8_t>(*p))) return false;
    while (is_digit(static_cast<uint8_t>(*p))) ++p;
    return *p == 0;
}

// The offset in the line after "startxref", or 0.
size_t find_startxref(const pdf_doc* doc) {
    const uint8_t* data = doc->data;
    size_t start = doc->length;
    // Steps back one line start at a time, at most nine times. With CR LF endings each pair also
    // yields an empty line, so "startxref", the number and "%%EOF" take six steps instead of
    // three.
    for (int line = 0; line < 9; ++line) {
        // Starting two bytes back passes over the line end just before the current start;
        // otherwise the search would stop at the same place again.
        std::ptrdiff_t q = static_cast<std::ptrdiff_t>(start) - 2;
        while (q >= 0 && !is_eol(data[q])) --q;
        start = static_cast<size_t>(q + 1);
        if (doc->length - start >= 9 && std::memcmp(data + start, "startxref", 9) == 0) {
            const uint8_t* p = data + start + 9;
            const uint8_t* end = data + std::min(doc->length, start + 9 + 1024);
            skip_ws(p, end);
            double v;
            const uint8_t* s = p;
            // scan_real accepts an empty token, so p == s is what detects a missing number.
            if (p >= end || !scan_real(p, end, &v) || p == s) return 0;
            if (!(v > 0 && v < 2147483648.0)) return 0;
            return static_cast<size_t>(v);
        }
        if (start == 0) break;
    }
    return 0;
}

}  // namespace

// Reads the cross-reference chain and returns the root dictionary, or null when the document is
// inconsistent or encrypted. It must succeed before get_object can find anything, as it fills the
// table.
pdf_object* doc_open(pdf_doc* doc) {
    if (!doc->data || doc->length == 0) return nullptr;
    size_t offset = find_startxref(doc);
    if (offset == 0) return nullptr;
    std::unordered_set<size_t> seen;  // a /Prev chain that loops is inconsistent
    for (int sections = 0;; ++sections) {
        // Three ways to stop a bad chain: too many sections, an offset outside the data, or one
        // already visited.
        if (sections >= max_sections || offset >= doc->length || !seen.insert(offset).second) return nullptr;
        const uint8_t* p = doc->data + offset;
        pdf_object* trailer;
        if (starts_with(p, doc->data + doc->length, "xref")) {
            trailer = xref_table(doc, offset);
            if (!trailer || trailer->kind != k_dict) return nullptr;
            // A hybrid file names an extra cross-reference stream here. It is read after its own
            // table but before Prev, so its entries rank between the two, and its dictionary is
            // not used as the trailer.
            if (pdf_object* xs = dict_get(trailer, "XRefStm")) {
                if (xs->kind == k_number && xs->number >= 0) {
                    if (xs->number >= static_cast<double>(doc->length)) return nullptr;
                    if (!xref_stream(doc, static_cast<size_t>(xs->number))) return nullptr;
                }
            }
        } else {
            trailer = xref_stream(doc, offset);
            if (!trailer) return nullptr;
        }
        if (doc->broken) return nullptr;
        // The first section read is the newest, so its trailer is the one that counts.
        if (!doc->trailer) doc->trailer = trailer;
        pdf_object* prev = dict_get(trailer, "Prev");
        if (!prev) break;
        // Prev must be a direct number. It is not resolved, since the table needed for lookups is
        // still incomplete.
        if (prev->kind != k_number || !(prev->number >= 0) || prev->number > 18446744073709551616.0) return nullptr;
        if (prev->number == 0) break;
        if (prev->number >= static_cast<double>(doc->length)) return nullptr;
        offset = static_cast<size_t>(prev->number);
    }
    pdf_object* trailer = doc->trailer;
    if (!trailer || trailer->kind != k_dict || trailer->count == 0) return nullptr;
    // No decryption exists here, so strings and streams of an encrypted document would be
    // unreadable.
    if (dict_get(trailer, "Encrypt")) return nullptr;
    pdf_object* root = dict_get(trailer, "Root");
    if (!root) return nullptr;
    root = resolve(doc, root);
    if (!root || root->kind != k_dict) return nullptr;
    if (pdf_object* version = dict_get(root, "Version")) {
        version = resolve(doc, version);
        if (!version) return nullptr;
        if (version->kind != k_null && (version->kind != k_name || !version_ok(version->name))) return nullptr;
    }
    if (doc->broken) return nullptr;
    return root;
}

// Returns the Count stored in the page tree's root without walking the pages. A missing or
// unusable value gives 0, a number outside the int range gives INT_MIN, and negative counts are
// passed on as they are.
int page_count(pdf_doc* doc, pdf_object* catalogue) {
    pdf_object* pages = resolve(doc, dict_get(catalogue, "Pages"));
    if (!pages || pages->kind != k_dict) return 0;
    pdf_object* count = resolve(doc, dict_get(pages, "Count"));
    if (!count || count->kind != k_number) return 0;
    double v = count->number;
    // Checked before the cast because converting an out-of-range double to int is undefined.
    if (!(v >= static_cast<double>(INT_MIN) && v <= static_cast<double>(INT_MAX))) return INT_MIN;
    return static_cast<int>(v);
}

// Releases all memory of the document; every object, name and decoded buffer obtained from it
// dangles afterwards. The fields are reset, so the later call from the destructor finds nothing
// left to free.
void doc_free(pdf_doc* doc) {
    arena_block* b = doc->arena;
    while (b) {
        // Read before the free, because the link lies inside the block.
        arena_block* next = b->next;
        std::free(b);
        b = next;
    }
    doc->arena = nullptr;
    doc->arena_total = 0;
    std::free(doc->table);
    doc->table = nullptr;
    doc->table_size = 0;
    // The cached headers lived in the arena, so these pointers must go with it.
    doc->objstm_cache.clear();
    doc->sorted_offsets.clear();
    doc->offsets_ready = false;
    doc->trailer = nullptr;
}

pdf_doc::~pdf_doc() { doc_free(this); }

}  // namespace qv::providers::pdf
