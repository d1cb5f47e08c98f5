// Records shared by the units of the figure fence (pdfium_fence.cpp: library,
// documents, pages, tiles and placement; pdfium_eps.cpp: EPS conversion;
// pdfium_services.cpp: the PDF writer's, the figure child's and the PDF root's
// entry points). The state note is in pdfium_fence.h.
#pragma once

#include <cstdint>

#include "pdfium_fence.h"
#include "pictures.h"

// ---- PDFium, looked up by name ------------------------------------------------
struct pdfium_fs_matrix {
    float a, b, c, d, e, f;
};
struct pdfium_fs_rectf {
    float left, top, right, bottom;
};

struct pdfium_api {
    void (*InitLibrary)();
    void* (*LoadMemDocument)(const void* data, int size, const char* password);
    void (*CloseDocument)(void* document);
    int (*GetPageCount)(void* document);
    void* (*LoadPage)(void* document, int index);
    void (*ClosePage)(void* page);
    void* (*BitmapCreateEx)(int width, int height, int format, void* first_scan, int stride);
    int (*BitmapFillRect)(void* bitmap, int left, int top, int width, int height, unsigned long colour);
    void (*BitmapDestroy)(void* bitmap);
    void (*RenderPageBitmapWithMatrix)(void* bitmap, void* page, const pdfium_fs_matrix* matrix,
                                       const pdfium_fs_rectf* clip, int flags);
    int (*CountObjects)(void* page);
    // Optional.
    int (*GetMediaBox)(void* page, float* left, float* bottom, float* right, float* top);
    int (*GetCropBox)(void* page, float* left, float* bottom, float* right, float* top);
    int (*GetRotation)(void* page);
    float (*GetPageWidthF)(void* page);
    float (*GetPageHeightF)(void* page);
};

extern pdfium_api pdfium;
// Loads the library once; later calls answer the stored outcome.
bool pdfium_load();
// The fence's setting: on unless QUARVELLE_PDF_FENCE is exactly "off".
bool fence_env_on();
// An integer setting: `fallback` when unset or empty, else atol of it.
long fence_env_long(const char* name, long fallback);
// The pixels of a PDFium bitmap and its stride, or NULL when the library lacks
// the buffer functions (looked up on first use).
const unsigned char* pdfium_bitmap_pixels(void* bitmap, int* stride);

// ---- documents, pages, tiles ----------------------------------------------------
enum : int64_t { FENCE_COST_UNKNOWN = -1, FENCE_COST_PER_OBJECT = 6144 };
enum : int { FENCE_MAX_SIDE = 8192, FENCE_KEY_MAX = 600 };

struct fence_page_info {
    int index;
    float x0, y0, x1, y1;
    int rotation;
    int64_t cost;
};

struct fence_doc {
    fence_doc* next;
    int refs;
    int cacheable;
    char* key;
    qvl_buffer* bytes;
    void* pdf;  // the PDFium document, NULL when PDFium refused the bytes
    uint64_t hash;
    int hash_computed;
    fence_page_info* infos;
    int info_count, info_capacity;
};

struct fence_tile_spec {
    int page_index;
    int visible_w, visible_h;
    float matrix[6];
    float scale;
    int clipped_x, clipped_y;
    int rendered_w, rendered_h;
    float shrink;
    float translate_x, translate_y;
    float visible[4];
};

struct fence_figure {
    fence_doc* doc;
    char* path;
    fence_tile_spec spec;
    int rotation;
    float page_box[4];
    float matrix[6];
};

extern const qvl_lazy_image_ops fig_lazy;

void fence_doc_keep(fence_doc* doc);
void fence_doc_drop(qvl_ctx* ctx, fence_doc* doc);
// The listed document of the key, or a new one over bytes (taken); NULL when
// PDFium did not open it. bytes NULL: the file named by the key is read.
fence_doc* get_doc(qvl_ctx* ctx, void* resources, const char* key, qvl_buffer* bytes);
// A document outside the list: no pages kept, no tiles cached.
fence_doc* fence_doc_throwaway(qvl_ctx* ctx, qvl_buffer* bytes, void* pdf);
fence_doc* fence_find(const char* key);
void fence_forget(qvl_ctx* ctx, const char* key);
// The caches' side of forgetting and freeing a document (pdfium_tiles.cpp).
void kept_close_of(const fence_doc* doc);
void tiles_free_of(qvl_ctx* ctx, const fence_doc* doc);
// Closes the least recently used kept pages until a page of `cost` fits; an
// unknown cost closes them all.
void make_room(int64_t cost);
// The estimated bytes of the kept pages.
int64_t fence_kept_bytes();
bool page_probe(qvl_ctx* ctx, fence_doc* doc, int index, fence_page_info* info);
void page_boxes(void* page, float box[4]);
// false when nothing of the box is visible.
bool tile_geometry(qvl_matrix N, int index, qvl_rect box, float k, qvl_rect clip, fence_tile_spec* spec);
// The figure image (NULL when none could be made; *handled set when the figure
// lies wholly outside the page).
qvl_image* place_figure(qvl_ctx* ctx, const pdfium_fence_site* site, fence_doc* doc, const char* key, int index,
                        qvl_matrix N, int rotation, qvl_rect* R, qvl_rect box, const float page_box[4],
                        bool* handled);
bool emit_tile(qvl_ctx* ctx, const pdfium_fence_site* site, qvl_image* image, qvl_rect R);
qvl_pixmap* tile_pixels(qvl_ctx* ctx, fence_doc* doc, const fence_tile_spec* spec);
qvl_pixmap* render_pixels(qvl_ctx* ctx, fence_doc* doc, const fence_tile_spec* spec);
// Tells the resource layer the figure was used (so a change of its file is seen).
void pdfium_fence_note_figure(qvl_ctx* ctx, void* resources, const char* path);
// Samples per axis for a tile of w x h pixels under QUARVELLE_FENCE_SS = setting:
// the largest factor up to min(setting, 4) that keeps both sides within 8192.
int fence_supersampling(long setting, int w, int h);
// Tile cache budget in bytes at a raster scale (pixels per point).
int64_t fence_tile_budget(float scale);
uint64_t fence_fnv1a64(const unsigned char* bytes, size_t length);

struct fence_counters {
    int decodes, tile_hits, fallbacks, page_loads;
    int64_t alive_at_load;
    int pdf_fenced, eps_converted, tile_evictions, tile_unadmitted, flat_renders;
};
extern fence_counters fence_stat;
bool fence_stats_on();
