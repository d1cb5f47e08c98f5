// The figure fence's documents and figures: the document list, page probes, the
// placement of PDF figures as lazy images and their drop reports (state note in
// pdfium_fence.h; the library in pdfium_lib.cpp, the caches in pdfium_tiles.cpp).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "display_list.h"
#include "pdfium_fence_internal.h"
#include "pictures.h"

namespace {

// Turns a figure path into an open document, a measured page and a lazy image handed to the page's
// device. An embed call finds or opens the document, probes the page box, computes the visible
// pixel rectangle and emits the image; fig_decode asks for the pixels later. Documents are counted
// by reference: the list holds one and each figure image another, so a forgotten document can
// outlive its list entry. The hooks and the list are plain globals without locks, and the PDFium
// function table must be loaded before a document is opened or a page probed.
pdfium_drop_hook drop_hook = nullptr;
void* drop_hook_data = nullptr;
const pdfium_fence_resource_hooks* resource_hooks = nullptr;

fence_doc* docs = nullptr;

// The variable only has to exist, so an empty value also switches the log on. It is read once, and
// later changes to the environment go unseen.
bool embed_log_on() {
    static const bool on = std::getenv("QUARVELLE_FENCE_EMBED_LOG") != nullptr;
    return on;
}

// ---- figure images --------------------------------------------------------------

qvl_pixmap* fig_decode(qvl_ctx* ctx, qvl_image* image, void* data) {
    auto* fig = static_cast<fence_figure*>(data);
    qvl_pixmap* pixmap = tile_pixels(ctx, fig->doc, &fig->spec);
    if (!pixmap) {
        fence_stat.fallbacks++;
        pdfium_fence_report_drop(fig->path, "render_failed");
        qvl_throw(ctx, QVL_ERR_FILE, "pdfium could not render %s", fig->path);
    }
    // The image keeps a reference of its own beside the one returned to the caller.
    image->pixmap = qvl_keep_pixmap(ctx, pixmap);
    return pixmap;
}

void fig_release(qvl_ctx* ctx, void* data) {
    auto* fig = static_cast<fence_figure*>(data);
    // This may be the last reference when the document was forgotten meanwhile, in which case
    // PDFium's document is closed here.
    fence_doc_drop(ctx, fig->doc);
    qvl_free(ctx, fig->path);
    qvl_free(ctx, fig);
}

// A failed disk read is caught and becomes NULL, which get_doc treats as no document. The hook
// runs outside the try block, so an error it throws passes on to the caller.
qvl_buffer* read_res_file(qvl_ctx* ctx, void* resources, const char* path) {
    if (resource_hooks && resource_hooks->read_file) return resource_hooks->read_file(ctx, resources, path);
    qvl_buffer* bytes = nullptr;
    qvl_try(ctx) { bytes = qvl_stream_read_file(ctx, path); }
    qvl_catch(ctx) { bytes = nullptr; }
    return bytes;
}

}  // namespace

const qvl_lazy_image_ops fig_lazy = {fig_decode, fig_release};

// The xor comes before the multiplication, which is what makes this the 1a variant. The product
// wraps modulo 2^64, and empty input returns the starting value unchanged.
uint64_t fence_fnv1a64(const unsigned char* bytes, size_t length) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < length; i++) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// ---- settings and reports ---------------------------------------------------------

void pdfium_fence_set_drop_hook(pdfium_drop_hook hook, void* user) {
    drop_hook = hook;
    drop_hook_data = user;
}
void pdfium_fence_set_resource_hooks(const pdfium_fence_resource_hooks* hooks) { resource_hooks = hooks; }
void pdfium_fence_note_figure(qvl_ctx* ctx, void* resources, const char* path) {
    if (resource_hooks && resource_hooks->note_figure) resource_hooks->note_figure(ctx, resources, path);
}

