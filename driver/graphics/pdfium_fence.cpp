// The figure fence: the PDFium library, the document list, probed and kept pages,
// the tile cache and the placement of PDF figures as lazy images (state note in
// pdfium_fence.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "display_list.h"
#include "pdfium_fence_internal.h"
#include "pictures.h"
#include "platform.h"

pdfium_api pdfium;
fence_counters fence_stat;

namespace {

enum class load_state { untried, loaded, failed };
load_state lib_state = load_state::untried;
void* lib_handle = nullptr;
std::string exe_dir;
const char* unavailable_reason = "lib_unloadable";

const char* const kLibName = "libpdfium.so";

pdfium_drop_hook drop_hook = nullptr;
void* drop_hook_data = nullptr;
const pdfium_fence_resource_hooks* resource_hooks = nullptr;
int fence_gen = 0;

fence_doc* docs = nullptr;

struct fence_tile {
    fence_tile *prev, *next;
    fence_doc* doc;
    int page_index, visible_w, visible_h;
    float a, b, c, d, scale;
    int clipped_x, clipped_y;
    int generation;
    int64_t bytes;
    qvl_pixmap* pixmap;
};
fence_tile *tiles = nullptr, *tiles_tail = nullptr;
int tile_count = 0;
int64_t tile_bytes = 0;

struct kept_page {
    kept_page *prev, *next;
    fence_doc* doc;  // no reference: a document's kept pages close when it is forgotten
    int index;
    void* page;
    int64_t cost;
};
kept_page *kept = nullptr, *kept_tail = nullptr;
int kept_count = 0;
int64_t kept_bytes = 0;

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// Integer settings read once; `fallback` when unset or empty.
long env_long(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::atol(v);
}

int64_t tile_budget_mb() {
    static const int64_t mb = [] {
        long v = env_long("QUARVELLE_FENCE_TILE_MB", 128);
        return int64_t(v > 0 ? v : 128);
    }();
    return mb;
}
long keep_pages_limit() {
    static const long n = env_long("QUARVELLE_FENCE_KEEP_PAGES", 8);
    return n;
}
int64_t keep_bytes_limit() {
    static const int64_t b = int64_t(env_long("QUARVELLE_FENCE_KEEP_MB", 512)) * (int64_t(1) << 20);
    return b;
}
bool embed_log_on() {
    static const bool on = env_set("QUARVELLE_FENCE_EMBED_LOG");
    return on;
}

template <class T>
bool resolve(const char* name, T& out) {
    out = reinterpret_cast<T>(qvl_dlsym(lib_handle, name));
    return out != nullptr;
}

bool resolve_required() {
#define QVL_PDFIUM_REQUIRE(field, name)                                                   \
    if (!resolve(name, pdfium.field)) {                                                   \
        std::fprintf(stderr, "[fence] missing symbol %s — fence disabled\n", name); \
        return false;                                                                     \
    }
    QVL_PDFIUM_REQUIRE(InitLibrary, "FPDF_InitLibrary")
    QVL_PDFIUM_REQUIRE(LoadMemDocument, "FPDF_LoadMemDocument")
    QVL_PDFIUM_REQUIRE(CloseDocument, "FPDF_CloseDocument")
    QVL_PDFIUM_REQUIRE(GetPageCount, "FPDF_GetPageCount")
    QVL_PDFIUM_REQUIRE(LoadPage, "FPDF_LoadPage")
    QVL_PDFIUM_REQUIRE(ClosePage, "FPDF_ClosePage")
    QVL_PDFIUM_REQUIRE(BitmapCreateEx, "FPDFBitmap_CreateEx")
    QVL_PDFIUM_REQUIRE(BitmapFillRect, "FPDFBitmap_FillRect")
    QVL_PDFIUM_REQUIRE(BitmapDestroy, "FPDFBitmap_Destroy")
    QVL_PDFIUM_REQUIRE(RenderPageBitmapWithMatrix, "FPDF_RenderPageBitmapWithMatrix")
    QVL_PDFIUM_REQUIRE(CountObjects, "FPDFPage_CountObjects")
#undef QVL_PDFIUM_REQUIRE
    resolve("FPDFPage_GetMediaBox", pdfium.GetMediaBox);
    resolve("FPDFPage_GetCropBox", pdfium.GetCropBox);
    resolve("FPDFPage_GetRotation", pdfium.GetRotation);
    resolve("FPDF_GetPageWidthF", pdfium.GetPageWidthF);
    resolve("FPDF_GetPageHeightF", pdfium.GetPageHeightF);
    return true;
}

const char* loader_message() {
    const char* m = qvl_dlerror();
    return m ? m : "unknown dlopen error";
}

// Finds the library: the variable alone when it is set, else beside the
// executable, else the system loader.
void* open_library() {
    if (const char* v = std::getenv("QUARVELLE_PDFIUM_LIB"); v && *v) {
        void* h = qvl_dlopen(v);
        if (!h) {
            std::fprintf(stderr,
                         "[fence] QUARVELLE_PDFIUM_LIB=%s is set but not loadable (%s) — fence disabled; no "
                         "fallback to a sibling or the system library while the variable is set\n",
                         v, loader_message());
            return nullptr;
        }
        std::fprintf(stderr, "[fence] pdfium loaded from QUARVELLE_PDFIUM_LIB=%s\n", v);
        return h;
    }
    std::string sibling, sibling_message;
    if (!exe_dir.empty()) {
        sibling = exe_dir + "/" + kLibName;
        if (void* h = qvl_dlopen(sibling.c_str())) {
            std::fprintf(stderr, "[fence] pdfium loaded from %s (next to the executable)\n", sibling.c_str());
            return h;
        }
        sibling_message = loader_message();
    }
    if (void* h = qvl_dlopen(kLibName)) {
        std::fprintf(stderr, "[fence] pdfium loaded via the system loader (%s)\n", kLibName);
        return h;
    }
    if (!sibling.empty())
        std::fprintf(stderr,
                     "[fence] libpdfium not loadable: QUARVELLE_PDFIUM_LIB unset, %s not loadable (%s), system %s "
                     "not loadable (%s) — fence disabled\n",
                     sibling.c_str(), sibling_message.c_str(), kLibName, loader_message());
    else
        std::fprintf(stderr,
                     "[fence] libpdfium not loadable: QUARVELLE_PDFIUM_LIB unset, executable directory unknown, "
                     "system %s not loadable (%s) — fence disabled\n",
                     kLibName, loader_message());
    return nullptr;
}

// ---- kept pages ---------------------------------------------------------------

void kept_unlink(kept_page* k) {
    (k->prev ? k->prev->next : kept) = k->next;
    (k->next ? k->next->prev : kept_tail) = k->prev;
    k->prev = k->next = nullptr;
}
void kept_push_front(kept_page* k) {
    k->prev = nullptr;
    k->next = kept;
    (kept ? kept->prev : kept_tail) = k;
    kept = k;
}
void kept_close(kept_page* k) {
    kept_unlink(k);
    kept_count--;
    kept_bytes -= k->cost;
    pdfium.ClosePage(k->page);
    delete k;
}
void kept_close_of(const fence_doc* doc) {
    for (kept_page* k = kept; k;) {
        kept_page* next = k->next;
        if (k->doc == doc) kept_close(k);
        k = next;
    }
}

// Closes the least recently used kept pages until a page of `cost` fits; an
// unknown cost closes them all.
void make_room(int64_t cost) {
    const int64_t limit = keep_bytes_limit();
    while (kept_tail && (cost == FENCE_COST_UNKNOWN || cost > limit || kept_bytes > limit - cost))
        kept_close(kept_tail);
}

// ---- tiles --------------------------------------------------------------------

void tile_unlink(fence_tile* t) {
    (t->prev ? t->prev->next : tiles) = t->next;
    (t->next ? t->next->prev : tiles_tail) = t->prev;
    t->prev = t->next = nullptr;
}
void tile_push_front(fence_tile* t) {
    t->prev = nullptr;
    t->next = tiles;
    (tiles ? tiles->prev : tiles_tail) = t;
    tiles = t;
}
void tile_free(qvl_ctx* ctx, fence_tile* t) {
    tile_unlink(t);
    tile_count--;
    tile_bytes -= t->bytes;
    qvl_drop_pixmap(ctx, t->pixmap);
    fence_doc_drop(ctx, t->doc);
    delete t;
}

bool tile_matches(const fence_tile* t, const fence_doc* doc, const fence_tile_spec* s) {
    return t->doc == doc && t->page_index == s->page_index && t->visible_w == s->visible_w &&
           t->visible_h == s->visible_h && t->a == s->matrix[0] && t->b == s->matrix[1] && t->c == s->matrix[2] &&
           t->d == s->matrix[3] && t->scale == s->scale && t->clipped_x == s->clipped_x &&
           t->clipped_y == s->clipped_y;
}

void stats_line() {
    if (fence_stats_on())
        std::fprintf(stderr, "[fence] renders=%d tilehits=%d\n", fence_stat.decodes, fence_stat.tile_hits);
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
    image->pixmap = qvl_keep_pixmap(ctx, pixmap);
    return pixmap;
}

void fig_release(qvl_ctx* ctx, void* data) {
    auto* fig = static_cast<fence_figure*>(data);
    fence_doc_drop(ctx, fig->doc);
    qvl_free(ctx, fig->path);
    qvl_free(ctx, fig);
}

qvl_buffer* read_res_file(qvl_ctx* ctx, void* resources, const char* path) {
    if (resource_hooks && resource_hooks->read_file) return resource_hooks->read_file(ctx, resources, path);
    qvl_buffer* bytes = nullptr;
    qvl_try(ctx) { bytes = qvl_stream_read_file(ctx, path); }
    qvl_catch(ctx) { bytes = nullptr; }
    return bytes;
}

}  // namespace

