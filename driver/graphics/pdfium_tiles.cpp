// The fence's caches: loaded PDFium pages kept for later tiles, rendered tiles
// under their budget, and the rendering of a tile into a premultiplied RGBA
// pixmap (state note in pdfium_fence.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pdfium_fence_internal.h"

// Renders page regions with PDFium and keeps two lists, newest first, that save repeated work:
// open pages and finished tiles. A request first looks for an equal tile; otherwise the page is
// taken from the kept list or loaded, drawn into a bitmap and converted, and the result is stored
// if the budget allows. Counts and byte totals sit beside the lists and must change with each
// insertion and removal. A tile holds a reference on its document but a kept page does not, so a
// document's kept pages must be closed before its PDFium handle goes. The lists are plain globals
// without a lock, so calls must not overlap.
fence_counters fence_stat;

namespace {

// Tiles are stamped with this number when stored or hit; the eviction in tile_pixels spares those
// of the current and the previous generation.
int fence_gen = 0;

// The document, page, sizes, matrix, scale and clipped position form the lookup key. Each tile
// owns one reference on its document and one on its pixmap, both given back by tile_free.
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
    // An estimate from the page's object count, not measured memory. kept_close subtracts the same
    // figure that was added to kept_bytes.
    int64_t cost;
};
kept_page *kept = nullptr, *kept_tail = nullptr;
int kept_count = 0;
int64_t kept_bytes = 0;

// Read once per process; zero or a negative setting falls back to 128.
int64_t tile_budget_mb() {
    static const int64_t mb = [] {
        long v = fence_env_long("QUARVELLE_FENCE_TILE_MB", 128);
        return int64_t(v > 0 ? v : 128);
    }();
    return mb;
}
// Zero or less turns page keeping off, since acquire_page requires a positive limit.
long keep_pages_limit() {
    static const long n = fence_env_long("QUARVELLE_FENCE_KEEP_PAGES", 8);
    return n;
}
int64_t keep_bytes_limit() {
    // Widened to 64 bits before multiplying, because 4096 MB and more would not fit in 32 bits.
    static const int64_t b = int64_t(fence_env_long("QUARVELLE_FENCE_KEEP_MB", 512)) * (int64_t(1) << 20);
    return b;
}

// ---- kept pages ---------------------------------------------------------------

void kept_unlink(kept_page* k) {
    (k->prev ? k->prev->next : kept) = k->next;
    (k->next ? k->next->prev : kept_tail) = k->prev;
    k->prev = k->next = nullptr;
}
// Expects a node that is not linked. Count and bytes are left alone, so acquire_page can move a
// page to the front by unlinking and pushing it.
void kept_push_front(kept_page* k) {
    k->prev = nullptr;
    k->next = kept;
    (kept ? kept->prev : kept_tail) = k;
    kept = k;
}
// Ends the life of the PDFium page, so a page pointer handed out by acquire_page must not be used
// after this.
void kept_close(kept_page* k) {
    kept_unlink(k);
    kept_count--;
    kept_bytes -= k->cost;
    pdfium.ClosePage(k->page);
    delete k;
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
// Gives back only the list's own reference on the pixmap; a caller that got the same pixmap from
// tile_pixels can go on using it.
void tile_free(qvl_ctx* ctx, fence_tile* t) {
    tile_unlink(t);
    tile_count--;
    tile_bytes -= t->bytes;
    qvl_drop_pixmap(ctx, t->pixmap);
    fence_doc_drop(ctx, t->doc);
    delete t;
}

// Floats are compared exactly, so the smallest change of scale or matrix is a miss. matrix[4] and
// matrix[5] are not compared: specs that differ only there share a tile.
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

}  // namespace

void kept_close_of(const fence_doc* doc) {
    for (kept_page* k = kept; k;) {
        // Read before kept_close, which deletes the node.
        kept_page* next = k->next;
        if (k->doc == doc) kept_close(k);
        k = next;
    }
}

// Closes the oldest pages until one of the given cost would fit: with a limit of 512 and a cost of
// 100, until at most 412 remain. An unknown cost, or one above the limit, empties the list.
// Testing cost > limit first keeps the subtraction from going negative.
void make_room(int64_t cost) {
    const int64_t limit = keep_bytes_limit();
    while (kept_tail && (cost == FENCE_COST_UNKNOWN || cost > limit || kept_bytes > limit - cost))
        kept_close(kept_tail);
}

int64_t fence_kept_bytes() { return kept_bytes; }

// The document is only compared by address, so the loop stays valid even if a tile held its last
// reference.
void tiles_free_of(qvl_ctx* ctx, const fence_doc* doc) {
    for (fence_tile* t = tiles; t;) {
        fence_tile* next = t->next;
        if (t->doc == doc) tile_free(ctx, t);
        t = next;
    }
}

void pdfium_fence_set_generation(int generation) { fence_gen = generation; }