int pdfium_fence_report_drop(const char* figure, const char* reason) {
    if (!reason) reason = "unknown";
    char buffer[4096];
    const char* name = figure ? figure : "";
    // The hook may write the name into buffer and return a pointer to it, so buffer has to live
    // until the drop hook below has run.
    if (figure && resource_hooks && resource_hooks->report_name) name = resource_hooks->report_name(figure, buffer);
    int n;
    if (!std::strcmp(reason, "lib_unloadable"))
        n = std::fprintf(stderr,
                         "[fence] embedded PDF %s: libpdfium not loadable — fence unavailable in this build, figure "
                         "dropped\n",
                         name);
    else if (!std::strcmp(reason, "fence_off"))
        n = std::fprintf(stderr,
                         "[fence] embedded PDF %s: QUARVELLE_PDF_FENCE=off — fence unavailable in this build, "
                         "figure dropped\n",
                         name);
    else if (!std::strcmp(reason, "render_failed"))
        n = std::fprintf(stderr, "[fence] PDF fence failed for %s — no interpreter leg in this build, figure dropped\n",
                         name);
    else
        n = std::fprintf(stderr, "[fence] embedded figure %s dropped (%s)\n", name, reason);
    // The hook receives the display name chosen above, not the raw path, and its result replaces
    // the printed length.
    if (drop_hook) return drop_hook(name, reason, drop_hook_data);
    return n;
}

// ---- documents --------------------------------------------------------------------

void fence_doc_keep(fence_doc* doc) {
    if (doc) doc->refs++;
}

void fence_doc_drop(qvl_ctx* ctx, fence_doc* doc) {
    // Only the holder of the last reference goes on to free anything; a NULL document is accepted.
    if (!doc || --doc->refs > 0) return;
    // Kept pages belong to the PDFium document, so they are closed before it is. The bytes go
    // after both, because PDFium reads from the caller's buffer for as long as the document is
    // open.
    kept_close_of(doc);
    if (doc->pdf) pdfium.CloseDocument(doc->pdf);
    qvl_buffer_drop(ctx, doc->bytes);
    qvl_free(ctx, doc->infos);
    qvl_free(ctx, doc->key);
    qvl_free(ctx, doc);
}

namespace {
// Keys are kept cut at FENCE_KEY_MAX - 1 bytes: a longer key is looked up by the
// same cut, so a long path finds its document instead of opening it again.
bool same_key(const char* stored, const char* key) {
    // At most 599 bytes take part. A key of 700 bytes matches a stored key of 599 when those 599
    // agree, while a stored "a.pdf" does not match "a.pdfx".
    return std::strncmp(stored, key, FENCE_KEY_MAX - 1) == 0 &&
           std::strlen(stored) == std::min(std::strlen(key), size_t(FENCE_KEY_MAX - 1));
}
}  // namespace

fence_doc* fence_find(const char* key) {
    for (fence_doc* d = docs; d; d = d->next)
        if (same_key(d->key, key)) return d;
    return nullptr;
}

namespace {
void* open_bytes(const qvl_buffer* bytes) {
    // PDFium takes the size as an int, so a buffer of 2 GiB or more is refused before the cast
    // could overflow.
    if (!bytes || bytes->len >= (uint64_t(1) << 31)) return nullptr;
    return pdfium.LoadMemDocument(bytes->data, int(bytes->len), nullptr);
}
}  // namespace

// The returned document is borrowed from the list, with no reference added: a caller that holds it
// beyond the next forget must call fence_doc_keep. The bytes passed in are taken over on every
// path, including a hit in the list and a failed allocation.
fence_doc* get_doc(qvl_ctx* ctx, void* resources, const char* key, qvl_buffer* bytes) {
    if (fence_doc* d = fence_find(key)) {
        qvl_buffer_drop(ctx, bytes);
        // A listed document without a PDFium handle was refused earlier, so the key fails again
        // without another read or parse.
        return d->pdf ? d : nullptr;
    }
    if (!bytes) bytes = read_res_file(ctx, resources, key);
    // Nothing is listed when the file cannot be read, so the next call for the key tries the read
    // again.
    if (!bytes) return nullptr;
    fence_doc* d = nullptr;
    qvl_try(ctx) {
        d = static_cast<fence_doc*>(qvl_calloc(ctx, 1, sizeof(fence_doc)));
        d->key = static_cast<char*>(qvl_malloc(ctx, FENCE_KEY_MAX));
        std::snprintf(d->key, FENCE_KEY_MAX, "%s", key);
    }
    qvl_catch(ctx) {
        if (d) qvl_free(ctx, d);
        qvl_buffer_drop(ctx, bytes);
        return nullptr;
    }
    // This first reference is the list's own, given up in fence_forget.
    d->refs = 1;
    d->cacheable = 1;
    d->bytes = bytes;
    d->next = docs;
    // The document is linked before PDFium opens it, so that a refusal is remembered under the
    // key.
    docs = d;
    d->pdf = open_bytes(bytes);
    if (!d->pdf) {
        std::fprintf(stderr, "[fence] pdfium failed to open %s\n", key);
        return nullptr;
    }
    return d;
}

