// Stand-in for the incremental DVI index until it is built: it counts no pages.
#include "incdvi.h"

namespace {
struct stub_index {
    int unused;
};
stub_index the_index;
}  // namespace

incdvi* incdvi_new(qvl_ctx*, dvi_hooks*) { return reinterpret_cast<incdvi*>(&the_index); }
void incdvi_free(qvl_ctx*, incdvi*) {}
void incdvi_reset(qvl_ctx*, incdvi*) {}
void incdvi_update(qvl_ctx*, incdvi*, qvl_buffer*) {}
int incdvi_page_count(incdvi*) { return 0; }
bool incdvi_page_range(incdvi*, int, int32_t*, int32_t*) { return false; }
float incdvi_tex_scale_factor(incdvi*) { return 1.0f; }
void incdvi_forget_figure(incdvi*, fileentry*) {}
uint64_t incdvi_shipped_total(incdvi*) { return 0; }
bool incdvi_poll_pk(qvl_ctx*, incdvi*, bool* ready) {
    *ready = false;
    return false;
}
