// Run-time values: dates, file information, digests, C strings and source specials.
#include "xetex-texmfmp.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include <cstdlib>
#include <cstring>

#include "bridge_input.h"
#include "bridge_output.h"
#include "qvcommon/utf8.h"
#include "xetex-globals.h"
#include "xetex-stringpool.h"

namespace qx {

namespace {
// The creation date of the run, formed once at its start.
char start_time_str[30];

// The position of the last source special: its file name (UTF-8) and line.
char* last_source_name = nullptr;
// Kept in step with last_source_name by remember_source_info. While that name is null,
// is_new_source answers true before it looks at the line, so the -1 is never compared.
int32_t last_source_line = -1;

// Kind of the files the file queries open: a TeX input (default extension ".tex").
constexpr int32_t tex_file_kind = 26;

// Appends the bytes of text to the pool, one unit each; without room the pool is
// marked full so that the caller's next room check reports the overflow.
void append_to_pool(const char* text, size_t n) {
    // The sum is taken in 64 bits so that a large n cannot wrap. The >= keeps one unit free: with
    // a pool_size of 100 and pool_ptr at 90, nine bytes fit and ten do not.
    if (static_cast<int64_t>(pool_ptr) + static_cast<int64_t>(n) >= pool_size) {
        pool_ptr = pool_size;
        return;
    }
    // Going through unsigned char stops sign extension where char is signed: byte 0xE9 becomes
    // unit 0x00E9, not 0xFFE9.
    for (size_t i = 0; i < n; ++i) str_pool[pool_ptr++] = static_cast<unsigned char>(text[i]);
}

void append_to_pool(const char* text) { append_to_pool(text, std::strlen(text)); }

// Opens the file named by pool string s as a TeX input; null when there is none.
input_handle* open_named_input(int32_t s) {
    // gettexstring hands over a heap copy, which is released as soon as the open has returned. The
    // handle itself belongs to the caller, who must close it.
    char* name = gettexstring(s);
    input_handle* in = ttstub_input_open(name, static_cast<file_kind>(tex_file_kind), 0);
    std::free(name);
    return in;
}

// Indexed by a half byte, 0..15, so file dumps and digests both come out in upper case.
constexpr char hex_digits[] = "0123456789ABCDEF";

}  // namespace

// Has to run before getcreationdate, which would otherwise find the zero-initialised buffer and
// append nothing.
void init_start_time(int64_t source_date_epoch) { makepdftime(source_date_epoch, start_time_str); }

// The time is broken down in UTC, which the final Z states. The buffer must hold 30 bytes, the
// limit given to strftime and counted down for the Z; a four-digit year uses 2 + 14 + 1 characters
// and the terminator, 18 bytes.
void makepdftime(int64_t t, char* time_str) {
    time_t when = static_cast<time_t>(t);
    struct tm utc {};
    gmtime_r(&when, &utc);
    if (utc.tm_sec > 59) utc.tm_sec = 59;  // a leap second
    size_t n = strftime(time_str, 30, "D:%Y%m%d%H%M%S", &utc);
    std::snprintf(time_str + n, 30 - n, "Z");
}
void getcreationdate() { append_to_pool(start_time_str); }

// Uses the local time zone, unlike makepdftime. Minutes run from midnight, so 14:05 gives 14 * 60
// + 5 = 845; struct tm counts months from 0 and years from 1900, hence the two shifts.
void get_date_and_time(int64_t source_date_epoch, int32_t* minutes, int32_t* day, int32_t* month, int32_t* year) {
    time_t when = static_cast<time_t>(source_date_epoch);
    struct tm local {};
    localtime_r(&when, &local);
    *minutes = local.tm_hour * 60 + local.tm_min;
    *day = local.tm_mday;
    *month = local.tm_mon + 1;
    *year = local.tm_year + 1900;
}

void get_seconds_and_micros(int32_t* seconds, int32_t* micros) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    *seconds = static_cast<int32_t>(tv.tv_sec);
    *micros = static_cast<int32_t>(tv.tv_usec);
}

// A file that cannot be opened adds nothing to the pool.
void getfilemoddate(int32_t s) {
    input_handle* in = open_named_input(s);
    if (in == nullptr) return;
    int64_t mtime = ttstub_input_get_mtime(in);
    ttstub_input_close(in);
    char text[30];
    makepdftime(mtime, text);
    append_to_pool(text);
}

void getfilesize(int32_t s) {
    input_handle* in = open_named_input(s);
    if (in == nullptr) return;
    int64_t size = ttstub_input_get_filesize(in);
    ttstub_input_close(in);
    char text[30];
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(size));
    append_to_pool(text);
}

// Appends two hex digits for each byte read, starting at offset. A length of zero or less, a
// missing file or a failed seek adds nothing.
void getfiledump(int32_t s, int32_t offset, int32_t length) {
    if (length <= 0) return;
    // Room is reserved for the requested length, not for what the file holds, and before the file
    // is opened. The product is formed in 64 bits because twice an int32_t length can exceed 32
    // bits.
    if (static_cast<int64_t>(pool_ptr) + 2 * static_cast<int64_t>(length) + 1 >= pool_size) {
        pool_ptr = pool_size;
        return;
    }
    input_handle* in = open_named_input(s);
    if (in == nullptr) return;
    char* data = static_cast<char*>(std::malloc(static_cast<size_t>(length)));
    if (data == nullptr) {
        ttstub_input_close(in);
        pool_ptr = pool_size;
        return;
    }
    ssize_t got = 0;
    // After a failed seek got stays 0. Near the end of the file the read can give fewer bytes than
    // asked for, and a negative result keeps the loop below from running.
    if (ttstub_input_seek(in, offset, SEEK_SET) >= 0) got = ttstub_input_read(in, data, static_cast<size_t>(length));
    ttstub_input_close(in);
    for (ssize_t i = 0; i < got; ++i) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        // High half first: byte 0x4A is stored as 4 and then A.
        str_pool[pool_ptr++] = hex_digits[b >> 4];
        str_pool[pool_ptr++] = hex_digits[b & 15];
    }
    std::free(data);
}

