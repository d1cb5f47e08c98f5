// Format cache: validation, locking, baking and pruning of format files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "xetex-core.h"

namespace qx {

bool validate_format();
bool ensure_format();
bool select_preview_format();
int lock_format();
void forget_bake_failures();
int count_bake_failure(const char* retries_path);
char* plain_deps(size_t* length);
char* read_whole(const char* path, size_t* length);
bool write_file_atomic(const char* path, const char* bytes, size_t length);
bool sync_fd(int fd);
void prune_stale_preview_formats();
void prune_unfinished_formats();
const char* format_path(const char* suffix);
char* format_path_dup(const char* suffix);

}  // namespace qx
