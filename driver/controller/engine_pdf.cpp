// The PDF document engine: a finished PDF previewed page by page through the
// figure fence's root documents. It runs no process.
//
// State: the root document (a hold on the fence's "root:" document, or none) and
// its page count. detect_changes (run in a turn that received rescan or resume)
// opens the file again: the fence forgets the old document with its tiles and
// kept pages, and the new page count becomes a new generation (changed flag,
// returned and cleared by end_changes).
#include <cstdio>

#include "display_list.h"
#include "engine_docs.h"
#include "pdfium_fence.h"
#include "pictures.h"

namespace {

struct pdf_engine {
    qvl_engine base;
    char* path;
    int page_count;
    fence_doc* root;
    bool changed;
};

pdf_engine* as_pdf(qvl_engine* e) { return reinterpret_cast<pdf_engine*>(e); }

void pdf_destroy(qvl_engine* e, qvl_ctx* ctx) {
    pdf_engine* p = as_pdf(e);
    pdfium_root_close(ctx, p->root);
    qvl_free(ctx, p->path);
    qvl_free(ctx, p);
}
int pdf_step(qvl_engine*, qvl_ctx*, int) { return 0; }
void pdf_nothing(qvl_engine*, qvl_ctx*) {}
void pdf_detect_changes(qvl_engine* e, qvl_ctx* ctx) {
    pdf_engine* p = as_pdf(e);
    fence_doc* fresh = pdfium_root_open(ctx, p->path);
    pdfium_root_close(ctx, p->root);
    p->root = fresh;
    p->page_count = fresh ? pdfium_root_page_count(fresh) : 0;
    if (fresh) p->changed = true;
}
int pdf_end_changes(qvl_engine* e, qvl_ctx*) {
    pdf_engine* p = as_pdf(e);
    const bool changed = p->changed;
    p->changed = false;
    return changed ? 1 : 0;
}
int pdf_page_count(qvl_engine* e) { return as_pdf(e)->page_count; }

qvl_display_list* pdf_render(qvl_engine* e, qvl_ctx* ctx, int page, float scale) {
    pdf_engine* p = as_pdf(e);
    qvl_rect box;
    if (!p->root || !pdfium_root_page_box(p->root, page, &box))
        qvl_throw(ctx, QVL_ERR_FILE, "pdf-root: cannot load page %d of %s", page, p->path);
    qvl_rect R;
    qvl_image* image = pdfium_root_render_page(ctx, p->root, page, {1, 0, 0, 1, -box.x0, -box.y0}, &R, box, scale);
    if (!image) qvl_throw(ctx, QVL_ERR_FILE, "pdf-root: pdfium render failed (%s p%d)", p->path, page);
    qvl_display_list* list = nullptr;
    qvl_device* device = nullptr;
    qvl_try(ctx) {
        list = qvl_new_display_list(ctx, 0, 0, box.x1 - box.x0, box.y1 - box.y0);
        device = qvl_new_list_device(ctx, list);
        if (device->fill_image)
            device->fill_image(ctx, device, image, {R.x1 - R.x0, 0, 0, -(R.y1 - R.y0), R.x0, R.y1}, 1.0f);
        if (device->close) device->close(ctx, device);
    }
    qvl_catch(ctx) {
        if (device && device->drop) device->drop(ctx, device);
        qvl_drop_image(ctx, image);
        qvl_drop_display_list(ctx, list);
        qvl_rethrow(ctx);
    }
    if (device->drop) device->drop(ctx, device);
    qvl_drop_image(ctx, image);
    return list;
}

int pdf_status(qvl_engine*) { return 1; }
float pdf_scale(qvl_engine*) { return 1.0f; }
synctex_index* pdf_synctex(qvl_engine*, qvl_buffer** bytes) {
    if (bytes) *bytes = nullptr;
    return nullptr;
}
fileentry* pdf_find_file(qvl_engine*, qvl_ctx*, const char*) { return nullptr; }
void pdf_notify(qvl_engine*, qvl_ctx*, fileentry*, int) {}
qvl_buffer* pdf_document(qvl_engine*) { return nullptr; }
incdvi* pdf_incdvi(qvl_engine*) { return nullptr; }

const qvl_engine_class pdf_class = {pdf_destroy,     pdf_step,       pdf_nothing,   pdf_detect_changes,
                                    pdf_end_changes, pdf_page_count, pdf_render,    pdf_status,
                                    pdf_scale,       pdf_synctex,    pdf_find_file, pdf_notify,
                                    pdf_document,    pdf_incdvi,     nullptr,       nullptr};

}  // namespace

qvl_engine* qvl_create_pdf_engine(qvl_ctx* ctx, const char* document_name) {
    if (!pdfium_root_available()) {
        std::fprintf(stderr, "[pdf-root] libpdfium not loadable — pdf-root preview unavailable in this build\n");
        return nullptr;
    }
    fence_doc* root = pdfium_root_open(ctx, document_name);
    if (!root) return nullptr;
    pdf_engine* p = nullptr;
    qvl_try(ctx) {
        p = static_cast<pdf_engine*>(qvl_calloc(ctx, 1, sizeof(pdf_engine)));
        p->path = qvl_strdup(ctx, document_name);
    }
    qvl_catch(ctx) {
        if (p) qvl_free(ctx, p);
        pdfium_root_close(ctx, root);
        return nullptr;
    }
    p->base.cls = &pdf_class;
    p->root = root;
    p->page_count = pdfium_root_page_count(root);
    return &p->base;
}
