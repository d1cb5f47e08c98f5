// Host bridge, input side: file kinds, opening and reading input files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "xetex-core.h"

namespace qx {

input_handle* ttstub_input_open(const char* path, file_kind kind, int is_gz);
input_handle* ttstub_input_open_primary();
int ttstub_input_close(input_handle* handle);
int ttstub_input_getc(input_handle* handle);
int ttstub_input_ungetc(input_handle* handle, int ch);
ssize_t ttstub_input_read(input_handle* handle, char* data, size_t len);
ssize_t internal_input_read(input_handle* handle, char* data, size_t len);
ssize_t ttstub_input_seek(input_handle* handle, ssize_t offset, int whence);
size_t ttstub_input_get_size(input_handle* handle);
int64_t ttstub_input_get_filesize(input_handle* handle);
int64_t ttstub_input_get_mtime(input_handle* handle);
int32_t qvl_input_size(input_handle* handle);
const char* ttstub_input_casefolded_name();
size_t ttstub_get_last_input_abspath(char* buffer, size_t len);
const char* ttbc_file_format_to_string(file_kind kind);
const char* kind_of_ttbc_format(file_kind kind);
const char* const* format_extensions(file_kind kind);

}  // namespace qx
