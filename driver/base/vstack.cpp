// The value stack.
#include "vstack.h"

#include <cstdlib>
#include <cstring>

namespace {

// Builds nested values as tagged records in one growing byte buffer, then hands out 64-bit handles
// that read them back in place. Pushing appends records at the top level or in the innermost open
// array or dict; closing a container appends a table of its elements' offsets, so reading one by
// index needs no scan. Writing and reading are separate phases: vstack_get_values,
// vstack_get_arguments or vstack_get_floats ends the writing, and the next push reuses the same
// bytes from offset 0. Operations called in the wrong state end in qvl_throw.
enum : unsigned char {
    TAG_NULL = 0,
    TAG_TRUE = 1,
    TAG_FALSE = 2,
    TAG_NUMBER = 3,
    TAG_STRING = 4,
    TAG_HEXSTRING = 5,
    TAG_NAME = 6,
    TAG_ARRAY = 7,
    TAG_DICT = 8,
    TAG_REF = 9,
};

constexpr int NUMBER_RECORD = 9;  // tag and an 8-byte double

// Callers rely on this not returning: they go on as if the state they tested holds.
[[noreturn]] void misuse(qvl_ctx* ctx, const char* op) { qvl_throw(ctx, QVL_ERR_MALFORMED, "%s: invalid context", op); }

[[noreturn]] void not_a(qvl_ctx* ctx, const char* op, const char* what) {
    qvl_throw(ctx, QVL_ERR_MALFORMED, "%s: value is not a %s", op, what);
}

// Least significant byte first, whatever the host's order; bits above the 24th are dropped.
void put24(unsigned char* p, uint32_t v) {
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
    p[2] = (v >> 16) & 0xFF;
}
void put32(unsigned char* p, uint32_t v) {
    put24(p, v);
    p[3] = (v >> 24) & 0xFF;
}
uint32_t get24(const unsigned char* p) { return p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16); }
uint32_t get32(const unsigned char* p) { return get24(p) | (static_cast<uint32_t>(p[3]) << 24); }

// Packs a handle: the kind in bits 0 to 3, `mid` in the next 28 (a length, a count or a
// generation) and `high` in the upper 32 (an offset, an object number or a bool). A string of 3
// bytes at offset 4 has mid 3 and high 4.
vstack_val make(int kind, uint32_t mid, uint32_t high) {
    return static_cast<vstack_val>(kind) | (static_cast<vstack_val>(mid & 0x0FFFFFFF) << 4) |
           (static_cast<vstack_val>(high) << 32);
}

// Grows the storage so that `extra` more bytes fit; returns where they go.
unsigned char* reserve(qvl_ctx* ctx, vstack* vs, uint64_t extra, const char* op) {
    uint64_t need = vs->len + extra;
    // Offsets are kept in 32 bits, in index tables and handles alike, so the storage must end
    // within them.
    if (need > 0xFFFFFFFFull) qvl_throw(ctx, QVL_ERR_MALFORMED, "%s: value stack full", op);
    if (need > vs->cap) {
        // Starts at 128 bytes and grows by half: a need of 200 goes through 192 to 288.
        uint64_t cap = vs->cap ? vs->cap : 128;
        while (cap < need) cap = cap * 3 / 2;
        vs->data = static_cast<unsigned char*>(qvl_realloc(ctx, vs->data, cap));
        vs->cap = cap;
    }
    // Taken after the storage may have moved. The pointer holds only until the next reserve, so
    // callers fill it at once or find their place again from an offset.
    unsigned char* p = vs->data + vs->len;
    vs->len = need;
    return p;
}

// Counts one more value in the innermost open container, or at the top level. Containers are not
// counted here: close_struct adds them to their parent.
void count_value(qvl_ctx* ctx, vstack* vs, const char* op) {
    if (static_cast<uint32_t>(vs->count) >= VSTACK_MAX_LENGTH)
        qvl_throw(ctx, QVL_ERR_MALFORMED, "%s: container too large", op);
    vs->count++;
}