bool fence_stats_on() {
    // Only the presence of the variable counts; a value of 0 also turns the lines on.
    static const bool on = std::getenv("QUARVELLE_FENCE_STATS") != nullptr;
    return on;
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

// Picks the largest factor up to 4 whose enlarged sides both fit FENCE_MAX_SIDE. With setting 4
// and a longer side of exactly a third of that maximum, 4 is too large and 3 is returned. The
// products are 64-bit so that they cannot overflow.
int fence_supersampling(long setting, int w, int h) {
    if (setting < 2) return 1;
    for (long f = std::min(setting, 4L); f >= 2; f--)
        if (int64_t(w) * f <= FENCE_MAX_SIDE && int64_t(h) * f <= FENCE_MAX_SIDE) return int(f);
    return 1;
}

// Grows with the square of the scale, as a tile's pixel count does, and never falls below the base
// setting. With 128 MB, a scale of about 3.06 gives b = 1 and 128 MB; twice that scale gives b = 2
// and 512 MB.
int64_t fence_tile_budget(float scale) {
    const double b = double(scale) * 72.0 / 220.0;
    const double f = std::max(1.0, b * b);
    return int64_t(f * double(tile_budget_mb()) * 1048576.0);
}

// Every non-null result carries a reference that the caller must drop, whether it came from the
// list or was just rendered.
qvl_pixmap* tile_pixels(qvl_ctx* ctx, fence_doc* doc, const fence_tile_spec* spec) {
    for (fence_tile* t = tiles; t; t = t->next) {
        if (!tile_matches(t, doc, spec)) continue;
        // A hit goes to the front and gets the current generation, which protects it from the
        // eviction below.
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
    // Four bytes per pixel, which equals the packed rows that qvl_new_pixmap allocates for an
    // alpha pixmap.
    const int64_t n = int64_t(spec->rendered_w) * spec->rendered_h * 4;
    // Walks from the oldest tile and frees only those unused for two generations: at generation 7,
    // tiles stamped 5 or lower go and those stamped 6 stay. The total can therefore remain above
    // the budget.
    for (fence_tile* t = tiles_tail; t && tile_bytes + n > budget;) {
        fence_tile* prev = t->prev;
        if (t->generation < fence_gen - 1) {
            tile_free(ctx, t);
            fence_stat.tile_evictions++;
        }
        t = prev;
    }
    // Recent tiles may push the total over the budget, but not past three times it: 384 MB for a
    // budget of 128 MB. Beyond that the caller gets its pixmap and nothing is stored.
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
    // A second reference for the list; the first one goes to the caller.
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
    // Room is made before loading, so that old pages and the new one are not in memory together
    // beyond the limit. A page whose cost is not in the document's infos counts as unknown and
    // closes all kept pages.
    make_room(cost);
    fence_stat.page_loads++;
    void* page = pdfium.LoadPage(doc->pdf, index);
    if (!page) {
        fence_stat.alive_at_load = kept_bytes;
        return nullptr;
    }
    // The cost is worked out anew from the loaded page, as the earlier figure may have been
    // unknown. That is why the limits are applied a second time below.
    const int64_t c = int64_t(pdfium.CountObjects(page)) * FENCE_COST_PER_OBJECT;
    fence_stat.alive_at_load = kept_bytes + c;
    const long page_limit = keep_pages_limit();
    const int64_t byte_limit = keep_bytes_limit();
    *is_kept = false;
    // A page too costly to keep is ruled out here, before the loop could close other pages for
    // nothing.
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
    static const long ss = fence_env_long("QUARVELLE_FENCE_SS", 1);
    return fence_supersampling(ss, w, h);
}

}  // namespace

qvl_pixmap* render_pixels(qvl_ctx* ctx, fence_doc* doc, const fence_tile_spec* spec) {
    if (!doc || !doc->pdf) return nullptr;
    bool is_kept = false;
    void* page = acquire_page(doc, spec->page_index, &is_kept);
    if (!page) return nullptr;
    // A kept page belongs to the list and must stay open; only a page that was not kept is closed
    // here.
    auto close_page = [&] {
        if (!is_kept) pdfium.ClosePage(page);
    };
    const int w = spec->rendered_w, h = spec->rendered_h;
    const int n = supersampling(w, h);
    // The bitmap is n times larger in both directions, and each n by n block is averaged into one
    // output pixel below.
    void* bitmap = pdfium.BitmapCreateEx(w * n, h * n, 4, nullptr, 0);
    if (!bitmap) {
        close_page();
        return nullptr;
    }
    // Clears to zero, so pixels the page does not paint stay fully transparent.
    pdfium.BitmapFillRect(bitmap, 0, 0, w * n, h * n, 0);
    const float E = spec->scale * spec->shrink;
    const float* N = spec->matrix;
    // Applies matrix, scale and translation, then turns y over so that it counts down from the
    // top. With n = 1, E = 2, an identity matrix, no translation and h = 100, a point at y = 10
    // lands at 100 - 20 = 80.
    const pdfium_fs_matrix m = {n * E * N[0],
                                -n * E * N[1],
                                n * E * N[2],
                                -n * E * N[3],
                                n * (E * N[4] + spec->translate_x),
                                n * (float(h) - (E * N[5] + spec->translate_y))};
    const pdfium_fs_rectf clip = {0, 0, float(w * n), float(h * n)};
    pdfium.RenderPageBitmapWithMatrix(bitmap, page, &m, &clip, 0);
    int stride = 0;
    const unsigned char* src = pdfium_bitmap_pixels(bitmap, &stride);
    qvl_pixmap* pixmap = nullptr;
    if (src && stride > 0) {
        // Allocation may throw; catching it here lets the bitmap and the page still be released
        // below.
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
                    // The bitmap's bytes come in the order blue, green, red, alpha; the output
                    // below is written red first.
                    const unsigned B = sum[0] / n2, G = sum[1] / n2, R = sum[2] / n2, A = sum[3] / n2;
                    // Multiplies by alpha, rounding to nearest: A = 128 and R = 100 give 12927 /
                    // 255 = 50. With A = 255 the colour is unchanged.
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
    // src points into the bitmap, so it is destroyed only after the copy.
    pdfium.BitmapDestroy(bitmap);
    close_page();
    return pixmap;
}

