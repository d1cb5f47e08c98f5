// Input files: opening, encodings, Unicode decoding and line reading.
#include "xetex-io.h"

#include "xetex-stub.h"

namespace qx {

int32_t get_encoding_mode_and_info(int32_t* /*info*/) { not_implemented("get_encoding_mode_and_info"); }
void set_input_file_encoding(unicode_input_file* /*f*/, int32_t /*mode*/, int32_t /*encoding_data*/) { not_implemented("set_input_file_encoding"); }
input_handle* tt_xetex_open_input(file_kind /*kind*/) { not_implemented("tt_xetex_open_input"); }
bool u_open_in(unicode_input_file** /*f*/, file_kind /*kind*/, const char* /*fopen_mode*/, int32_t /*mode*/, int32_t /*encoding_data*/) { not_implemented("u_open_in"); }
bool input_line(unicode_input_file* /*f*/) { not_implemented("input_line"); }
int32_t get_uni_c(unicode_input_file* /*f*/) { not_implemented("get_uni_c"); }
void apply_normalization(const uint32_t* /*source*/, int32_t /*n*/, int32_t /*form*/) { not_implemented("apply_normalization"); }
void conversion_error(int32_t /*code*/) { not_implemented("conversion_error"); }
void u_close(unicode_input_file* /*f*/) { not_implemented("u_close"); }
void make_utf16_name() { not_implemented("make_utf16_name"); }
void open_or_close_in() { not_implemented("open_or_close_in"); }
void bad_utf8_warning() { not_implemented("bad_utf8_warning"); }
int32_t get_input_normalization_state() { not_implemented("get_input_normalization_state"); }

}  // namespace qx