// The zeroed record has cacheable at 0 and no key. The caller owns the single reference and ends
// it with fence_doc_drop, which also closes pdf and drops bytes.
fence_doc* fence_doc_throwaway(qvl_ctx* ctx, qvl_buffer* bytes, void* pdf) {
    auto* d = static_cast<fence_doc*>(qvl_calloc(ctx, 1, sizeof(fence_doc)));
    d->refs = 1;
    d->bytes = bytes;
    d->pdf = pdf;
    return d;
}

// Unlinks through a pointer to the previous link, so the head needs no special case. After a
// removal the link already names the successor and must not advance.
void fence_forget(qvl_ctx* ctx, const char* key) {
    for (fence_doc** link = &docs; *link;) {
        fence_doc* d = *link;
        if (!same_key(d->key, key)) {
            link = &d->next;
            continue;
        }
        *link = d->next;
        d->next = nullptr;
        // Figure images may still hold the document and render from it later; with the flag
        // cleared they no longer count as cacheable.
        d->cacheable = 0;
        kept_close_of(d);
        // Tiles hold references: keep the document alive while they go.
        d->refs++;
        tiles_free_of(ctx, d);
        d->refs--;
        fence_doc_drop(ctx, d);
    }
}

int pdfium_fence_forget_figure(qvl_ctx* ctx, const char* path) {
    if (!path) return 0;
    auto same = resource_hooks && resource_hooks->same_resource
                    ? resource_hooks->same_resource
                    : [](const char* a, const char* b) { return std::strcmp(a, b) == 0 ? 1 : 0; };
    int forgotten = 0;
    // The scan starts again from the head after each removal, because fence_forget may have freed
    // the node it stood on. The loop ends when a full pass finds no match.
    for (;;) {
        fence_doc* found = nullptr;
        for (fence_doc* d = docs; d && !found; d = d->next) {
            if (std::strncmp(d->key, "root:", 5) == 0) continue;
            const char* name = std::strncmp(d->key, "eps:", 4) == 0 ? d->key + 4 : d->key;
            // A key at its full length may stand for a longer path: compare as cut.
            const bool cut = std::strlen(d->key) == size_t(FENCE_KEY_MAX - 1);
            // The path is cut to the length of the stored name, not of the key: a full "eps:" key
            // has 599 bytes, of which 595 are name, so 595 bytes of the path are compared.
            const std::string wanted = cut ? std::string(path).substr(0, std::strlen(name)) : std::string(path);
            if (same(name, wanted.c_str())) found = d;
        }
        if (!found) return forgotten;
        // The key is copied because fence_forget can free the string while still comparing other
        // entries with it.
        std::string key = found->key;
        fence_forget(ctx, key.c_str());
        forgotten++;
    }
}

// ---- pages ------------------------------------------------------------------------

