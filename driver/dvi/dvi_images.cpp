// Image and figure placement (see dvi_images.h).
#include "dvi_images.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "display_list.h"
#include "dvi_context.h"
#include "dvi_figures.h"
#include "dvi_pdfcode.h"
#include "dvi_resolve.h"
#include "dvi_specials.h"
#include "geometry.h"
#include "pdfium_fence.h"
#include "pictures.h"

// Copies the text of a parenthesised string, where start lies just past the opening parenthesis.
// Balanced inner parentheses are kept: from "a(b)c) x" out gets "a(b)c" and the result points at "
// x". A backslash is dropped and the character after it is copied as it stands, so an escaped
// parenthesis does not count towards the depth. Without a closing parenthesis the result is end.
const char* parse_pdf_string(const char* start, const char* end, char* out, size_t size) {
    size_t n = 0;
    int depth = 0;
    const char* p = start;
    for (; p < end; p++) {
        char c = *p;
        if (c == '\\' && p + 1 < end) {
            c = *++p;
        } else if (c == '(') {
            depth++;
        } else if (c == ')' && depth-- == 0) {
            break;
        }
        // Once out is full the scan still goes on, so the returned position is right even when the
        // text was cut.
        if (n + 1 < size) out[n++] = c;
    }
    if (size) out[n] = 0;
    return p < end ? p + 1 : p;
}

namespace {

// Only the text is folded to lower case, so the prefix must be given in lower case. A text shorter
// than the prefix fails at its NUL, before anything past it is read.
bool starts_ci(const char* text, const char* prefix) {
    for (; *prefix; text++, prefix++) {
        char c = *text;
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != *prefix) return false;
    }
    return true;
}

// A point (x, y) of the image frame lands at o + x * u + y * w in device space. embed_image builds
// both its image matrix and its clip frame from these three vectors.
struct placement {
    float ux, uy;  // the image's x unit
    float wx, wy;  // its y unit
    float ox, oy;  // its origin
};

// The image axes of the record's matrix at the current position.
placement place(const dvi_context* c, const dvi_state* s, const special_xform* x) {
    const qvl_matrix& m = s->g.matrix;
    const qvl_point t = dvi_state_point(c, s, s->r.h, s->r.v);
    const float* r = x->matrix;
    // The matrix's own translation is not used: t already is the device point of the current
    // position, and r[4], r[5] shift from there along the state's axes.
    return {r[0] * m.a + r[1] * m.c, r[0] * m.b + r[1] * m.d,       r[2] * m.a + r[3] * m.c,
            r[2] * m.b + r[3] * m.d, t.x + r[4] * m.a + r[5] * m.c, t.y + r[4] * m.b + r[5] * m.d};
}

// The fence roads' matrix: the record's matrix with b, d and f negated, then the
// placement frame.
qvl_matrix fence_matrix(const dvi_context* c, const dvi_state* s, const special_xform* x) {
    const qvl_matrix& m = s->g.matrix;
    const qvl_point t = dvi_state_point(c, s, s->r.h, s->r.v);
    const float* r = x->matrix;
    // With identity matrices the y unit comes out as (0, -1) here, where place gives (0, 1).
    return {r[0] * m.a - r[1] * m.c, r[0] * m.b - r[1] * m.d,       r[2] * m.a - r[3] * m.c,
            r[2] * m.b - r[3] * m.d, t.x + r[4] * m.a - r[5] * m.c, t.y + r[4] * m.b - r[5] * m.d};
}

// The tolerance lets a rounded bounding box still count as the full image, so 143.97 matches 144.
bool near(float a, float b) { return std::fabs(a - b) <= 0.05f; }

}  // namespace

// Extensions are matched by prefix, so "a.PDF" and "a.epsi" leave the raster road, while "ps" must
// be the whole extension: "a.psd" stays raster. Only the last dot counts, and a path without a dot
// is tested from its start.
int figure_road(const char* path) {
    const char* dot = std::strrchr(path, '.');
    const char* ext = dot ? dot + 1 : path;
    if (starts_ci(ext, "pdf")) return FIGURE_PDF;
    if (starts_ci(ext, "eps") || (starts_ci(ext, "ps") && ext[2] == 0)) return FIGURE_EPS;
    return FIGURE_RASTER;
}