// With file set, the string names the file to digest; otherwise the digest is taken over the
// string's own UTF-8 bytes. A nonzero result from either call leaves the pool as it was.
void getmd5sum(int32_t s, bool file) {
    uint8_t digest[16];
    char* text = gettexstring(s);
    int failed = file ? ttstub_get_file_md5(text, digest)
                      : ttbc_get_data_md5(reinterpret_cast<const uint8_t*>(text), std::strlen(text), digest);
    std::free(text);
    if (failed != 0) return;
    if (pool_ptr + 32 >= pool_size) return;
    for (uint8_t b : digest) {
        str_pool[pool_ptr++] = hex_digits[b >> 4];
        str_pool[pool_ptr++] = hex_digits[b & 15];
    }
}

// Returns a heap copy in UTF-8 that the caller must free. Numbers below 65536 have no entry in
// str_start and give an empty C string.
char* gettexstring(str_number s) {
    if (s < 65536) return static_cast<char*>(std::calloc(1, 1));
    pool_pointer b = str_start[s - 65536];
    int32_t len = str_start[s + 1 - 65536] - b;
    // Three bytes per unit are enough: a single unit needs at most three, and a surrogate pair
    // needs four for its two units.
    char* out = static_cast<char*>(std::malloc(3 * static_cast<size_t>(len) + 1));
    size_t j = 0;
    for (int32_t i = 0; i < len; ++i) {
        uint32_t c = str_pool[b + i];
        if (c >= 0xD800 && c < 0xDC00) {
            ++i;
            uint32_t lo = i < len ? str_pool[b + i] : 0;
            if (lo >= 0xDC00 && lo < 0xE000) {
                // Units 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
            } else {
                c = 0xFFFD;
            }
        }
        j += static_cast<size_t>(qvcommon::encode_utf8(c, out + j));
    }
    out[j] = '\0';
    return out;
}

str_number maketexstring(const char* s) {
    if (s == nullptr || *s == '\0') return empty_string;
    size_t len = std::strlen(s);
    // The byte count bounds the units needed, since a sequence of four bytes becomes two units and
    // shorter ones no more units than bytes.
    if (static_cast<int64_t>(pool_ptr) + static_cast<int64_t>(len) >= pool_size)
        _tt_abort("string pool overflow [%i bytes]", pool_size);
    static constexpr uint32_t offsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                            0x03C82080u, 0xFA082080u, 0x82082080u};
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    const unsigned char* end = p + len;
    while (p < end) {
        unsigned char lead = *p;
        int extra = lead < 0xC0 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : lead < 0xF8 ? 3 : lead < 0xFC ? 4 : 5;
        uint32_t c = *p++;
        // Marker bits are left in while shifting and taken out in one subtraction afterwards. For
        // bytes C3 A9, (0xC3 << 6) + 0xA9 = 0x3169, and less 0x3080 that is 0xE9. A sequence cut
        // short wraps below zero and so becomes 0xFFFD.
        for (int k = 0; k < extra && p < end && *p != 0; ++k) c = (c << 6) + *p++;
        c -= offsets[extra];
        if (c > 0x10FFFF) c = 0xFFFD;  // never store units that are not a character
        if (c < 0x10000) {
            str_pool[pool_ptr++] = static_cast<UTF16_code>(c);
        } else {
            c -= 0x10000;
            str_pool[pool_ptr++] = static_cast<UTF16_code>(0xD800 + ((c >> 10) & 0x3FF));
            str_pool[pool_ptr++] = static_cast<UTF16_code>(0xDC00 + (c & 0x3FF));
        }
    }
    return make_string();
}

// True until a position has been remembered, and then whenever name or line differs. It does not
// update the position; remember_source_info does.
bool is_new_source(str_number srcfilename, int32_t lineno) {
    char* name = gettexstring(srcfilename);
    bool differs = last_source_name == nullptr || std::strcmp(name, last_source_name) != 0 || lineno != last_source_line;
    std::free(name);
    return differs;
}

void remember_source_info(str_number srcfilename, int32_t lineno) {
    std::free(last_source_name);
    last_source_name = gettexstring(srcfilename);
    last_source_line = lineno;
}

// Leaves the text as loose units at the end of the pool, from the returned position up to
// pool_ptr; no string is made of them here. The name goes in as UTF-8, one byte per unit.
pool_pointer make_src_special(str_number srcfilename, int32_t lineno) {
    pool_pointer start = pool_ptr;
    char head[40];
    // The longest int32_t takes 11 characters, so prefix, number, space and terminator need at
    // most 17 bytes.
    std::snprintf(head, sizeof head, "src:%d ", lineno);
    char* name = gettexstring(srcfilename);
    size_t n1 = std::strlen(head), n2 = std::strlen(name);
    if (static_cast<int64_t>(pool_ptr) + static_cast<int64_t>(n1 + n2) >= pool_size) {
        std::free(name);
        _tt_abort("string pool overflow");
    }
    for (size_t i = 0; i < n1; ++i) str_pool[pool_ptr++] = static_cast<unsigned char>(head[i]);
    for (size_t i = 0; i < n2; ++i) str_pool[pool_ptr++] = static_cast<unsigned char>(name[i]);
    std::free(name);
    return start;
}

}  // namespace qx