const qvl_lazy_image_ops fig_lazy = {fig_decode, fig_release};

bool fence_stats_on() {
    static const bool on = env_set("QUARVELLE_FENCE_STATS");
    return on;
}

bool fence_env_on() {
    static const bool on = [] {
        const char* v = std::getenv("QUARVELLE_PDF_FENCE");
        return !(v && std::strcmp(v, "off") == 0);
    }();
    return on;
}

bool pdfium_load() {
    if (lib_state != load_state::untried) return lib_state == load_state::loaded;
    lib_state = load_state::failed;
    lib_handle = open_library();
    if (!lib_handle || !resolve_required()) return false;
    pdfium.InitLibrary();
    unavailable_reason = nullptr;
    lib_state = load_state::loaded;
    std::fprintf(stderr, "[fence] pdfium loaded, fence active\n");
    return true;
}

void* pdfium_fence_sym(const char* name) {
    if (!name || !pdfium_load()) return nullptr;
    return qvl_dlsym(lib_handle, name);
}

uint64_t fence_fnv1a64(const unsigned char* bytes, size_t length) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < length; i++) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// ---- settings and reports ---------------------------------------------------------

void pdfium_fence_set_exe_dir(const char* directory) {
    exe_dir = directory ? std::string(directory).substr(0, 4095) : std::string();
}
void pdfium_fence_set_drop_hook(pdfium_drop_hook hook, void* user) {
    drop_hook = hook;
    drop_hook_data = user;
}
void pdfium_fence_set_resource_hooks(const pdfium_fence_resource_hooks* hooks) { resource_hooks = hooks; }
void pdfium_fence_note_figure(qvl_ctx* ctx, void* resources, const char* path) {
    if (resource_hooks && resource_hooks->note_figure) resource_hooks->note_figure(ctx, resources, path);
}
void pdfium_fence_set_generation(int generation) { fence_gen = generation; }