int embed_image(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const special_xform* x, const char* path) {
    bool ok = true;
    qvl_path* box = nullptr;
    qvl_try(ctx) {
        qvl_image* image = dvi_resmanager_get_img(ctx, c->resources, path);
        qvl_device* dev = c->device;
        const placement p = place(c, s, x);
        const float iw = float(image->w), ih = float(image->h);
        int xres_raw = 0, yres_raw = 0;
        qvl_image_resolution_raw(image, &xres_raw, &yres_raw);
        // A resolution below 1 means the image states none; 72 then makes one pixel one point.
        const float xres = xres_raw < 1 ? 72.0f : float(xres_raw);
        const float yres = yres_raw < 1 ? 72.0f : float(yres_raw);
        // The natural size in points: 300 pixels at 150 per inch give 300 * 72 / 150 = 144.
        const float J = iw * 72 / xres, I = ih * 72 / yres;
        const float llx = x->bbox[0], lly = x->bbox[1], urx = x->bbox[2], ury = x->bbox[3];
        // A box from the origin to the full size asks for no crop. The size may be written in
        // points or in pixels, so for the image above both 144 and 300 pass as its right edge.
        const bool whole =
            near(llx, 0) && near(lly, 0) && ((near(urx, J) && near(ury, I)) || (near(urx, iw) && near(ury, ih)));
        // Requiring a box of positive width and height also keeps the divisions by Lw and Lh below
        // from dividing by zero.
        const bool crop = x->bbox_given && urx > llx && ury > lly && !whole;
        // NaN marks a dimension the special did not give. When just one is given, the other
        // follows from the aspect ratio, in both branches below.
        const bool has_w = !std::isnan(x->width), has_h = !std::isnan(x->height);
        qvl_matrix m;
        float Sw = 0, Sh = 0;
        if (!crop) {
            float W = iw, H = ih;
            if (has_w && has_h) {
                W = x->width;
                H = x->height;
            } else if (has_h) {
                H = x->height;
                W = H * iw / ih;
            } else if (has_w) {
                W = x->width;
                H = W * ih / iw;
            }
            // The image's unit square has its top row at y = 0, so the y axis is reversed and the
            // origin moved up by H: (0, 1) lands on the placement origin, (0, 0) above it.
            m = {W * p.ux, W * p.uy, -H * p.wx, -H * p.wy, p.ox + H * p.wx, p.oy + H * p.wy};
        } else {
            const float Lw = urx - llx, Lh = ury - lly;
            Sw = Lw;
            Sh = Lh;
            if (has_w && has_h) {
                Sw = x->width;
                Sh = x->height;
            } else if (has_h) {
                Sh = x->height;
                Sw = Sh * Lw / Lh;
            } else if (has_w) {
                Sw = x->width;
                Sh = Sw * Lh / Lw;
            }
            // The scale comes from the crop box, but the whole image is drawn with it, shifted so
            // that the box's lower left corner meets the origin. With J = 144, a box from 44 to
            // 144 and width 200, sx is 2: the image is 288 wide, starts at -88, and the box covers
            // 0 to 200.
            const float sx = Sw / Lw, sy = Sh / Lh;
            m = {J * sx * p.ux,
                 J * sx * p.uy,
                 -I * sy * p.wx,
                 -I * sy * p.wy,
                 p.ox - llx * sx * p.ux + (I - lly) * sy * p.wx,
                 p.oy - llx * sx * p.uy + (I - lly) * sy * p.wy};
        }
        // Without the clip flag the box still sets scale and position, but the parts outside it
        // are drawn too. The same flag governs the clip and its pop, which must stay paired.
        const bool clipped = crop && x->clip != 0;
        if (clipped) {
            box = qvl_new_path(ctx);
            qvl_rectto(ctx, box, 0, 0, Sw, Sh);
            const qvl_matrix frame = {p.ux, p.uy, p.wx, p.wy, p.ox, p.oy};
            if (dev->clip_path) dev->clip_path(ctx, dev, box, 0, frame, qvl_infinite_rect);
        }
        if (dev->fill_image) dev->fill_image(ctx, dev, image, m, s->g.fill_alpha);
        if (clipped && dev->pop_clip) dev->pop_clip(ctx, dev);
    }
    // The error stops here: a figure that cannot be loaded or drawn is reported and skipped, and
    // the rest of the page goes on.
    qvl_catch(ctx) { ok = false; }
    qvl_drop_path(ctx, box);
    if (!ok) {
        pdfium_fence_report_drop(path, "render_failed");
        return 0;
    }
    return 1;
}

