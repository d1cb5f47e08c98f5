// Host bridge, input side: file kinds, opening and reading input files.
#include "bridge_input.h"

#include "xetex-stub.h"

namespace qx {

input_handle* ttstub_input_open(const char* /*path*/, file_kind /*kind*/, int /*is_gz*/) { not_implemented("ttstub_input_open"); }
input_handle* ttstub_input_open_primary() { not_implemented("ttstub_input_open_primary"); }
int ttstub_input_close(input_handle* /*handle*/) { not_implemented("ttstub_input_close"); }
int ttstub_input_getc(input_handle* /*handle*/) { not_implemented("ttstub_input_getc"); }
int ttstub_input_ungetc(input_handle* /*handle*/, int /*ch*/) { not_implemented("ttstub_input_ungetc"); }
ssize_t ttstub_input_read(input_handle* /*handle*/, char* /*data*/, size_t /*len*/) { not_implemented("ttstub_input_read"); }
ssize_t internal_input_read(input_handle* /*handle*/, char* /*data*/, size_t /*len*/) { not_implemented("internal_input_read"); }
ssize_t ttstub_input_seek(input_handle* /*handle*/, ssize_t /*offset*/, int /*whence*/) { not_implemented("ttstub_input_seek"); }
size_t ttstub_input_get_size(input_handle* /*handle*/) { not_implemented("ttstub_input_get_size"); }
int64_t ttstub_input_get_filesize(input_handle* /*handle*/) { not_implemented("ttstub_input_get_filesize"); }
int64_t ttstub_input_get_mtime(input_handle* /*handle*/) { not_implemented("ttstub_input_get_mtime"); }
int32_t qvl_input_size(input_handle* /*handle*/) { not_implemented("qvl_input_size"); }
const char* ttstub_input_casefolded_name() { not_implemented("ttstub_input_casefolded_name"); }
size_t ttstub_get_last_input_abspath(char* /*buffer*/, size_t /*len*/) { not_implemented("ttstub_get_last_input_abspath"); }
const char* ttbc_file_format_to_string(file_kind /*kind*/) { not_implemented("ttbc_file_format_to_string"); }
const char* kind_of_ttbc_format(file_kind /*kind*/) { not_implemented("kind_of_ttbc_format"); }
const char* const* format_extensions(file_kind /*kind*/) { not_implemented("format_extensions"); }

}  // namespace qx
