// File names, \input and \scantokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void begin_name();
bool more_name(UTF16_code c);
void end_name();
void pack_file_name(str_number n, str_number a, str_number e);
void pack_job_name(const char* s);
str_number make_name_string();
void scan_file_name();
void start_input(const char* primary_input_name);
void pseudo_start();
// Ends the line just read into the current text level (it ends at `last`): the
// \endlinechar is stored after it when it is 0..255, `first` follows it and loc
// is at the line's start.
void finish_input_line();

}  // namespace qx