namespace {

void hook_note_figure(qvl_ctx* ctx, void* resources, const char* path) {
    dvi_note_figure(ctx, static_cast<dvi_resmanager*>(resources), path);
}

// Figure files come through the manager's hooks (the editor's copy or the TeX
// tree), as every other resource does; a context without file hooks reads the disk.
qvl_buffer* hook_read_file(qvl_ctx* ctx, void* resources, const char* path) {
    qvl_buffer* bytes = nullptr;
    if (!resources || !static_cast<dvi_resmanager*>(resources)->hooks.open_file) {
        qvl_try(ctx) { bytes = qvl_stream_read_file(ctx, path); }
        qvl_catch(ctx) { bytes = nullptr; }
        return bytes;
    }
    // Asking for RES_PDF makes the built-in hooks open the path as given, with no suffix search,
    // whatever format the figure has.
    qvl_stream* stream = dvi_resmanager_open_stream(ctx, static_cast<dvi_resmanager*>(resources), RES_PDF, path);
    if (!stream) return nullptr;
    qvl_try(ctx) { bytes = qvl_stream_read_all(ctx, stream, 0); }
    qvl_catch(ctx) { bytes = nullptr; }
    qvl_stream_drop(ctx, stream);
    return bytes;
}

const char* hook_report_name(const char* figure, char* out) { return dvi_resolve_figure_report(figure, out); }

const pdfium_fence_resource_hooks fence_hooks = {hook_note_figure, hook_read_file, dvi_same_resource,
                                                 hook_report_name};

}  // namespace

// The table is static, so the pointer handed over stays valid for the life of the process.
void dvi_fence_install_hooks() { pdfium_fence_set_resource_hooks(&fence_hooks); }

// The site borrows the device and page values of the current frame, so it is built for each use
// and must not be kept past end_frame.
pdfium_fence_site dvi_fence_site(dvi_context* c) {
    return {c->device, c->render_scale, c->page_box, c->resources};
}

int embed_graphics(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const special_xform* x, const char* name) {
    // Outside a frame there is nothing to draw on, which counts as success so that no drop is
    // reported.
    if (!c->device) return 1;
    char resolved[4096];
    // The result may point into the local buffer, so path must not be kept after this function
    // returns.
    const char* path = dvi_resolve_figure(name, resolved);
    const int road = figure_road(path);
    // Raster images leave before the fence is consulted, so they are drawn even when it is
    // disabled.
    if (road == FIGURE_RASTER) return embed_image(ctx, c, s, x, path);
    if (!pdfium_fence_enabled()) {
        pdfium_fence_report_drop(path, pdfium_fence_unavailable_reason());
        return 0;
    }
    const qvl_matrix P = fence_matrix(c, s, x);
    const pdfium_fence_site site = dvi_fence_site(c);
    if (road == FIGURE_PDF) {
        // A negative page number falls back to 0. The PDF road is given no width or height,
        // whereas the EPS call below passes both, NaN when absent.
        if (pdfium_fence_embed_pdf(ctx, &site, path, x->page < 0 ? 0 : x->page, &P)) return 1;
    } else {
        if (pdfium_fence_embed_eps(ctx, &site, path, &P, x->width, x->height)) return 1;
        std::fprintf(stderr, "[fence] eps fence failed for %s (keeping legacy drop)\n", path);
    }
    pdfium_fence_report_drop(path, "render_failed");
    return 0;
}
