// Format cache: validation, locking, baking and pruning of format files.
#include "format_cache.h"

#include "xetex-stub.h"

namespace qx {

bool validate_format() { not_implemented("validate_format"); }
bool ensure_format() { not_implemented("ensure_format"); }
bool select_preview_format() { not_implemented("select_preview_format"); }
int lock_format() { not_implemented("lock_format"); }
void forget_bake_failures() { not_implemented("forget_bake_failures"); }
int count_bake_failure(const char* /*retries_path*/) { not_implemented("count_bake_failure"); }
char* plain_deps(size_t* /*length*/) { not_implemented("plain_deps"); }
char* read_whole(const char* /*path*/, size_t* /*length*/) { not_implemented("read_whole"); }
bool write_file_atomic(const char* /*path*/, const char* /*bytes*/, size_t /*length*/) { not_implemented("write_file_atomic"); }
bool sync_fd(int /*fd*/) { not_implemented("sync_fd"); }
void prune_stale_preview_formats() { not_implemented("prune_stale_preview_formats"); }
void prune_unfinished_formats() { not_implemented("prune_unfinished_formats"); }
const char* format_path(const char* /*suffix*/) { not_implemented("format_path"); }
char* format_path_dup(const char* /*suffix*/) { not_implemented("format_path_dup"); }

}  // namespace qx