void need_no_string(qvl_ctx* ctx, const vstack* vs, const char* op) {
    if (vs->string_mode != 0) misuse(ctx, op);
}

// Size of the record at `off`, or 0 for a tag that storage written here never holds.
uint64_t record_end(const unsigned char* data, uint64_t off) {
    // The result is the offset just past the record, not its length. Each known record ends above
    // 0, which leaves 0 free to mean an unknown tag.
    switch (data[off]) {
    case TAG_NULL:
    case TAG_TRUE:
    case TAG_FALSE:
        return off + 1;
    case TAG_NUMBER:
        return off + NUMBER_RECORD;
    case TAG_STRING:
    case TAG_HEXSTRING:
    case TAG_NAME:
        // The tag, three length bytes, the text and its closing zero: a name of 3 bytes at offset
        // 10 ends at 18.
        return off + get24(data + off + 1) + 5;
    case TAG_ARRAY:
    case TAG_DICT:
        // A container ends where its index table does, since the table follows the elements. This
        // works only for closed containers: an open one still has its parent's state in the
        // header.
        return get32(data + off + 4) + 4ull * get24(data + off + 1);
    case TAG_REF:
        return off + 8;
    default:
        return 0;
    }
}

// Appends the index table of the container whose elements start at `start`;
// returns the table's offset.
uint32_t write_index(qvl_ctx* ctx, vstack* vs, uint32_t start, uint32_t count, const char* op) {
    // The table begins where the last element ends. Its offset is taken before reserve moves `len`
    // on.
    uint64_t table = vs->len;
    reserve(ctx, vs, 4ull * count, op);
    uint64_t off = start;
    for (uint32_t i = 0; i < count; i++) {
        // The elements are walked from the first, each record's end being the next one's start. A
        // number and then a null from offset 0 give the entries 0 and 9, in a table at offset 10.
        put32(vs->data + table + 4ull * i, static_cast<uint32_t>(off));
        uint64_t next = record_end(vs->data, off);
        if (next == 0) {
            std::fprintf(stderr, "unknown tag: %x, aborting\n", vs->data[off]);
            std::abort();
        }
        off = next;
    }
    return static_cast<uint32_t>(table);
}

void open_struct(qvl_ctx* ctx, vstack* vs, int32_t kind, const char* op) {
    need_no_string(ctx, vs, op);
    // The container is counted in its parent only when it closes, but room for it is checked now,
    // so close_struct can add 1 without a test.
    if (static_cast<uint32_t>(vs->count) >= VSTACK_MAX_LENGTH)
        qvl_throw(ctx, QVL_ERR_MALFORMED, "%s: container too large", op);
    unsigned char* h = reserve(ctx, vs, 8, op);
    // While the container is open, its 8-byte header keeps the parent's kind, count and start. The
    // nesting thus needs no stack of its own, and its depth is bounded by the storage alone.
    h[0] = static_cast<unsigned char>(vs->kind);
    put24(h + 1, static_cast<uint32_t>(vs->count));
    put32(h + 4, static_cast<uint32_t>(vs->start));
    vs->kind = kind;
    vs->count = 0;
    vs->start = static_cast<int32_t>(vs->len);
}

void close_struct(qvl_ctx* ctx, vstack* vs, unsigned char tag, const char* op) {
    uint32_t count = static_cast<uint32_t>(vs->count);
    // The index goes first, as it needs this container's start and count and may move the storage;
    // the header's address is taken after it.
    uint32_t table = write_index(ctx, vs, static_cast<uint32_t>(vs->start), count, op);
    unsigned char* h = vs->data + vs->start - 8;
    // The parent's state must be read back before the header is overwritten with the tag, count
    // and table offset. For an array at offset 0 holding one true, the element is at 8 and the
    // table at 9, so the record ends at 13.
    vs->kind = h[0];
    vs->count = static_cast<int32_t>(get24(h + 1)) + 1;
    vs->start = static_cast<int32_t>(get32(h + 4));
    h[0] = tag;
    put24(h + 1, count);
    put32(h + 4, table);
}

