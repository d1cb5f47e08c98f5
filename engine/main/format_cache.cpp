// Format cache: validation, locking, baking and pruning of format files.
#include "format_cache.h"

#include <cstring>

#include "cache_dir.h"
#include "xetex-globals.h"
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
// The cache path of one of the format's files: prefix, format name and suffix, with a
// "-" before a suffix that does not begin with "." or "-". Null when the cache
// directory is unusable or no format is named.
const char* format_path(const char* suffix) {
    if (preview_format) not_implemented("format_path (preview format)");
    if (format_name == nullptr) return nullptr;
    const char* prefix = use_texlive ? "texlive-b3-" : "tectonic-b3-";
    if (suffix == nullptr) return qv::providers::cache_path_("format", {prefix, format_name});
    if (suffix[0] == '.' || suffix[0] == '-') return qv::providers::cache_path_("format", {prefix, format_name, suffix});
    return qv::providers::cache_path_("format", {prefix, format_name, "-", suffix});
}

char* format_path_dup(const char* suffix) {
    const char* path = format_path(suffix);
    return path == nullptr ? nullptr : strdup(path);
}

}  // namespace qx