int pdfium_fence_enabled() { return fence_env_on() && pdfium_load() ? 1 : 0; }

const char* pdfium_fence_unavailable_reason() {
    if (!fence_env_on()) return "fence_off";
    return lib_state == load_state::loaded ? nullptr : unavailable_reason;
}

int pdfium_fence_report_drop(const char* figure, const char* reason) {
    if (!reason) reason = "unknown";
    char buffer[4096];
    const char* name = figure ? figure : "";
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
    if (drop_hook) return drop_hook(name, reason, drop_hook_data);
    return n;
}

void pdfium_fence_stats(pdfium_fence_stats_out* out) {
    *out = {};
    out->tiles = tile_count;
    out->tile_bytes = tile_bytes;
    out->decodes = fence_stat.decodes;
    out->tile_hits = fence_stat.tile_hits;
    out->fallbacks = fence_stat.fallbacks;
    out->flat_renders = fence_stat.flat_renders;
    out->page_loads = fence_stat.page_loads;
    out->kept_count = kept_count;
    out->kept_bytes = kept_bytes;
    out->alive_at_load = fence_stat.alive_at_load;
    out->pdf_fenced = fence_stat.pdf_fenced;
    out->eps_converted = fence_stat.eps_converted;
    out->tile_evictions = fence_stat.tile_evictions;
    out->tile_unadmitted = fence_stat.tile_unadmitted;
}

