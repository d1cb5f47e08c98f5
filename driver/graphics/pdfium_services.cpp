// What the fence offers outside the raster path: figure descriptions and job lines
// for the one-page PDF writer, the figure child's job renders, and PDF documents
// previewed as the root document.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pdfium_fence_internal.h"

namespace {

// Describes figure images to other code and runs PDFium for callers outside the raster path. An
// image counts as a figure when its lazy operations are the fence's own; its data is then copied
// into a description or printed as a line of 17 numbers. The job renderer parses such a line back
// into a tile spec and draws it from the PDF bytes alone. The root functions open a whole document
// by path, report its pages and render them through the tile cache; an opened document stays held
// until it is closed.
fence_figure* figure_of(qvl_image* image) {
    if (!image || image->lazy_ops != &fig_lazy || !image->lazy_data) return nullptr;
    return static_cast<fence_figure*>(image->lazy_data);
}

// A job-line number as an int: truncated toward zero; out of range is refused.
bool as_int(double v, int* out) {
    // Converting a double outside the int range is undefined, so the range is tested first. The
    // bounds lie one past the int limits because the cast truncates: -2147483648.5 still becomes
    // -2147483648, and 2147483647.9 becomes 2147483647.
    if (!std::isfinite(v) || v <= -2147483649.0 || v >= 2147483648.0) return false;
    *out = int(v);
    return true;
}

}  // namespace

int pdfium_fence_figure_of(qvl_ctx*, qvl_image* image, fence_figure_info* info) {
    fence_figure* fig = figure_of(image);
    if (!fig || !fig->doc || !fig->doc->pdf) return 0;
    fence_doc* doc = fig->doc;
    // The hash is computed on the first request and stored on the document, so later requests
    // don't read the bytes again. A document without bytes gets the hash of an empty input.
    if (!doc->hash_computed) {
        doc->hash = doc->bytes ? fence_fnv1a64(doc->bytes->data, size_t(doc->bytes->len)) : fence_fnv1a64(nullptr, 0);
        doc->hash_computed = 1;
    }
    *info = {};
    // The PDFium handle is copied without taking a reference, so it is good only while the
    // document itself is held.
    info->document = doc->pdf;
    info->hash = doc->hash;
    info->length = doc->bytes ? size_t(doc->bytes->len) : 0;
    info->page_index = fig->spec.page_index;
    info->rotation = fig->rotation;
    std::memcpy(info->page_box, fig->page_box, sizeof info->page_box);
    std::memcpy(info->matrix, fig->matrix, sizeof info->matrix);
    std::memcpy(info->visible, fig->spec.visible, sizeof info->visible);
    info->scale = fig->spec.scale;
    info->clipped[0] = fig->spec.clipped_x;
    info->clipped[1] = fig->spec.clipped_y;
    info->rendered[0] = fig->spec.rendered_w;
    info->rendered[1] = fig->spec.rendered_h;
    return 1;
}

int pdfium_fence_figure_job(qvl_ctx*, qvl_image* image, char* buffer, size_t size, const unsigned char** bytes,
                            size_t* length) {
    fence_figure* fig = figure_of(image);
    if (!fig || !fig->doc || !fig->doc->pdf || !fig->doc->bytes || !buffer) return 0;
    const fence_tile_spec& s = fig->spec;
    // The floats are printed in hexadecimal form, which loses no bits, so the job render gets
    // exactly the values stored here. The order is page index, six matrix values, scale, six
    // integers, shrink and the two translations; pdfium_fence_render_job reads the fields by these
    // positions.
    const int n = std::snprintf(buffer, size, "%d %a %a %a %a %a %a %a %d %d %d %d %d %d %a %a %a", s.page_index,
                                double(s.matrix[0]), double(s.matrix[1]), double(s.matrix[2]), double(s.matrix[3]),
                                double(s.matrix[4]), double(s.matrix[5]), double(s.scale), s.clipped_x, s.clipped_y,
                                s.visible_w, s.visible_h, s.rendered_w, s.rendered_h, double(s.shrink),
                                double(s.translate_x), double(s.translate_y));
    // snprintf returns the length it needed without the terminator, so a result equal to size
    // already means a cut line.
    if (n < 0 || size_t(n) >= size) return 0;
    // The caller gets a pointer into the document's own buffer, not a copy.
    if (bytes) *bytes = fig->doc->bytes->data;
    if (length) *length = size_t(fig->doc->bytes->len);
    return 1;
}

