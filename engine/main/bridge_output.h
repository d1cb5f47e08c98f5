// Host bridge, output side: output files, diagnostics, fatal aborts, pictures, compression, digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include <map>
#include <string>

#include "xetex-core.h"

namespace qx {

// What an output is to the preview driver: a file the document writes (ordinary), or
// one of the engine's own outputs. In a driver run the role goes out as the kind tag
// of the open (qvcommon/file_kinds.h), and the driver takes a file for its log, XDV or
// SyncTeX file by that mark alone, whatever the file is called.
enum class output_role { ordinary, log, xdv, synctex };

output_handle* ttstub_output_open(const char* path, int is_gz, output_role role);
// Opens a file that the document asked for (\openout), as an ordinary output: refused
// (null, as for a failed open) when the name is absolute, has a ".." component or a
// component that begins with a dot. The engine's own outputs (log, XDV, SyncTeX) use
// ttstub_output_open with their role.
output_handle* ttstub_output_open_document(const char* path, int is_gz);
// Whether a document may open this name for writing (the rule above).
bool document_output_name_allowed(const char* path);
output_handle* ttstub_output_open_format(const char* path, int is_gz);
output_handle* ttstub_output_open_stdout();
int ttstub_output_putc(output_handle* handle, int c);
size_t ttstub_output_write(output_handle* handle, const char* data, size_t len);
int ttstub_fprintf(output_handle* handle, const char* format, ...) __attribute__((format(printf, 2, 3)));
int ttstub_output_flush(output_handle* handle);
int ttstub_output_close(output_handle* handle);
FILE* open_unique_temp(const char* target, char* path_buffer);
diagnostic_handle ttbc_diag_begin_error();
diagnostic_handle ttbc_diag_begin_warning();
void ttbc_diag_append(diagnostic_handle diag, const char* text);
// Appends len bytes (NUL bytes included) to the open diagnostic.
void ttbc_diag_append_bytes(diagnostic_handle diag, const char* bytes, size_t len);
void ttstub_diag_printf(diagnostic_handle diag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ttstub_diag_finish(diagnostic_handle diag);
// Drops an unfinished diagnostic without sending it, so that a new run starts with none open.
void ttbc_diag_abandon();
void ttstub_issue_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ttstub_issue_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes out what open local outputs and the terminal still buffer; for a process
// about to end without closing them.
void flush_outputs_before_exit();
[[noreturn]] void _tt_abort(const char* format, ...) __attribute__((format(printf, 1, 2)));
int ttstub_pic_get_cached_bounds(const char* path, int type, int page, real_rect* bounds);
void ttstub_pic_set_cached_bounds(const char* path, int type, int page, const real_rect* bounds);
int ttstub_pic_measure(input_handle* handle, int type, int page, real_rect* bounds);
int ttstub_pic_page_count(input_handle* handle);
char* read_local_figure(input_handle* handle, size_t* size);
int tectonic_flate_decompress(uint8_t* output, uint64_t* output_len, const uint8_t* input, uint64_t input_len);
void* tectonic_flate_new_decompressor(const uint8_t* input, uint64_t input_len);
int tectonic_flate_decompress_chunk(void* decompressor, uint8_t* output, uint64_t* output_len);
void tectonic_flate_free_decompressor(void* decompressor);
int tectonic_flate_compress(uint8_t* output, uint64_t* output_len, const uint8_t* input, uint64_t input_len, int compression_level);
int ttbc_get_data_md5(const uint8_t* data, size_t len, uint8_t* digest);
int ttstub_get_file_md5(const char* path, uint8_t* digest);
int ttstub_shell_escape(const UTF16_code* cmd, size_t len);

// Output capture for tests. While one is installed, the terminal and every file
// opened for writing go into it instead of the host, each file under the name it
// was opened with. The output functions above consult current_output_capture().
struct output_capture {
    std::string terminal;
    std::map<std::string, std::string> files;
};
void set_output_capture(output_capture* capture);  // null: back to the host
output_capture* current_output_capture();

}  // namespace qx
