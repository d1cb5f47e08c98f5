// Stand-in for the snapshot policy until it is built: the bare progress rule (a
// snapshot once more than 500 units of engine time have passed since the last one,
// after the output has started), no anchors, and no thinning of the stack.
#include "engine_tex.h"

namespace {
constexpr int32_t PROGRESS_UNITS = 500;
}

bool need_snapshot(tex_engine* e, int32_t time) {
    fileentry* out = e->state[FILECELL_DOCUMENT].entry;
    if (!out || !out->engine || out->engine->len == 0) return false;
    if (e->process_count >= ENGINE_MAX_PROCESSES) return false;
    return time - e->last_snapshot_time > PROGRESS_UNITS;
}
bool anchor_fork_now(tex_engine*) { return false; }
void decimate_processes(tex_engine*, qvl_ctx*) {}