vstack_val close_top(qvl_ctx* ctx, vstack* vs, const char* op) {
    // Every container and text must be closed: write_index can step only over finished records.
    if (vs->kind != 0 || vs->string_mode != 0) misuse(ctx, op);
    uint32_t count = static_cast<uint32_t>(vs->count);
    uint32_t table = write_index(ctx, vs, 0, count, op);
    // The reset clears `len` and `readable`, so the length is kept aside. Afterwards `len` is 0
    // and `readable` covers records and tables, which is the state the readers ask for. The bytes
    // themselves stay.
    uint64_t written = vs->len;
    vstack_reset(vs);
    vs->readable = written;
    // The top level has no header of its own; it is handed out as an array whose count and table
    // offset live in the handle alone.
    return make(VAL_ARRAY, count, table);
}

// Reserves the tag and three length bytes, but writes only the tag: the length is known at the
// end. One text is open at a time, and nothing else can be pushed until it ends.
void begin_text(qvl_ctx* ctx, vstack* vs, int mode, unsigned char tag, const char* op) {
    need_no_string(ctx, vs, op);
    unsigned char* p = reserve(ctx, vs, 4, op);
    p[0] = tag;
    vs->string_mode = mode;
    vs->string_len = 0;
}

void end_text(qvl_ctx* ctx, vstack* vs, int mode, const char* op) {
    if (vs->string_mode != mode) misuse(ctx, op);
    count_value(ctx, vs, op);
    // Finds the record's start by going back over the text and its 4-byte head. For 3 bytes begun
    // at offset 0, `len` is 7 and the record starts at 0; the closing zero then makes it 8 bytes
    // long.
    uint64_t rec = vs->len - static_cast<uint64_t>(vs->string_len) - 4;
    put24(vs->data + rec + 1, static_cast<uint32_t>(vs->string_len));
    *reserve(ctx, vs, 1, op) = 0;
    vs->string_mode = 0;
    vs->string_len = 0;
}

// Decodes the record at `off` into a handle.
vstack_val decode(qvl_ctx* ctx, const vstack* vs, uint64_t off, const char* op) {
    if (off >= vs->readable) misuse(ctx, op);
    const unsigned char* p = vs->data + off;
    switch (p[0]) {
    case TAG_NULL:
        return make(VAL_NULL, 0, 0);
    case TAG_TRUE:
        return make(VAL_BOOL, 0, 1);
    case TAG_FALSE:
        return make(VAL_BOOL, 0, 0);
    case TAG_NUMBER:
        // Handles of numbers and texts point past the tag, or past tag and length, straight at the
        // content; val_number and text_of read from there.
        return make(VAL_NUMBER, 0, static_cast<uint32_t>(off + 1));
    case TAG_STRING:
        return make(VAL_STRING, get24(p + 1), static_cast<uint32_t>(off + 4));
    case TAG_HEXSTRING:
        return make(VAL_HEXSTRING, get24(p + 1), static_cast<uint32_t>(off + 4));
    case TAG_NAME:
        return make(VAL_NAME, get24(p + 1), static_cast<uint32_t>(off + 4));
    case TAG_ARRAY:
        return make(VAL_ARRAY, get24(p + 1), get32(p + 4));
    case TAG_DICT:
        return make(VAL_DICT, get24(p + 1), get32(p + 4));
    case TAG_REF:
        // The generation takes the place of a length, and the upper half is the object's number,
        // not an offset.
        return make(VAL_REF, get24(p + 1), get32(p + 4));
    default:
        std::fprintf(stderr, "unknown tag: %x, aborting\n", p[0]);
        std::abort();
    }
}

// Any write makes `len` nonzero, so handles that need the storage are refused from the first push
// on, when their bytes start to be overwritten.
void need_readable(qvl_ctx* ctx, const vstack* vs, const char* op) {
    if (vs->len != 0) misuse(ctx, op);
}

