// Input files: opening, encodings, Unicode decoding and line reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// Declares the calls that share a unicode_input_file: u_open_in takes the address of the caller's
// pointer, while set_input_file_encoding, input_line, get_uni_c and u_close take the file itself;
// mode and encoding_data are passed together as plain integers.
int32_t get_encoding_mode_and_info(int32_t* info);
void set_input_file_encoding(unicode_input_file* f, int32_t mode, int32_t encoding_data);
input_handle* tt_xetex_open_input(file_kind kind);
bool u_open_in(unicode_input_file** f, file_kind kind, const char* fopen_mode, int32_t mode, int32_t encoding_data);
bool input_line(unicode_input_file* f);
int32_t get_uni_c(unicode_input_file* f);
void apply_normalization(const uint32_t* source, int32_t n, int32_t form);
void conversion_error(int32_t code);
void u_close(unicode_input_file* f);
void make_utf16_name();
void open_or_close_in();
void bad_utf8_warning();
int32_t get_input_normalization_state();

}  // namespace qx
