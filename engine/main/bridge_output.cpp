// Host bridge, output side: output files, diagnostics, fatal aborts, pictures, compression, digests.
#include "bridge_output.h"

#include "xetex-stub.h"

namespace qx {

output_handle* ttstub_output_open(const char* /*path*/, int /*is_gz*/) { not_implemented("ttstub_output_open"); }
output_handle* ttstub_output_open_format(const char* /*path*/, int /*is_gz*/) { not_implemented("ttstub_output_open_format"); }
output_handle* ttstub_output_open_stdout() { not_implemented("ttstub_output_open_stdout"); }
int ttstub_output_putc(output_handle* /*handle*/, int /*c*/) { not_implemented("ttstub_output_putc"); }
size_t ttstub_output_write(output_handle* /*handle*/, const char* /*data*/, size_t /*len*/) { not_implemented("ttstub_output_write"); }
int ttstub_fprintf(output_handle* /*handle*/, const char* /*format*/, ...) { not_implemented("ttstub_fprintf"); }
int ttstub_output_flush(output_handle* /*handle*/) { not_implemented("ttstub_output_flush"); }
int ttstub_output_close(output_handle* /*handle*/) { not_implemented("ttstub_output_close"); }
FILE* open_unique_temp(const char* /*target*/, char* /*path_buffer*/) { not_implemented("open_unique_temp"); }
diagnostic_handle ttbc_diag_begin_error() { not_implemented("ttbc_diag_begin_error"); }
diagnostic_handle ttbc_diag_begin_warning() { not_implemented("ttbc_diag_begin_warning"); }
void ttbc_diag_append(diagnostic_handle /*diag*/, const char* /*text*/) { not_implemented("ttbc_diag_append"); }
void ttstub_diag_printf(diagnostic_handle /*diag*/, const char* /*format*/, ...) { not_implemented("ttstub_diag_printf"); }
void ttstub_diag_finish(diagnostic_handle /*diag*/) { not_implemented("ttstub_diag_finish"); }
void ttstub_issue_warning(const char* /*format*/, ...) { not_implemented("ttstub_issue_warning"); }
void ttstub_issue_error(const char* /*format*/, ...) { not_implemented("ttstub_issue_error"); }
void _tt_abort(const char* /*format*/, ...) { not_implemented("_tt_abort"); }
int ttstub_pic_get_cached_bounds(const char* /*path*/, int /*type*/, int /*page*/, real_rect* /*bounds*/) { not_implemented("ttstub_pic_get_cached_bounds"); }
void ttstub_pic_set_cached_bounds(const char* /*path*/, int /*type*/, int /*page*/, const real_rect* /*bounds*/) { not_implemented("ttstub_pic_set_cached_bounds"); }
int ttstub_pic_measure(input_handle* /*handle*/, int /*type*/, int /*page*/, real_rect* /*bounds*/) { not_implemented("ttstub_pic_measure"); }
int ttstub_pic_page_count(input_handle* /*handle*/) { not_implemented("ttstub_pic_page_count"); }
char* read_local_figure(input_handle* /*handle*/, size_t* /*size*/) { not_implemented("read_local_figure"); }
int tectonic_flate_decompress(uint8_t* /*output*/, uint64_t* /*output_len*/, const uint8_t* /*input*/, uint64_t /*input_len*/) { not_implemented("tectonic_flate_decompress"); }
void* tectonic_flate_new_decompressor(const uint8_t* /*input*/, uint64_t /*input_len*/) { not_implemented("tectonic_flate_new_decompressor"); }
int tectonic_flate_decompress_chunk(void* /*decompressor*/, uint8_t* /*output*/, uint64_t* /*output_len*/) { not_implemented("tectonic_flate_decompress_chunk"); }
void tectonic_flate_free_decompressor(void* /*decompressor*/) { not_implemented("tectonic_flate_free_decompressor"); }
int tectonic_flate_compress(uint8_t* /*output*/, uint64_t* /*output_len*/, const uint8_t* /*input*/, uint64_t /*input_len*/, int /*compression_level*/) { not_implemented("tectonic_flate_compress"); }
int ttbc_get_data_md5(const uint8_t* /*data*/, size_t /*len*/, uint8_t* /*digest*/) { not_implemented("ttbc_get_data_md5"); }
int ttstub_get_file_md5(const char* /*path*/, uint8_t* /*digest*/) { not_implemented("ttstub_get_file_md5"); }
int ttstub_shell_escape(const UTF16_code* /*cmd*/, size_t /*len*/) { not_implemented("ttstub_shell_escape"); }

namespace {
output_capture* installed_capture = nullptr;
}
void set_output_capture(output_capture* capture) { installed_capture = capture; }
output_capture* current_output_capture() { return installed_capture; }

}  // namespace qx