void page_boxes(void* page, float box[4]) {
    // US Letter in points stands in when the library offers neither a media box nor a usable page
    // size.
    float b[4] = {0, 0, 612, 792};
    float l, bo, r, t;
    if (pdfium.GetMediaBox && pdfium.GetMediaBox(page, &l, &bo, &r, &t)) {
        b[0] = l, b[1] = bo, b[2] = r, b[3] = t;
    } else if (pdfium.GetPageWidthF && pdfium.GetPageHeightF) {
        const float w = pdfium.GetPageWidthF(page), h = pdfium.GetPageHeightF(page);
        if (w > 0 && h > 0) b[0] = 0, b[1] = 0, b[2] = w, b[3] = h;
    }
    // An empty or inverted crop box is ignored. A valid one is intersected with the box so far:
    // media (0,0,612,792) and crop (50,50,700,700) give (50,50,612,700).
    if (pdfium.GetCropBox && pdfium.GetCropBox(page, &l, &bo, &r, &t) && l < r && bo < t) {
        if (qvl_is_infinite_rect({b[0], b[1], b[2], b[3]})) {
            b[0] = l, b[1] = bo, b[2] = r, b[3] = t;
        } else {
            b[0] = std::max(b[0], l);
            b[1] = std::max(b[1], bo);
            b[2] = std::min(b[2], r);
            b[3] = std::min(b[3], t);
        }
    }
    std::memcpy(box, b, sizeof b);
}

// Measures a page once and remembers the result in the document, so later figures from the same
// page need no load here.
bool page_probe(qvl_ctx* ctx, fence_doc* doc, int index, fence_page_info* info) {
    for (int i = 0; i < doc->info_count; i++)
        if (doc->infos[i].index == index) {
            *info = doc->infos[i];
            return true;
        }
    // The cost is known only after the objects have been counted, so all kept pages are closed
    // before this load.
    make_room(FENCE_COST_UNKNOWN);
    fence_stat.page_loads++;
    void* page = pdfium.LoadPage(doc->pdf, index);
    if (!page) {
        fence_stat.alive_at_load = fence_kept_bytes();
        return false;
    }
    fence_page_info p = {};
    p.index = index;
    // A page of 100 objects is estimated at 614400 bytes.
    p.cost = int64_t(pdfium.CountObjects(page)) * FENCE_COST_PER_OBJECT;
    fence_stat.alive_at_load = fence_kept_bytes() + p.cost;
    float box[4];
    page_boxes(page, box);
    p.x0 = box[0], p.y0 = box[1], p.x1 = box[2], p.y1 = box[3];
    p.rotation = pdfium.GetRotation ? (pdfium.GetRotation(page) & 3) : 0;
    // The page is closed before the try block, so a failed allocation cannot leave it open.
    pdfium.ClosePage(page);
    bool stored = true;
    qvl_try(ctx) {
        // Capacity grows 4, 8, 16 and so on. Count and capacity change only after the reallocation
        // succeeds, so a throw leaves the old array usable.
        if (doc->info_count == doc->info_capacity) {
            const int cap = doc->info_capacity ? doc->info_capacity * 2 : 4;
            doc->infos = static_cast<fence_page_info*>(qvl_realloc(ctx, doc->infos, cap * sizeof(fence_page_info)));
            doc->info_capacity = cap;
        }
        doc->infos[doc->info_count++] = p;
    }
    qvl_catch(ctx) { stored = false; }
    *info = p;
    return stored;
}

// ---- geometry and placement -------------------------------------------------------

