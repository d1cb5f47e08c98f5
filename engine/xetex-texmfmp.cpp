// Run-time values: dates, file information, digests, C strings and source specials.
#include "xetex-texmfmp.h"

#include "xetex-stub.h"

namespace qx {

void init_start_time(int64_t /*source_date_epoch*/) { not_implemented("init_start_time"); }
void makepdftime(int64_t /*t*/, char* /*time_str*/) { not_implemented("makepdftime"); }
void getcreationdate() { not_implemented("getcreationdate"); }
void get_date_and_time(int64_t /*source_date_epoch*/, int32_t* /*minutes*/, int32_t* /*day*/, int32_t* /*month*/, int32_t* /*year*/) { not_implemented("get_date_and_time"); }
void get_seconds_and_micros(int32_t* /*seconds*/, int32_t* /*micros*/) { not_implemented("get_seconds_and_micros"); }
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
