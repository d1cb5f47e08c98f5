// Printing on the terminal, the log, write streams and the pool; opening the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void print_ln();
void print_raw_char(UTF16_code s, bool incr_offset);
void print_char(int32_t s);
void print(int32_t s);
// A character by its code point: as print() does below U+10000 (where the number is
// also a string number), through print_char above.
void print_usv(UnicodeScalar c);
void print_nl(str_number s);
void print_nl_cstr(const char* s);
void print_cstr(const char* s);
void print_esc(str_number s);
void print_esc_cstr(const char* s);
void print_cs(int32_t p);
void sprint_cs(int32_t p);
void print_file_name(int32_t n, int32_t a, int32_t e);
void print_size(int32_t s);
void print_write_whatsit(const char* s, int32_t p);
void print_native_word(int32_t p);
void print_sa_num(int32_t q);
void print_int(int32_t n);
void print_two(int32_t n);
void print_hex(int32_t n);
void print_roman_int(int32_t n);
void print_scaled(scaled s);
void print_ucs_code(UnicodeScalar n);
void print_current_string();
void print_file_line();
void open_log_file();

}  // namespace qx