// ---- documents --------------------------------------------------------------------

void fence_doc_keep(fence_doc* doc) {
    if (doc) doc->refs++;
}

void fence_doc_drop(qvl_ctx* ctx, fence_doc* doc) {
    if (!doc || --doc->refs > 0) return;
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
    if (!bytes || bytes->len >= (uint64_t(1) << 31)) return nullptr;
    return pdfium.LoadMemDocument(bytes->data, int(bytes->len), nullptr);
}
}  // namespace

fence_doc* get_doc(qvl_ctx* ctx, void* resources, const char* key, qvl_buffer* bytes) {
    if (fence_doc* d = fence_find(key)) {
        qvl_buffer_drop(ctx, bytes);
        return d->pdf ? d : nullptr;
    }
    if (!bytes) bytes = read_res_file(ctx, resources, key);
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
    d->refs = 1;
    d->cacheable = 1;
    d->bytes = bytes;
    d->next = docs;
    docs = d;
    d->pdf = open_bytes(bytes);
    if (!d->pdf) {
        std::fprintf(stderr, "[fence] pdfium failed to open %s\n", key);
        return nullptr;
    }
    return d;
}

fence_doc* fence_doc_throwaway(qvl_ctx* ctx, qvl_buffer* bytes, void* pdf) {
    auto* d = static_cast<fence_doc*>(qvl_calloc(ctx, 1, sizeof(fence_doc)));
    d->refs = 1;
    d->bytes = bytes;
    d->pdf = pdf;
    return d;
}

