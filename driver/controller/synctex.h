// The SyncTeX index of the engine's growing SyncTeX output, and forward and
// inverse search over it. Not built yet: stubs/controller/synctex_stub.cpp stands
// in (nothing indexed; every search misses).
#pragma once

#include "context.h"

struct synctex_index;

synctex_index* synctex_new(qvl_ctx* ctx);
void synctex_free(qvl_ctx* ctx, synctex_index* index);
void synctex_rollback(qvl_ctx* ctx, synctex_index* index, int pages);
// True when the page or input count changed.
bool synctex_update(qvl_ctx* ctx, synctex_index* index, qvl_buffer* data, int* pages, int* inputs);
// The forward target set by the editor, inverse lookups, and the answer to the
// forward search once the target's page exists.
void synctex_set_target(synctex_index* index, const char* path, int line);
bool synctex_scan(qvl_ctx* ctx, synctex_index* index, qvl_buffer* bytes, const char* document_dir, int page, int x,
                  int y, int request_id);
bool synctex_find_target(qvl_ctx* ctx, synctex_index* index, qvl_buffer* bytes, int* page, float* x, float* y);