qvl_pixmap* pdfium_fence_render_job(qvl_ctx* ctx, const unsigned char* bytes, size_t length, const char* line) {
    if (!bytes || !line) return nullptr;
    double v[17];
    const char* p = line;
    // strtod skips leading blanks and leaves end at p when it finds no number, so a line with
    // fewer than 17 numbers is refused.
    for (double& x : v) {
        char* end = nullptr;
        x = std::strtod(p, &end);
        if (end == p) return nullptr;
        p = end;
    }
    fence_tile_spec s = {};
    int ints[9];
    // Maps ints to line positions: ints[0] is field 0, and ints[1] to ints[6] are fields 8 to 13.
    const int int_at[9] = {0, 8, 9, 10, 11, 12, 13, -1, -1};
    for (int i = 0; i < 7; i++)
        if (!as_int(v[int_at[i]], &ints[i])) return nullptr;
    // These are the fields as_int has not seen; strtod also accepts "nan" and "inf", which must
    // not reach the matrix.
    for (int i : {1, 2, 3, 4, 5, 6, 7, 14, 15, 16})
        if (!std::isfinite(v[i])) return nullptr;
    s.page_index = ints[0];
    for (int i = 0; i < 6; i++) s.matrix[i] = float(v[1 + i]);
    s.scale = float(v[7]);
    s.clipped_x = ints[1], s.clipped_y = ints[2];
    s.visible_w = ints[3], s.visible_h = ints[4];
    s.rendered_w = ints[5], s.rendered_h = ints[6];
    s.shrink = float(v[14]);
    s.translate_x = float(v[15]), s.translate_y = float(v[16]);
    // PDFium takes the length as an int, hence the limit of 2^31. The library load is tested last,
    // so a bad line is refused without loading it.
    if (length >= (size_t(1) << 31) || s.rendered_w < 1 || s.rendered_w > FENCE_MAX_SIDE || s.rendered_h < 1 ||
        s.rendered_h > FENCE_MAX_SIDE || s.page_index < 0 || !pdfium_load())
        return nullptr;
    // PDFium reads from the caller's buffer while the document is open, so the bytes must stay in
    // place until the drop below.
    void* pdf = pdfium.LoadMemDocument(bytes, int(length), nullptr);
    if (!pdf) return nullptr;
    fence_doc* doc = fence_doc_throwaway(ctx, nullptr, pdf);
    // Calls render_pixels directly, so the tile list is neither searched nor filled; the render is
    // counted in flat_renders, not in decodes.
    qvl_pixmap* pixmap = render_pixels(ctx, doc, &s);
    fence_doc_drop(ctx, doc);
    if (pixmap) fence_stat.flat_renders++;
    return pixmap;
}

// ---- root documents -------------------------------------------------------------

bool pdfium_root_available() { return pdfium_load(); }

fence_doc* pdfium_root_open(qvl_ctx* ctx, const char* path) {
    if (!path || !pdfium_load()) return nullptr;
    qvl_buffer* bytes = nullptr;
    // A file that cannot be read ends in a null result; the exception does not leave this
    // function.
    qvl_try(ctx) { bytes = qvl_stream_read_file(ctx, path); }
    qvl_catch(ctx) { return nullptr; }
    char key[FENCE_KEY_MAX];
    std::snprintf(key, sizeof key, "root:%s", path);
    // The key is forgotten before get_doc is asked for it, so that opening a path again uses the
    // bytes just read and not an earlier document.
    fence_forget(ctx, key);
    fence_doc* doc = get_doc(ctx, nullptr, key, bytes);
    if (!doc) {
        std::fprintf(stderr, "[fence] pdf-root: pdfium could not open %s\n", path);
        return nullptr;
    }
    fence_doc_keep(doc);  // the caller's hold, given back with pdfium_root_close
    return doc;
}

void pdfium_root_close(qvl_ctx* ctx, fence_doc* doc) { fence_doc_drop(ctx, doc); }

int pdfium_root_page_count(fence_doc* doc) { return doc && doc->pdf ? pdfium.GetPageCount(doc->pdf) : 0; }

int pdfium_root_page_box(fence_doc* doc, int index, qvl_rect* box) {
    if (!doc || !doc->pdf || !box) return 0;
    void* page = pdfium.LoadPage(doc->pdf, index);
    if (!page) return 0;
    float b[4];
    page_boxes(page, b);
    // GetRotation may be missing from the loaded library, and the page then counts as unrotated.
    // The mask keeps the number of quarter turns in 0 to 3. With one turn, a box of 0, 0, 612, 792
    // is reported as 0, 0, 792, 612.
    const int rotation = pdfium.GetRotation ? (pdfium.GetRotation(page) & 3) : 0;
    pdfium.ClosePage(page);
    // A page turned by a quarter turn is shown with its sides exchanged.
    if (rotation & 1)
        *box = {b[0], b[1], b[0] + (b[3] - b[1]), b[1] + (b[2] - b[0])};
    else
        *box = {b[0], b[1], b[2], b[3]};
    return 1;
}

qvl_image* pdfium_root_render_page(qvl_ctx* ctx, fence_doc* doc, int index, qvl_matrix ctm, qvl_rect* covered,
                                   qvl_rect box, float scale) {
    if (!doc || !doc->pdf) return nullptr;
    // PDFium's display space already starts at the page box's corner (and has the
    // rotation applied): render the box as (0, 0, width, height) with the ctm's
    // image of the corner as its origin, which covers the same pixels.
    const qvl_point corner = qvl_transform_point({box.x0, box.y0}, ctm);
    // Only the translation differs from the ctm. With a ctm that scales by 2 and a box starting at
    // (10, 20), the corner maps to (20, 40), which becomes the origin of N.
    const qvl_matrix N = {ctm.a, ctm.b, ctm.c, ctm.d, corner.x, corner.y};
    fence_tile_spec spec;
    if (!tile_geometry(N, index, {0, 0, box.x1 - box.x0, box.y1 - box.y0}, scale, qvl_infinite_rect, &spec))
        return nullptr;
    qvl_pixmap* pixmap = tile_pixels(ctx, doc, &spec);
    if (!pixmap) return nullptr;
    qvl_image* image = nullptr;
    qvl_try(ctx) { image = qvl_new_image_from_pixmap(ctx, pixmap); }
    qvl_catch(ctx) { image = nullptr; }
    // The image took its own reference, so the local one is dropped whether or not the image was
    // made.
    qvl_drop_pixmap(ctx, pixmap);
    // covered is written only when an image is returned.
    if (image && covered) *covered = {spec.visible[0], spec.visible[1], spec.visible[2], spec.visible[3]};
    return image;
}
