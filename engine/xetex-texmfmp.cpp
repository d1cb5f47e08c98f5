// Run-time values: dates, file information, digests, C strings and source specials.
#include "xetex-texmfmp.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include <cstdlib>
#include <cstring>

#include "bridge_output.h"
#include "xetex-globals.h"
#include "xetex-stringpool.h"
#include "xetex-stub.h"

namespace qx {

namespace {
// The creation date of the run, formed once at its start.
char start_time_str[30];
}  // namespace

void init_start_time(int64_t source_date_epoch) { makepdftime(source_date_epoch, start_time_str); }

void makepdftime(int64_t t, char* time_str) {
    time_t when = static_cast<time_t>(t);
    struct tm utc {};
    gmtime_r(&when, &utc);
    if (utc.tm_sec > 59) utc.tm_sec = 59;  // a leap second
    size_t n = strftime(time_str, 30, "D:%Y%m%d%H%M%S", &utc);
    std::snprintf(time_str + n, 30 - n, "Z");
}
void getcreationdate() { not_implemented("getcreationdate"); }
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
void getfilemoddate(int32_t /*s*/) { not_implemented("getfilemoddate"); }
void getfilesize(int32_t /*s*/) { not_implemented("getfilesize"); }
void getfiledump(int32_t /*s*/, int32_t /*offset*/, int32_t /*length*/) { not_implemented("getfiledump"); }
void getmd5sum(int32_t /*s*/, bool /*file*/) { not_implemented("getmd5sum"); }
char* gettexstring(str_number s) {
    if (s < first_pool_string || length(s) == 0) return static_cast<char*>(std::calloc(1, 1));
    int32_t len = length(s);
    pool_pointer start = str_start[s - first_pool_string];
    char* out = static_cast<char*>(std::malloc(3 * static_cast<size_t>(len) + 1));
    if (out == nullptr) _tt_abort("out of memory converting a string");
    size_t n = 0;
    for (int32_t k = 0; k < len; ++k) {
        uint32_t c = str_pool[start + k];
        if (c >= 0xD800 && c < 0xDC00) {
            ++k;
            uint32_t low = k < len ? str_pool[start + k] : 0;
            c = low >= 0xDC00 && low < 0xE000 ? 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
        }
        if (c < 0x80) {
            out[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            out[n++] = static_cast<char>(0xC0 | (c >> 6));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[n++] = static_cast<char>(0xE0 | (c >> 12));
            out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out[n++] = static_cast<char>(0xF0 | (c >> 18));
            out[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out[n] = '\0';
    return out;
}

str_number maketexstring(const char* s) {
    if (s == nullptr || *s == '\0') return empty_string;
    size_t len = std::strlen(s);
    if (pool_ptr + static_cast<int64_t>(len) >= pool_size) _tt_abort("string pool overflow [%i bytes]", pool_size);
    static const uint32_t offsets[6] = {0, 0x3080, 0xE2080, 0x3C82080, 0xFA082080u, 0x82082080u};
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p != 0) {
        uint32_t c = *p++;
        int extra = c < 0xC0 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : c < 0xF8 ? 3 : c < 0xFC ? 4 : 5;
        for (int k = 0; k < extra && *p != 0; ++k) c = (c << 6) + *p++;
        c -= offsets[extra];
        if (c > 0x10FFFF) c = 0xFFFD;  // never store units that are not a character
        if (c < 0x10000) {
            str_pool[pool_ptr++] = static_cast<UTF16_code>(c);
        } else {
            c -= 0x10000;
            str_pool[pool_ptr++] = static_cast<UTF16_code>(0xD800 + (c >> 10));
            str_pool[pool_ptr++] = static_cast<UTF16_code>(0xDC00 + (c & 0x3FF));
        }
    }
    return make_string();
}
bool is_new_source(str_number /*srcfilename*/, int32_t /*lineno*/) { not_implemented("is_new_source"); }
void remember_source_info(str_number /*srcfilename*/, int32_t /*lineno*/) { not_implemented("remember_source_info"); }
pool_pointer make_src_special(str_number /*srcfilename*/, int32_t /*lineno*/) { not_implemented("make_src_special"); }

}  // namespace qx