vstack_val element(qvl_ctx* ctx, const vstack* vs, vstack_val container, uint32_t i, const char* op) {
    uint64_t table = container >> 32;
    // The whole 4-byte table entry must lie within the readable bytes; decode then checks the
    // offset it holds.
    if (table + 4ull * (i + 1) > vs->readable) misuse(ctx, op);
    return decode(ctx, vs, get32(vs->data + table + 4ull * i), op);
}

}  // namespace

// Zeroed memory is already the empty writing state of vstack_reset, with no storage until the
// first reserve.
vstack* vstack_new(qvl_ctx* ctx) { return static_cast<vstack*>(qvl_calloc(ctx, 1, sizeof(vstack))); }

void vstack_free(qvl_ctx* ctx, vstack* vs) {
    if (!vs) return;
    qvl_free(ctx, vs->data);
    qvl_free(ctx, vs);
}

// Drops all values and open containers but keeps the storage and its capacity for the next use.
void vstack_reset(vstack* vs) {
    vs->string_mode = 0;
    vs->string_len = 0;
    vs->kind = 0;
    vs->count = 0;
    vs->start = 0;
    vs->len = 0;
    vs->readable = 0;
}

void vstack_push_null(qvl_ctx* ctx, vstack* vs) {
    need_no_string(ctx, vs, "vstack_push_null");
    count_value(ctx, vs, "vstack_push_null");
    *reserve(ctx, vs, 1, "vstack_push_null") = TAG_NULL;
}

void vstack_push_number(qvl_ctx* ctx, vstack* vs, double value) {
    need_no_string(ctx, vs, "vstack_push_number");
    count_value(ctx, vs, "vstack_push_number");
    unsigned char* p = reserve(ctx, vs, NUMBER_RECORD, "vstack_push_number");
    p[0] = TAG_NUMBER;
    // Copied bytewise, as the double follows a one-byte tag and may be unaligned.
    std::memcpy(p + 1, &value, sizeof value);
}

void vstack_push_bool(qvl_ctx* ctx, vstack* vs, int value) {
    need_no_string(ctx, vs, "vstack_push_bool");
    count_value(ctx, vs, "vstack_push_bool");
    *reserve(ctx, vs, 1, "vstack_push_bool") = value ? TAG_TRUE : TAG_FALSE;
}

void vstack_push_ref(qvl_ctx* ctx, vstack* vs, uint32_t object, uint32_t generation) {
    need_no_string(ctx, vs, "vstack_push_ref");
    count_value(ctx, vs, "vstack_push_ref");
    unsigned char* p = reserve(ctx, vs, 8, "vstack_push_ref");
    p[0] = TAG_REF;
    put24(p + 1, generation & 0xFFFFFF);
    put32(p + 4, object);
}

void vstack_begin_array(qvl_ctx* ctx, vstack* vs) { open_struct(ctx, vs, 1, "vstack_begin_array"); }

void vstack_begin_dict(qvl_ctx* ctx, vstack* vs) { open_struct(ctx, vs, 2, "vstack_begin_dict"); }

void vstack_end_array(qvl_ctx* ctx, vstack* vs) {
    if (vs->string_mode != 0 || vs->kind != 1) misuse(ctx, "vstack_end_array");
    close_struct(ctx, vs, TAG_ARRAY, "vstack_end_array");
}

void vstack_end_dict(qvl_ctx* ctx, vstack* vs) {
    if (vs->string_mode != 0 || vs->kind != 2) misuse(ctx, "vstack_end_dict");
    // Keys and values are counted alike, so an odd count means a key without its value. What kind
    // of value a key is goes unchecked.
    if (vs->count % 2 != 0) qvl_throw(ctx, QVL_ERR_MALFORMED, "vstack: unterminated dict");
    close_struct(ctx, vs, TAG_DICT, "vstack_end_dict");
}