bool tile_geometry(qvl_matrix N, int index, qvl_rect box, float k, qvl_rect clip, fence_tile_spec* spec) {
    const qvl_rect D = qvl_transform_rect(box, N);
    // Written as a negation so that NaN falls back to 1 along with zero, negative and oversized
    // scales.
    if (!(k > 0 && k <= 40)) k = 1;
    const double d0[2] = {D.x0, D.y0}, d1[2] = {D.x1, D.y1};
    const double c0[2] = {clip.x0, clip.y0}, c1[2] = {clip.x1, clip.y1};
    const bool finite = !qvl_is_infinite_rect(clip);
    double r[2], t[2], u[2], w[2];
    for (int i = 0; i < 2; i++) {
        r[i] = d0[i] * k;
        t[i] = std::floor(r[i] + 0.5);
        // The small allowance keeps rounding noise from adding a pixel: a width of 40.0005 stays
        // 40. A very thin figure still gets one pixel.
        u[i] = t[i] + std::max(std::ceil((d1[i] - d0[i]) * k - 0.001), 1.0);
        w[i] = t[i];
        if (finite) {
            w[i] = std::max(t[i], std::floor(c0[i] * k));
            u[i] = std::min(u[i], std::ceil(c1[i] * k));
        }
        // An empty range on either axis means the clip leaves nothing to draw.
        if (w[i] >= u[i]) return false;
    }
    // Sizes beyond any raster page mean a broken placement, not a figure.
    if (u[0] - w[0] > 2147483647.0 || u[1] - w[1] > 2147483647.0) return false;
    *spec = {};
    spec->page_index = index;
    spec->matrix[0] = N.a, spec->matrix[1] = N.b, spec->matrix[2] = N.c;
    spec->matrix[3] = N.d, spec->matrix[4] = N.e, spec->matrix[5] = N.f;
    spec->scale = k;
    spec->clipped_x = int(w[0] - t[0]);
    spec->clipped_y = int(w[1] - t[1]);
    const int ax = int(u[0] - w[0]), ay = int(u[1] - w[1]);
    spec->visible_w = ax;
    spec->visible_h = ay;
    spec->visible[0] = float(w[0] / k), spec->visible[1] = float(w[1] / k);
    spec->visible[2] = float(u[0] / k), spec->visible[3] = float(u[1] / k);
    float shrink = 1;
    if (ax > FENCE_MAX_SIDE || ay > FENCE_MAX_SIDE) {
        // One factor serves both axes to keep the proportions: 16384 x 4096 shrinks by 0.5 to 8192
        // x 2048.
        shrink = std::min(float(FENCE_MAX_SIDE) / ax, float(FENCE_MAX_SIDE) / ay);
        spec->rendered_w = std::max(int(ax * shrink), 1);
        spec->rendered_h = std::max(int(ay * shrink), 1);
    } else {
        spec->rendered_w = ax;
        spec->rendered_h = ay;
    }
    spec->shrink = shrink;
    // Moves the tile's first pixel to the origin and adds the rounding shift. In the example above
    // it is 21 - 20.5 - 30 = -29.5, which puts the edge at 20.5 on -9, matching clipped_x.
    spec->translate_x = float((t[0] - r[0] - w[0]) * shrink);
    spec->translate_y = float((t[1] - r[1] - w[1]) * shrink);
    return true;
}

// A NULL result has two meanings: with handled set nothing is visible and R is empty; with handled
// clear an allocation failed and R is left unwritten.
qvl_image* place_figure(qvl_ctx* ctx, const pdfium_fence_site* site, fence_doc* doc, const char* key, int index,
                        qvl_matrix N, int rotation, qvl_rect* R, qvl_rect box, const float page_box[4],
                        bool* handled) {
    *handled = false;
    const float k = site ? site->scale : 1.0f;
    const qvl_rect clip = site ? site->clip : qvl_infinite_rect;
    fence_tile_spec spec;
    if (!tile_geometry(N, index, box, k, clip, &spec)) {
        *R = qvl_empty_rect;
        *handled = true;
        return nullptr;
    }
    fence_figure* fig = nullptr;
    qvl_image* image = nullptr;
    qvl_try(ctx) {
        fig = static_cast<fence_figure*>(qvl_calloc(ctx, 1, sizeof(fence_figure)));
        fig->doc = doc;
        // The reference is taken before the next call that can throw, so that releasing the figure
        // always has one to give back.
        fence_doc_keep(doc);
        fig->path = qvl_strdup(ctx, std::strncmp(key, "eps:", 4) == 0 ? key + 4 : key);
        fig->spec = spec;
        fig->rotation = rotation & 3;
        std::memcpy(fig->page_box, page_box, sizeof fig->page_box);
        const float m[6] = {N.a, N.b, N.c, N.d, N.e, N.f};
        std::memcpy(fig->matrix, m, sizeof m);
        image = qvl_new_lazy_image(ctx, spec.rendered_w, spec.rendered_h, &fig_lazy, fig);
    }
    qvl_catch(ctx) {
        if (fig) fig_release(ctx, fig);
        return nullptr;
    }
    *R = {spec.visible[0], spec.visible[1], spec.visible[2], spec.visible[3]};
    return image;
}

