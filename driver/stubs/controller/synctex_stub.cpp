// Stand-in for the SyncTeX index until it is built: nothing is indexed and every
// search misses.
#include "synctex.h"

namespace {
struct stub_index {
    int unused;
};
stub_index the_index;
}  // namespace

synctex_index* synctex_new(qvl_ctx*) { return reinterpret_cast<synctex_index*>(&the_index); }
void synctex_free(qvl_ctx*, synctex_index*) {}
void synctex_rollback(qvl_ctx*, synctex_index*, int) {}
bool synctex_update(qvl_ctx*, synctex_index*, qvl_buffer*, int*, int*) { return false; }
void synctex_set_target(synctex_index*, const char*, int) {}
bool synctex_scan(qvl_ctx*, synctex_index*, qvl_buffer*, const char*, int, int, int, int) { return false; }
bool synctex_find_target(qvl_ctx*, synctex_index*, qvl_buffer*, int*, float*, float*) { return false; }