void vstack_begin_string(qvl_ctx* ctx, vstack* vs) { begin_text(ctx, vs, 1, TAG_STRING, "vstack_begin_string"); }
void vstack_begin_hexstring(qvl_ctx* ctx, vstack* vs) {
    begin_text(ctx, vs, 2, TAG_HEXSTRING, "vstack_begin_hexstring");
}
void vstack_begin_name(qvl_ctx* ctx, vstack* vs) { begin_text(ctx, vs, 3, TAG_NAME, "vstack_begin_name"); }

void vstack_push_char(qvl_ctx* ctx, vstack* vs, int byte) {
    unsigned char b = static_cast<unsigned char>(byte);
    vstack_push_chars(ctx, vs, &b, 1);
}

void vstack_push_chars(qvl_ctx* ctx, vstack* vs, const void* bytes, size_t n) {
    if (vs->string_mode == 0) misuse(ctx, "vstack_push_chars");
    if (n == 0) return;
    // The room left is compared with `n`, rather than a sum, so a huge `n` cannot wrap around. The
    // text's length must also fit its three bytes in the record.
    if (n > VSTACK_MAX_LENGTH - static_cast<uint32_t>(vs->string_len))
        qvl_throw(ctx, QVL_ERR_MALFORMED, "vstack_push_chars: string too long");
    std::memcpy(reserve(ctx, vs, n, "vstack_push_chars"), bytes, n);
    vs->string_len += static_cast<int32_t>(n);
}

void vstack_end_string(qvl_ctx* ctx, vstack* vs) { end_text(ctx, vs, 1, "vstack_end_string"); }
void vstack_end_hexstring(qvl_ctx* ctx, vstack* vs) { end_text(ctx, vs, 2, "vstack_end_hexstring"); }
void vstack_end_name(qvl_ctx* ctx, vstack* vs) { end_text(ctx, vs, 3, "vstack_end_name"); }

vstack_val vstack_get_values(qvl_ctx* ctx, vstack* vs) { return close_top(ctx, vs, "vstack_get_values"); }

namespace {
// Closes the top level, which must hold exactly n values.
vstack_val close_top_with_arity(qvl_ctx* ctx, vstack* vs, int n, const char* op) {
    // Tested before the arity, since inside an open container `count` is that container's and not
    // the top level's.
    if (vs->kind != 0 || vs->string_mode != 0) misuse(ctx, op);
    if (vs->count != n)
        qvl_throw(ctx, QVL_ERR_MALFORMED, "vstack_get_arguments: incorrect arity, expected %d, got %d", n, vs->count);
    return close_top(ctx, vs, op);
}
}  // namespace

void vstack_get_arguments(qvl_ctx* ctx, vstack* vs, vstack_val* out, int n) {
    vstack_val all = close_top_with_arity(ctx, vs, n, "vstack_get_arguments");
    // The handles written to `out` refer to the storage, so they must be used before the next push
    // or reset.
    for (int i = 0; i < n; i++) out[i] = element(ctx, vs, all, static_cast<uint32_t>(i), "vstack_get_arguments");
}

void vstack_get_floats(qvl_ctx* ctx, vstack* vs, float* out, int n) {
    vstack_val all = close_top_with_arity(ctx, vs, n, "vstack_get_floats");
    for (int i = 0; i < n; i++) {
        vstack_val v = element(ctx, vs, all, static_cast<uint32_t>(i), "vstack_get_floats");
        // A value that is not a number throws here, with the earlier floats already written to
        // `out`.
        out[i] = static_cast<float>(val_number(ctx, vs, v));
    }
}

vstack_val val_array_get(qvl_ctx* ctx, const vstack* vs, vstack_val array, int i) {
    need_readable(ctx, vs, "val_array_get");
    if (val_kind(array) != VAL_ARRAY || i < 0 || static_cast<uint32_t>(i) >= val_length(array))
        misuse(ctx, "val_array_get");
    return element(ctx, vs, array, static_cast<uint32_t>(i), "val_array_get");
}

