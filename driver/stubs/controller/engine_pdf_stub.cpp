// Stand-in for the PDF document engine until it is built: a PDF document opens with
// no pages.
#include <cstdio>
#include <cstdlib>

#include "engine_docs.h"

namespace {

struct stub_engine {
    // The base comes first so that a qvl_engine pointer and the allocated block share one address;
    // stub_destroy relies on this when it frees the pointer it is given.
    qvl_engine base;
};

void stub_destroy(qvl_engine* e, qvl_ctx* ctx) { qvl_free(ctx, e); }
int fixed_step(qvl_engine*, qvl_ctx*, int) { return 0; }
void stub_nothing(qvl_engine*, qvl_ctx*) {}
int stub_end_changes(qvl_engine*, qvl_ctx*) { return 0; }
int stub_page_count(qvl_engine*) { return 0; }
// Leaves by throwing, so there is no return value; a caller needs an active qvl_try frame.
qvl_display_list* stub_render(qvl_engine*, qvl_ctx* ctx, int page, float) {
    qvl_throw(ctx, QVL_ERR_FILE, "page %d cannot be drawn: the page output is not built yet", page);
}
int stub_status(qvl_engine*) { return 1; }
float stub_scale(qvl_engine*) { return 1.0f; }
synctex_index* stub_synctex(qvl_engine*, qvl_buffer** bytes) {
    // The out pointer is optional, but when given it is cleared, so the caller never reads an
    // unset buffer pointer.
    if (bytes) *bytes = nullptr;
    return nullptr;
}
fileentry* stub_find_file(qvl_engine*, qvl_ctx*, const char*) { return nullptr; }
void stub_notify(qvl_engine*, qvl_ctx*, fileentry*, int) {}
qvl_buffer* stub_document(qvl_engine*) { return nullptr; }
incdvi* stub_incdvi(qvl_engine*) { return nullptr; }

// The entries are matched by position, so their order must follow the fields of qvl_engine_class.
// The last two are null.
const qvl_engine_class fixed_class = {stub_destroy,     fixed_step,      stub_nothing, stub_nothing,
                                      stub_end_changes, stub_page_count, stub_render,  stub_status,
                                      stub_scale,       stub_synctex,    stub_find_file, stub_notify,
                                      stub_document,    stub_incdvi,     nullptr,      nullptr};

qvl_engine* make(qvl_ctx* ctx, const qvl_engine_class* cls, const char* kind) {
    std::fprintf(stderr, "[engine] %s documents are not supported by this build yet: nothing will be typeset\n",
                 kind);
    // The block starts zeroed and a failed allocation throws, so no null check is needed before
    // the class table is attached.
    auto* s = static_cast<stub_engine*>(qvl_calloc(ctx, 1, sizeof(stub_engine)));
    s->base.cls = cls;
    return &s->base;
}

}  // namespace

qvl_engine* qvl_create_pdf_engine(qvl_ctx* ctx, const char*) { return make(ctx, &fixed_class, "PDF"); }