void fence_forget(qvl_ctx* ctx, const char* key) {
    for (fence_doc** link = &docs; *link;) {
        fence_doc* d = *link;
        if (!same_key(d->key, key)) {
            link = &d->next;
            continue;
        }
        *link = d->next;
        d->next = nullptr;
        d->cacheable = 0;
        kept_close_of(d);
        // Tiles hold references: keep the document alive while they go.
        d->refs++;
        for (fence_tile* t = tiles; t;) {
            fence_tile* next = t->next;
            if (t->doc == d) tile_free(ctx, t);
            t = next;
        }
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
    for (;;) {
        fence_doc* found = nullptr;
        for (fence_doc* d = docs; d && !found; d = d->next) {
            if (std::strncmp(d->key, "root:", 5) == 0) continue;
            const char* name = std::strncmp(d->key, "eps:", 4) == 0 ? d->key + 4 : d->key;
            // A key at its full length may stand for a longer path: compare as cut.
            const bool cut = std::strlen(d->key) == size_t(FENCE_KEY_MAX - 1);
            const std::string wanted = cut ? std::string(path).substr(0, std::strlen(name)) : std::string(path);
            if (same(name, wanted.c_str())) found = d;
        }
        if (!found) return forgotten;
        std::string key = found->key;
        fence_forget(ctx, key.c_str());
        forgotten++;
    }
}

// ---- pages ------------------------------------------------------------------------

void page_boxes(void* page, float box[4]) {
    float b[4] = {0, 0, 612, 792};
    float l, bo, r, t;
    if (pdfium.GetMediaBox && pdfium.GetMediaBox(page, &l, &bo, &r, &t)) {
        b[0] = l, b[1] = bo, b[2] = r, b[3] = t;
    } else if (pdfium.GetPageWidthF && pdfium.GetPageHeightF) {
        const float w = pdfium.GetPageWidthF(page), h = pdfium.GetPageHeightF(page);
        if (w > 0 && h > 0) b[0] = 0, b[1] = 0, b[2] = w, b[3] = h;
    }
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

bool page_probe(qvl_ctx* ctx, fence_doc* doc, int index, fence_page_info* info) {
    for (int i = 0; i < doc->info_count; i++)
        if (doc->infos[i].index == index) {
            *info = doc->infos[i];
            return true;
        }
    make_room(FENCE_COST_UNKNOWN);
    fence_stat.page_loads++;
    void* page = pdfium.LoadPage(doc->pdf, index);
    if (!page) {
        fence_stat.alive_at_load = kept_bytes;
        return false;
    }
    fence_page_info p = {};
    p.index = index;
    p.cost = int64_t(pdfium.CountObjects(page)) * FENCE_COST_PER_OBJECT;
    fence_stat.alive_at_load = kept_bytes + p.cost;
    float box[4];
    page_boxes(page, box);
    p.x0 = box[0], p.y0 = box[1], p.x1 = box[2], p.y1 = box[3];
    p.rotation = pdfium.GetRotation ? (pdfium.GetRotation(page) & 3) : 0;
    pdfium.ClosePage(page);
    bool stored = true;
    qvl_try(ctx) {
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
    if (!(k > 0 && k <= 40)) k = 1;
    const double d0[2] = {D.x0, D.y0}, d1[2] = {D.x1, D.y1};
    const double c0[2] = {clip.x0, clip.y0}, c1[2] = {clip.x1, clip.y1};
    const bool finite = !qvl_is_infinite_rect(clip);
    double r[2], t[2], u[2], w[2];
    for (int i = 0; i < 2; i++) {
        r[i] = d0[i] * k;
        t[i] = std::floor(r[i] + 0.5);
        u[i] = t[i] + std::max(std::ceil((d1[i] - d0[i]) * k - 0.001), 1.0);
        w[i] = t[i];
        if (finite) {
            w[i] = std::max(t[i], std::floor(c0[i] * k));
            u[i] = std::min(u[i], std::ceil(c1[i] * k));
        }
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
        shrink = std::min(float(FENCE_MAX_SIDE) / ax, float(FENCE_MAX_SIDE) / ay);
        spec->rendered_w = std::max(int(ax * shrink), 1);
        spec->rendered_h = std::max(int(ay * shrink), 1);
    } else {
        spec->rendered_w = ax;
        spec->rendered_h = ay;
    }
    spec->shrink = shrink;
    spec->translate_x = float((t[0] - r[0] - w[0]) * shrink);
    spec->translate_y = float((t[1] - r[1] - w[1]) * shrink);
    return true;
}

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
        const qvl_matrix m = {R.x1 - R.x0, 0, 0, -(R.y1 - R.y0), R.x0, R.y1};
        dev->fill_image(ctx, dev, image, m, 1.0f);
    }
    qvl_catch(ctx) { ok = false; }
    return ok;
}

int pdfium_fence_embed_pdf(qvl_ctx* ctx, const pdfium_fence_site* site, const char* path, int page,
                           const qvl_matrix* placement) {
    if (!fence_env_on() || !pdfium_load() || !path || !placement) return 0;
    void* resources = site ? site->resources : nullptr;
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
    const float Wr = (r & 1) ? H : W, Hr = (r & 1) ? W : H;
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
    qvl_drop_image(ctx, image);
    if (!ok) {
        fence_stat.fallbacks++;
        return 0;
    }
    fence_stat.pdf_fenced++;
    if (fence_stats_on())
        std::fprintf(stderr, "[fence] pdf=%d eps=%d tilehits=%d fallbacks=%d tiles=%.1fMB evictions=%d notkept=%d (%s p%d)\n",
                     fence_stat.pdf_fenced, fence_stat.eps_converted, fence_stat.tile_hits, fence_stat.fallbacks,
                     double(tile_bytes) / 1048576.0, fence_stat.tile_evictions, fence_stat.tile_unadmitted, path,
                     index);
    return 1;
}

// ---- tiles and rendering ------------------------------------------------------------

int fence_supersampling(long setting, int w, int h) {
    if (setting < 2) return 1;
    for (long f = std::min(setting, 4L); f >= 2; f--)
        if (int64_t(w) * f <= FENCE_MAX_SIDE && int64_t(h) * f <= FENCE_MAX_SIDE) return int(f);
    return 1;
}

int64_t fence_tile_budget(float scale) {
    const double b = double(scale) * 72.0 / 220.0;
    const double f = std::max(1.0, b * b);
    return int64_t(f * double(tile_budget_mb()) * 1048576.0);
}

qvl_pixmap* tile_pixels(qvl_ctx* ctx, fence_doc* doc, const fence_tile_spec* spec) {
    for (fence_tile* t = tiles; t; t = t->next) {
        if (!tile_matches(t, doc, spec)) continue;
        tile_unlink(t);
        tile_push_front(t);
        t->generation = fence_gen;
        fence_stat.tile_hits++;
        stats_line();
        return qvl_keep_pixmap(ctx, t->pixmap);
    }
    qvl_pixmap* pixmap = render_pixels(ctx, doc, spec);
    if (!pixmap) {
        stats_line();
        return nullptr;
    }
    fence_stat.decodes++;
    stats_line();
    if (!doc->cacheable) return pixmap;
    const int64_t budget = fence_tile_budget(spec->scale);
    const int64_t n = int64_t(spec->rendered_w) * spec->rendered_h * 4;
    for (fence_tile* t = tiles_tail; t && tile_bytes + n > budget;) {
        fence_tile* prev = t->prev;
        if (t->generation < fence_gen - 1) {
            tile_free(ctx, t);
            fence_stat.tile_evictions++;
        }
        t = prev;
    }
    if (tile_bytes + n > 3 * budget) {
        fence_stat.tile_unadmitted++;
        return pixmap;
    }
    auto* t = new fence_tile{};
    t->doc = doc;
    fence_doc_keep(doc);
    t->page_index = spec->page_index;
    t->visible_w = spec->visible_w;
    t->visible_h = spec->visible_h;
    t->a = spec->matrix[0], t->b = spec->matrix[1], t->c = spec->matrix[2], t->d = spec->matrix[3];
    t->scale = spec->scale;
    t->clipped_x = spec->clipped_x;
    t->clipped_y = spec->clipped_y;
    t->generation = fence_gen;
    t->bytes = n;
    t->pixmap = qvl_keep_pixmap(ctx, pixmap);
    tile_push_front(t);
    tile_count++;
    tile_bytes += n;
    return pixmap;
}

namespace {

// The kept page of the document, moved to the front, or a newly loaded one
// (kept when the budgets allow). *keep tells whether the caller must close it.
void* acquire_page(fence_doc* doc, int index, bool* is_kept) {
    for (kept_page* k = kept; k; k = k->next) {
        if (k->doc != doc || k->index != index) continue;
        kept_unlink(k);
        kept_push_front(k);
        *is_kept = true;
        return k->page;
    }
    int64_t cost = FENCE_COST_UNKNOWN;
    for (int i = 0; i < doc->info_count; i++)
        if (doc->infos[i].index == index) cost = doc->infos[i].cost;
    make_room(cost);
    fence_stat.page_loads++;
    void* page = pdfium.LoadPage(doc->pdf, index);
    if (!page) {
        fence_stat.alive_at_load = kept_bytes;
        return nullptr;
    }
    const int64_t c = int64_t(pdfium.CountObjects(page)) * FENCE_COST_PER_OBJECT;
    fence_stat.alive_at_load = kept_bytes + c;
    const long page_limit = keep_pages_limit();
    const int64_t byte_limit = keep_bytes_limit();
    *is_kept = false;
    if (doc->cacheable && page_limit > 0 && c <= byte_limit) {
        while (kept_tail && (kept_count >= page_limit || kept_bytes + c > byte_limit)) kept_close(kept_tail);
        auto* k = new kept_page{};
        k->doc = doc;
        k->index = index;
        k->page = page;
        k->cost = c;
        kept_push_front(k);
        kept_count++;
        kept_bytes += c;
        *is_kept = true;
    }
    return page;
}

int supersampling(int w, int h) {
    static const long ss = env_long("QUARVELLE_FENCE_SS", 1);
    return fence_supersampling(ss, w, h);
}

void* (*bitmap_buffer)(void*) = nullptr;
int (*bitmap_stride)(void*) = nullptr;
bool buffer_functions_tried = false;

}  // namespace

qvl_pixmap* render_pixels(qvl_ctx* ctx, fence_doc* doc, const fence_tile_spec* spec) {
    if (!doc || !doc->pdf) return nullptr;
    bool is_kept = false;
    void* page = acquire_page(doc, spec->page_index, &is_kept);
    if (!page) return nullptr;
    auto close_page = [&] {
        if (!is_kept) pdfium.ClosePage(page);
    };
    const int w = spec->rendered_w, h = spec->rendered_h;
    const int n = supersampling(w, h);
    void* bitmap = pdfium.BitmapCreateEx(w * n, h * n, 4, nullptr, 0);
    if (!bitmap) {
        close_page();
        return nullptr;
    }
    pdfium.BitmapFillRect(bitmap, 0, 0, w * n, h * n, 0);
    const float E = spec->scale * spec->shrink;
    const float* N = spec->matrix;
    const pdfium_fs_matrix m = {n * E * N[0],
                                -n * E * N[1],
                                n * E * N[2],
                                -n * E * N[3],
                                n * (E * N[4] + spec->translate_x),
                                n * (float(h) - (E * N[5] + spec->translate_y))};
    const pdfium_fs_rectf clip = {0, 0, float(w * n), float(h * n)};
    pdfium.RenderPageBitmapWithMatrix(bitmap, page, &m, &clip, 0);
    if (!buffer_functions_tried) {
        buffer_functions_tried = true;
        bitmap_buffer = reinterpret_cast<void* (*)(void*)>(qvl_dlsym(lib_handle, "FPDFBitmap_GetBuffer"));
        bitmap_stride = reinterpret_cast<int (*)(void*)>(qvl_dlsym(lib_handle, "FPDFBitmap_GetStride"));
    }
    qvl_pixmap* pixmap = nullptr;
    const auto* src = bitmap_buffer ? static_cast<const unsigned char*>(bitmap_buffer(bitmap)) : nullptr;
    const int stride = bitmap_stride ? bitmap_stride(bitmap) : 0;
    if (src && stride > 0) {
        qvl_try(ctx) {
            pixmap = qvl_new_pixmap(ctx, w, h, 1);
            const int n2 = n * n;
            for (int y = 0; y < h; y++) {
                unsigned char* out = pixmap->samples + ptrdiff_t(y) * pixmap->stride;
                for (int x = 0; x < w; x++) {
                    unsigned sum[4] = {0, 0, 0, 0};
                    for (int sy = 0; sy < n; sy++) {
                        const unsigned char* row = src + ptrdiff_t(y * n + sy) * stride + ptrdiff_t(x) * n * 4;
                        for (int sx = 0; sx < n; sx++)
                            for (int c = 0; c < 4; c++) sum[c] += row[sx * 4 + c];
                    }
                    const unsigned B = sum[0] / n2, G = sum[1] / n2, R = sum[2] / n2, A = sum[3] / n2;
                    out[x * 4 + 0] = (unsigned char)((A * R + 127) / 255);
                    out[x * 4 + 1] = (unsigned char)((A * G + 127) / 255);
                    out[x * 4 + 2] = (unsigned char)((A * B + 127) / 255);
                    out[x * 4 + 3] = (unsigned char)A;
                }
            }
        }
        qvl_catch(ctx) {
            qvl_drop_pixmap(ctx, pixmap);
            pixmap = nullptr;
        }
    }
    pdfium.BitmapDestroy(bitmap);
    close_page();
    return pixmap;
}