bool emit_tile(qvl_ctx* ctx, const pdfium_fence_site* site, qvl_image* image, qvl_rect R) {
    qvl_device* dev = site ? site->device : nullptr;
    if (!dev || !dev->fill_image) return true;
    bool ok = true;
    qvl_try(ctx) {
        // Maps the unit square onto R with y turned over. R = (10,20,110,70) gives
        // (100,0,0,-50,10,70), so (0,0) lands on (10,70) and (1,1) on (110,20).
        const qvl_matrix m = {R.x1 - R.x0, 0, 0, -(R.y1 - R.y0), R.x0, R.y1};
        dev->fill_image(ctx, dev, image, m, 1.0f);
    }
    qvl_catch(ctx) { ok = false; }
    return ok;
}

// Returning 0 hands the figure back to the caller. Failures after the first check also count as
// fallbacks, while a disabled fence or missing argument does not.
int pdfium_fence_embed_pdf(qvl_ctx* ctx, const pdfium_fence_site* site, const char* path, int page,
                           const qvl_matrix* placement) {
    if (!fence_env_on() || !pdfium_load() || !path || !placement) return 0;
    void* resources = site ? site->resources : nullptr;
    // Noted before the document is opened, so a figure that fails to open is known to the resource
    // layer too.
    pdfium_fence_note_figure(ctx, resources, path);
    fence_doc* doc = get_doc(ctx, resources, path, nullptr);
    if (!doc) {
        fence_stat.fallbacks++;
        return 0;
    }
    const int index = page > 0 ? page - 1 : 0;
    fence_page_info info;
    if (!page_probe(ctx, doc, index, &info)) {
        fence_stat.fallbacks++;
        return 0;
    }
    const qvl_matrix& P = *placement;
    const float W = info.x1 - info.x0, H = info.y1 - info.y0;
    const int r = info.rotation;
    // Odd quarter turns exchange the sides: a 612 x 792 page with rotation 1 is placed as 792 x
    // 612.
    const float Wr = (r & 1) ? H : W, Hr = (r & 1) ? W : H;
    // N(x, y) equals P(x + x0, y + y0 - Hr), so the box can start at (0, 0). With x0 = 10, y0 = 20
    // and Hr = 100, the point (0, 100) lands where P sends (10, 20).
    const qvl_matrix N = {P.a, P.b, P.c, P.d, P.a * info.x0 + P.c * (info.y0 - Hr) + P.e,
                          P.b * info.x0 + P.d * (info.y0 - Hr) + P.f};
    if (embed_log_on())
        std::fprintf(stderr, "[embed] %s p%d rot=%d box=(%.1f,%.1f,%.1f,%.1f) ctm=(%.4f,%.4f,%.4f,%.4f,%.1f,%.1f)\n",
                     path, index, r, info.x0, info.y0, info.x1, info.y1, N.a, N.b, N.c, N.d, N.e, N.f);
    const float page_box[4] = {info.x0, info.y0, info.x1, info.y1};
    qvl_rect R;
    bool handled;
    qvl_image* image = place_figure(ctx, site, doc, path, index, N, r, &R, {0, 0, Wr, Hr}, page_box, &handled);
    if (handled) return 1;
    if (!image) {
        fence_stat.fallbacks++;
        return 0;
    }
    if (embed_log_on())
        std::fprintf(stderr, "[embed] %s p%d R=(%.1f,%.1f,%.1f,%.1f)\n", path, index, R.x0, R.y0, R.x1, R.y1);
    const bool ok = emit_tile(ctx, site, image, R);
    // This gives up the reference from place_figure whether or not the device succeeded; a device
    // that needs the image longer must hold its own.
    qvl_drop_image(ctx, image);
    if (!ok) {
        fence_stat.fallbacks++;
        return 0;
    }
    fence_stat.pdf_fenced++;
    if (fence_stats_on()) {
        pdfium_fence_stats_out s;
        pdfium_fence_stats(&s);
        std::fprintf(stderr, "[fence] pdf=%d eps=%d tilehits=%d fallbacks=%d tiles=%.1fMB evictions=%d notkept=%d (%s p%d)\n",
                     s.pdf_fenced, s.eps_converted, s.tile_hits, s.fallbacks, double(s.tile_bytes) / 1048576.0,
                     s.tile_evictions, s.tile_unadmitted, path, index);
    }
    return 1;
}

