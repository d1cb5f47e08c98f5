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
// The kind's four-byte channel tag (NUL-padded, not NUL-terminated).
const char* kind_of_ttbc_format(file_kind kind);
// The kind's default extensions, tried in order after the bare name; null-terminated.
const char* const* format_extensions(file_kind kind);

// Default-extension lists (each holds one extension; exts_none holds none).
extern const char* const exts_none[];
extern const char* const exts_tfm[];
extern const char* const exts_font_map[];
extern const char* const exts_tex[];
extern const char* const exts_type1[];
extern const char* const exts_vf[];
extern const char* const exts_true_type[];
extern const char* const exts_enc[];
extern const char* const exts_open_type[];

// The file-id table shared by inputs and outputs in driver mode: id n is in use
// when bit n % 64 of word n / 64 is set. An id is taken when the driver answers
// OPEN and given back when its file is closed, an output's as an input's: a document
// that opens files in a loop (a scratch file per box) needs no more ids than it has
// open at once. A snapshot forked while an id was open keeps its own copy of the
// table and goes on under that id for the same file; the driver tells the two apart
// by what each process's history bound to the id.
constexpr int file_id_words = 16;
extern uint64_t allocated[file_id_words];
// The lowest id not in use (words in order, the lowest clear bit of the first word
// not full); when every id is taken the run ends ("All ids have been allocated").
int32_t lowest_free_file_id();
// Marks an id once the driver has answered OPEN; an id marked already stops the process.
void mark_file_id(int32_t id);
// Sends CLOS for an open id and gives the id back; an id not open stops the process.
void close_file_id(int32_t id);
// The channel id of an input: 0..1023 for a file the driver serves, -1 for a local file.
int32_t input_channel_id(const input_handle* handle);

// The path under which the last input was found (at most 1,024 bytes), and the
// name under which the driver found it through a case-folded request.
extern char last_open[1025];
extern char last_casefold[1025];

}  // namespace qx
