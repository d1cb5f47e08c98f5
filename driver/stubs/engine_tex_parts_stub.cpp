// Stand-ins for the units the TeX controller calls that are still to come:
// the snapshot policy, change detection and rollback, the incremental DVI
// index and the SyncTeX index. The policy here is the bare progress rule (a
// snapshot once more than 500 units of engine time have passed since the last
// one, after the output has started); the indexes count no pages.
#include "engine_tex.h"

namespace {
struct stub_index {
    int unused;
};
stub_index the_incdvi, the_synctex;
constexpr int32_t PROGRESS_UNITS = 500;
}  // namespace

bool need_snapshot(tex_engine* e, int32_t time) {
    fileentry* out = e->state[FILECELL_DOCUMENT].entry;
    if (!out || !out->engine || out->engine->len == 0) return false;
    if (e->process_count >= ENGINE_MAX_PROCESSES) return false;
    return time - e->last_snapshot_time > PROGRESS_UNITS;
}
bool anchor_fork_now(tex_engine*) { return false; }
void decimate_processes(tex_engine*, qvl_ctx*) {}
void file_changed(tex_engine*, qvl_ctx*, fileentry*, int) {}

incdvi* incdvi_new(qvl_ctx*, dvi_hooks*) { return reinterpret_cast<incdvi*>(&the_incdvi); }
void incdvi_free(qvl_ctx*, incdvi*) {}
void incdvi_reset(qvl_ctx*, incdvi*) {}
void incdvi_update(qvl_ctx*, incdvi*, qvl_buffer*) {}
int incdvi_page_count(incdvi*) { return 0; }
float incdvi_tex_scale_factor(incdvi*) { return 1.0f; }
void incdvi_forget_figure(incdvi*, fileentry*) {}
synctex_index* synctex_new(qvl_ctx*) { return reinterpret_cast<synctex_index*>(&the_synctex); }
void synctex_free(qvl_ctx*, synctex_index*) {}
void synctex_rollback(qvl_ctx*, synctex_index*, int) {}
bool synctex_update(qvl_ctx*, synctex_index*, qvl_buffer*, int*, int*) { return false; }
