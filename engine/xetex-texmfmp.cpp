// Run-time values: dates, file information, digests, C strings and source specials.
#include "xetex-texmfmp.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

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
char* gettexstring(str_number /*s*/) { not_implemented("gettexstring"); }
str_number maketexstring(const char* /*s*/) { not_implemented("maketexstring"); }
bool is_new_source(str_number /*srcfilename*/, int32_t /*lineno*/) { not_implemented("is_new_source"); }
void remember_source_info(str_number /*srcfilename*/, int32_t /*lineno*/) { not_implemented("remember_source_info"); }
pool_pointer make_src_special(str_number /*srcfilename*/, int32_t /*lineno*/) { not_implemented("make_src_special"); }

}  // namespace qx
