// File names, \input and \scantokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// Declares the file-name scanner, used in TeX's customary order: begin_name, more_name per
// character until it returns false, then end_name.
void begin_name();
bool more_name(UTF16_code c);
void end_name();
void pack_file_name(str_number n, str_number a, str_number e);
void pack_job_name(const char* s);
str_number make_name_string();
void scan_file_name();
void start_input(const char* primary_input_name);
void pseudo_start();

}  // namespace qx
