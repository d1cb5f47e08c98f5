// Run-time values: dates, file information, digests, C strings and source specials.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// Supplies the engine with clock values, file facts and string conversions, mostly by appending
// characters at pool_ptr for the caller to collect. init_start_time must come before
// getcreationdate, and remember_source_info sets what is_new_source compares with; text from
// gettexstring is the caller's to free.
void init_start_time(int64_t source_date_epoch);
void makepdftime(int64_t t, char* time_str);
void getcreationdate();
void get_date_and_time(int64_t source_date_epoch, int32_t* minutes, int32_t* day, int32_t* month, int32_t* year);
void get_seconds_and_micros(int32_t* seconds, int32_t* micros);
void getfilemoddate(int32_t s);
void getfilesize(int32_t s);
void getfiledump(int32_t s, int32_t offset, int32_t length);
void getmd5sum(int32_t s, bool file);
char* gettexstring(str_number s);
str_number maketexstring(const char* s);
bool is_new_source(str_number srcfilename, int32_t lineno);
void remember_source_info(str_number srcfilename, int32_t lineno);
pool_pointer make_src_special(str_number srcfilename, int32_t lineno);

}  // namespace qx