vstack_val val_dict_get_key(qvl_ctx* ctx, const vstack* vs, vstack_val dict, int i) {
    need_readable(ctx, vs, "val_dict_get_key");
    // The handle's length counts keys and values, so it is halved for the number of pairs. Pair 1
    // has its key at element 2 and its value at element 3.
    if (val_kind(dict) != VAL_DICT || i < 0 || static_cast<uint32_t>(i) >= val_length(dict) / 2)
        misuse(ctx, "val_dict_get_key");
    return element(ctx, vs, dict, 2u * static_cast<uint32_t>(i), "val_dict_get_key");
}

vstack_val val_dict_get_value(qvl_ctx* ctx, const vstack* vs, vstack_val dict, int i) {
    need_readable(ctx, vs, "val_dict_get_value");
    if (val_kind(dict) != VAL_DICT || i < 0 || static_cast<uint32_t>(i) >= val_length(dict) / 2)
        misuse(ctx, "val_dict_get_value");
    return element(ctx, vs, dict, 2u * static_cast<uint32_t>(i) + 1, "val_dict_get_value");
}

namespace {
const char* text_of(qvl_ctx* ctx, const vstack* vs, vstack_val v) {
    uint64_t off = v >> 32;
    // The extra byte is the closing zero, so the returned pointer can be read as a C string. A
    // text may hold zero bytes itself; val_length gives its full length.
    if (off + val_length(v) + 1 > vs->readable) misuse(ctx, "val_string");
    return reinterpret_cast<const char*>(vs->data + off);
}
}  // namespace

const char* val_string(qvl_ctx* ctx, const vstack* vs, vstack_val v) {
    need_readable(ctx, vs, "val_string");
    int k = val_kind(v);
    if (k != VAL_STRING && k != VAL_HEXSTRING && k != VAL_NAME) misuse(ctx, "val_string");
    return text_of(ctx, vs, v);
}

// Returns null for a value of another kind, where val_string throws; calling it while values are
// being written still throws.
const char* val_as_string(qvl_ctx* ctx, const vstack* vs, vstack_val v) {
    need_readable(ctx, vs, "val_string");
    int k = val_kind(v);
    if (k != VAL_STRING && k != VAL_HEXSTRING) return nullptr;
    return text_of(ctx, vs, v);
}

const char* val_as_name(qvl_ctx* ctx, const vstack* vs, vstack_val v) {
    need_readable(ctx, vs, "val_string");
    if (val_kind(v) != VAL_NAME) return nullptr;
    return text_of(ctx, vs, v);
}

double val_number(qvl_ctx* ctx, const vstack* vs, vstack_val v) {
    if (val_kind(v) != VAL_NUMBER) not_a(ctx, "val_number", "number");
    need_readable(ctx, vs, "val_number");
    uint64_t off = v >> 32;
    if (off + 8 > vs->readable) misuse(ctx, "val_number");
    double d;
    std::memcpy(&d, vs->data + off, sizeof d);
    return d;
}

// The value is in the handle itself, so this needs no storage and works after a reset too.
bool val_bool(qvl_ctx* ctx, vstack_val v) {
    if (val_kind(v) != VAL_BOOL) not_a(ctx, "val_bool", "bool");
    return val_bool_of(v);
}

uint32_t val_ref_object(vstack_val v) { return static_cast<uint32_t>(v >> 32); }

bool vstack_at_top_level(const vstack* vs) { return vs->kind == 0; }
bool vstack_in_string(const vstack* vs) { return vs->string_mode != 0; }
bool vstack_in_name(const vstack* vs) { return vs->string_mode == 3; }
bool vstack_in_dict(const vstack* vs) { return vs->kind == 2; }
// An odd count means a key is complete and its value comes next. A text is counted only when it
// ends, so this is still false while a key is being written.
bool vstack_in_dict_value(const vstack* vs) { return vs->kind == 2 && (vs->count % 2) == 1; }
bool vstack_in_array(const vstack* vs) { return vs->kind == 1; }
