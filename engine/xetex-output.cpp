// Printing on the terminal, the log, write streams and the pool; opening the log.
#include "xetex-output.h"

#include "xetex-stub.h"

namespace qx {

void print_ln() { not_implemented("print_ln"); }
void print_raw_char(UTF16_code /*s*/, bool /*incr_offset*/) { not_implemented("print_raw_char"); }
void print_char(int32_t /*s*/) { not_implemented("print_char"); }
void print(int32_t /*s*/) { not_implemented("print"); }
void print_nl(str_number /*s*/) { not_implemented("print_nl"); }
void print_nl_cstr(const char* /*s*/) { not_implemented("print_nl_cstr"); }
void print_cstr(const char* /*s*/) { not_implemented("print_cstr"); }
void print_esc(str_number /*s*/) { not_implemented("print_esc"); }
void print_esc_cstr(const char* /*s*/) { not_implemented("print_esc_cstr"); }
void print_cs(int32_t /*p*/) { not_implemented("print_cs"); }
void sprint_cs(int32_t /*p*/) { not_implemented("sprint_cs"); }
void print_file_name(int32_t /*n*/, int32_t /*a*/, int32_t /*e*/) { not_implemented("print_file_name"); }
void print_size(int32_t /*s*/) { not_implemented("print_size"); }
void print_write_whatsit(const char* /*s*/, int32_t /*p*/) { not_implemented("print_write_whatsit"); }
void print_native_word(int32_t /*p*/) { not_implemented("print_native_word"); }
void print_sa_num(int32_t /*q*/) { not_implemented("print_sa_num"); }
void print_int(int32_t /*n*/) { not_implemented("print_int"); }
void print_two(int32_t /*n*/) { not_implemented("print_two"); }
void print_hex(int32_t /*n*/) { not_implemented("print_hex"); }
void print_roman_int(int32_t /*n*/) { not_implemented("print_roman_int"); }
void print_scaled(scaled /*s*/) { not_implemented("print_scaled"); }
void print_ucs_code(UnicodeScalar /*n*/) { not_implemented("print_ucs_code"); }
void print_current_string() { not_implemented("print_current_string"); }
void print_file_line() { not_implemented("print_file_line"); }
void open_log_file() { not_implemented("open_log_file"); }

}  // namespace qx
