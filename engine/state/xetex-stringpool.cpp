// String pool: making, comparing and searching strings.
#include "xetex-stringpool.h"

#include "xetex-errors.h"
#include "xetex-globals.h"

namespace qx {

namespace {

// Strings lie end to end as UTF-16 units in str_pool, and str_start gives the offset where each
// begins. Callers append units at pool_ptr, then make_string closes them by recording where the
// next string will start. Numbers below first_pool_string have no units and stand for single
// characters, so length and str_eq_str treat them apart. slow_make_string also closes a string,
// but takes it back when an older equal one exists.
constexpr char pool_start_marker[] = "this marks the start of the stringpool";
constexpr int32_t pool_start_marker_length = sizeof(pool_start_marker) - 1;
static_assert(pool_start_marker_length == 38);

inline pool_pointer start_of(str_number s) { return str_start[s - first_pool_string]; }

// Takes back the newest string: its number and its units return to the pool.
void flush_newest_string() {
    // The number drops first, so that start_of then gives the start of the string being removed
    // and its units are released with it.
    --str_ptr;
    pool_ptr = start_of(str_ptr);
}

}  // namespace

// Makes the marker string and then a zero-length one, whose number it returns. With spare_size
// below 39 it returns 0 and leaves the pool untouched.
int32_t load_pool_strings(int32_t spare_size) {
    if (spare_size < pool_start_marker_length + 1) return 0;
    for (int32_t k = 0; k < pool_start_marker_length; ++k)
        str_pool[pool_ptr++] = static_cast<UTF16_code>(pool_start_marker[k]);
    make_string();
    return make_string();  // the empty string
}

str_number make_string() {
    if (str_ptr == max_strings) overflow("number of strings", str_ptr - init_str_ptr);
    ++str_ptr;
    str_start[str_ptr - first_pool_string] = pool_ptr;
    return str_ptr - 1;
}

int32_t length(str_number s) {
    if (s >= first_pool_string) return start_of(s + 1) - start_of(s);
    if (s >= 32 && s < 127) return 1;
    if (s <= 127) return 3;
    if (s < 256) return 4;
    return 8;
}

void append_str(str_number s) {
    int32_t n = length(s);
    if (pool_ptr + n > pool_size) overflow("pool size", pool_size - init_pool_ptr);
    for (pool_pointer k = start_of(s); k < start_of(s) + n; ++k) str_pool[pool_ptr++] = str_pool[k];
}

// Compares without checking how much of the buffer is filled, so the caller must know the lengths
// agree. The buffer holds whole code points: 0x1F600 in one slot matches the two units 0xD83D and
// 0xDE00.
bool str_eq_buf(str_number s, int32_t k) {
    pool_pointer j = start_of(s);
    pool_pointer end = start_of(s + 1);
    while (j < end) {
        UnicodeScalar c = buffer[k];
        if (c >= 0x10000) {
            if (str_pool[j] != 0xD800 + ((c - 0x10000) >> 10)) return false;
            ++j;
            if (j >= end || str_pool[j] != 0xDC00 + (c & 0x3FF)) return false;
        } else if (str_pool[j] != c) {
            return false;
        }
        ++j;
        ++k;
    }
    return true;
}

bool str_eq_str(str_number s, str_number t) {
    if (length(s) != length(t)) return false;
    if (s < first_pool_string) {
        if (s < 32 || s > 126) return false;
        if (t < first_pool_string) return s == t;
        return str_pool[start_of(t)] == s;
    }
    // A one-unit pool string can equal a character number: the pool string "a" equals 97.
    if (length(s) == 1) {
        UTF16_code u = str_pool[start_of(s)];
        if (t < first_pool_string) return u == t;
        return u == str_pool[start_of(t)];
    }
    pool_pointer j = start_of(s);
    pool_pointer k = start_of(t);
    while (j < start_of(s + 1)) {
        if (str_pool[j] != str_pool[k]) return false;
        ++j;
        ++k;
    }
    return true;
}

namespace {

// The newest string older than s that equals s, or 0.
str_number find_older_equal(str_number s) {
    int32_t len = length(s);
    for (str_number t = s - 1; t >= first_pool_string; --t) {
        if (length(t) == len && str_eq_str(t, s)) return t;
    }
    return 0;
}

}  // namespace

str_number search_string(str_number search) {
    if (search < first_pool_string || search == first_pool_string) return 0;
    if (length(search) == 0) return empty_string;
    return find_older_equal(search);
}

str_number slow_make_string() {
    str_number s = make_string();
    if (length(s) == 0) {
        flush_newest_string();
        return empty_string;
    }
    if (s == first_pool_string) return s;
    // The result may be an older string, so callers must use the returned number and not assume
    // str_ptr - 1.
    str_number t = find_older_equal(s);
    if (t > 0) {
        flush_newest_string();
        return t;
    }
    return s;
}

}  // namespace qx
