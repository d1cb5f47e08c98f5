// The DVI document engine: a finished .dvi or .xdv file, read once and drawn page
// by page through the incremental DVI index. It runs no process and never changes
// after its creation.
#include <cstdio>

#include "engine_docs.h"
#include "incdvi.h"

namespace {

struct dvi_engine {
    qvl_engine base;
    qvl_buffer* bytes;
    incdvi* index;
};

dvi_engine* as_dvi(qvl_engine* e) { return reinterpret_cast<dvi_engine*>(e); }

void dvi_destroy(qvl_engine* e, qvl_ctx* ctx) {
    dvi_engine* d = as_dvi(e);
    qvl_buffer_drop(ctx, d->bytes);
    incdvi_free(ctx, d->index);
    qvl_free(ctx, d);
}
int dvi_step(qvl_engine*, qvl_ctx*, int) { return 0; }
void dvi_nothing(qvl_engine*, qvl_ctx*) {}
// The document never changes, but what its pages draw from outside may: figures
// changed on disk and bitmap fonts that arrived in the background (the repaint
// raises the figure epoch, which draws the pages again).
void dvi_detect_changes(qvl_engine* e, qvl_ctx* ctx) { incdvi_revalidate_figures(ctx, as_dvi(e)->index); }
int dvi_end_changes(qvl_engine*, qvl_ctx*) { return 0; }
int dvi_page_count(qvl_engine* e) { return incdvi_page_count(as_dvi(e)->index); }
qvl_display_list* dvi_render(qvl_engine* e, qvl_ctx* ctx, int page, float scale) {
    dvi_engine* d = as_dvi(e);
    return incdvi_render_display_list(ctx, d->index, d->bytes, page, scale);
}
int dvi_status(qvl_engine*) { return 1; }
float dvi_scale(qvl_engine* e) { return incdvi_tex_scale_factor(as_dvi(e)->index); }
synctex_index* dvi_synctex(qvl_engine*, qvl_buffer** bytes) {
    if (bytes) *bytes = nullptr;
    return nullptr;
}
fileentry* dvi_find_file(qvl_engine*, qvl_ctx*, const char*) { return nullptr; }
void dvi_notify(qvl_engine*, qvl_ctx*, fileentry*, int) {}
qvl_buffer* dvi_document(qvl_engine* e) { return as_dvi(e)->bytes; }
incdvi* dvi_incdvi(qvl_engine* e) { return as_dvi(e)->index; }

const qvl_engine_class dvi_class = {dvi_destroy,     dvi_step,       dvi_nothing,   dvi_detect_changes,
                                    dvi_end_changes, dvi_page_count, dvi_render,    dvi_status,
                                    dvi_scale,       dvi_synctex,    dvi_find_file, dvi_notify,
                                    dvi_document,    dvi_incdvi,     nullptr,       nullptr};

}  // namespace

// A file that cannot be read or indexed gives no engine (the caller reports it),
// never an error escaping to a caller without a frame.
qvl_engine* qvl_create_dvi_engine(qvl_ctx* ctx, const char* document_name, dvi_hooks* hooks) {
    auto* d = static_cast<dvi_engine*>(qvl_calloc(ctx, 1, sizeof(dvi_engine)));
    d->base.cls = &dvi_class;
    qvl_try(ctx) {
        qvl_try(ctx) { d->bytes = qvl_stream_read_file(ctx, document_name); }
        qvl_catch(ctx) { qvl_throw(ctx, QVL_ERR_FILE, "cannot open %s", document_name); }
        d->index = incdvi_new(ctx, hooks);
        incdvi_update(ctx, d->index, d->bytes);
    }
    qvl_catch(ctx) {
        std::fprintf(stderr, "[dvi] %s\n", qvl_err_caught_message(ctx));
        qvl_buffer_drop(ctx, d->bytes);
        incdvi_free(ctx, d->index);
        qvl_free(ctx, d);
        return nullptr;
    }
    return &d->base;
}
