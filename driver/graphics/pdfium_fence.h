// The PDFium figure fence: PDF figures (and EPS figures after their conversion to
// PDF) drawn through PDFium, a library loaded at run time and never linked.
//
// State (process-wide, the driver's main thread only; the figure child is another
// process with caches of its own):
//   library     not tried -> loaded | failed, decided once by the first need
//               (pdfium_load); never unloaded.
//   documents   newest first, keyed by the figure path, "eps:" + path for a
//               converted EPS file, "root:" + path for a PDF previewed as the
//               document. A document PDFium refused stays listed so the same key
//               fails fast until it is forgotten (pdfium_fence_forget_figure, or a
//               new pdfium_root_open of the same path).
//   tiles       rendered pixels per (document, page, visible size, matrix, scale,
//               clipped offset), most recently used first, under a byte budget
//               that grows with the square of the resolution above 220 dpi; tiles
//               used in the current or previous generation are never evicted.
//   kept pages  loaded PDFium pages (at most QUARVELLE_FENCE_KEEP_PAGES, and
//               QUARVELLE_FENCE_KEEP_MB by estimate), least recently used closed
//               first.
// Invariants: a document lives while the list, a figure image or a tile holds a
// reference; forgetting a document closes its kept pages and frees its tiles at
// once. Figure images are lazy: their pixels are rendered when a device first asks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "context.h"
#include "geometry.h"

struct qvl_device;
struct qvl_image;
struct qvl_pixmap;
struct fence_doc;

void pdfium_fence_set_exe_dir(const char* directory);
typedef int (*pdfium_drop_hook)(const char* figure, const char* reason, void* user);
void pdfium_fence_set_drop_hook(pdfium_drop_hook hook, void* user);
// The generation of the raster pass figures are drawn for: it stamps tiles, so
// the tiles of this pass and the previous one survive the budget.
void pdfium_fence_set_generation(int generation);

// Where a figure is drawn: the device, the page's raster scale and the page
// rectangle, and the resource manager handed back to the resource hooks.
struct pdfium_fence_site {
    qvl_device* device;
    float scale;      // pixels per point of the page drawn; 0 when unknown (drawn at 1)
    qvl_rect clip;    // the page (0, 0, width, height) in points; infinite when unknown
    void* resources;  // the caller's, handed back to the hooks
};

// What the fence needs of the layer that reads figure files. Without hooks files
// are read from the disk, nothing is noted, and names compare by bytes.
struct pdfium_fence_resource_hooks {
    void (*note_figure)(qvl_ctx* ctx, void* resources, const char* path);
    // The whole file, or NULL when it cannot be read.
    qvl_buffer* (*read_file)(qvl_ctx* ctx, void* resources, const char* path);
    int (*same_resource)(const char* a, const char* b);
    // The name of a figure in messages, written into out (4096 bytes).
    const char* (*report_name)(const char* figure, char* out);
};
void pdfium_fence_set_resource_hooks(const pdfium_fence_resource_hooks* hooks);

// 1 when the fence is switched on (QUARVELLE_PDF_FENCE absent or not "off") and
// PDFium loads.
int pdfium_fence_enabled();
// "fence_off", "lib_unloadable" while the library is not loaded, or NULL when the
// fence is available.
const char* pdfium_fence_unavailable_reason();
// Prints the drop line for the reason (NULL counts as "unknown") and tells the
// drop hook; the hook's result, else the printed length.
int pdfium_fence_report_drop(const char* figure, const char* reason);
// Draws page `page` (1-based, 0 counts as 1) of a PDF figure through `placement`
// (the figure's page space to page points, y upward); 1 when drawn or wholly
// outside the page, 0 when the caller must fall back.
int pdfium_fence_embed_pdf(qvl_ctx* ctx, const pdfium_fence_site* site, const char* path, int page,
                           const qvl_matrix* placement);
// Draws an EPS or PS figure converted by Ghostscript (width and height in points,
// NaN when not given); 1 when drawn or wholly outside the page.
int pdfium_fence_embed_eps(qvl_ctx* ctx, const pdfium_fence_site* site, const char* path,
                           const qvl_matrix* placement, float width, float height);
// Forgets every document of the figure path (not root documents); how many.
int pdfium_fence_forget_figure(qvl_ctx* ctx, const char* path);
// The PDF bytes of an EPS file converted by Ghostscript, or NULL. The conversion
// runs under a bound on the processor time Ghostscript uses; one that gets no
// processor time for a while, or runs far longer than that bound, ends too. A file
// that used up its processor time is dropped at once while it stays as it was; one
// that ended for want of processor time is tried once more first.
// A termination signal or the end of the command stream ends the wait (and
// Ghostscript) early, and no conversion starts after them.
qvl_buffer* eps_to_pdf(qvl_ctx* ctx, const char* path);
// Called during and after every conversion Ghostscript ran (converted, failed or out
// of time) with the milliseconds it took since the last call: time in which the
// driver served neither its commands nor its engine. A long conversion is told in
// slices of at most 2 s as it goes, so the daemon hears that the driver is at work.
typedef void (*eps_conversion_hook)(unsigned ms, void* user);
void eps_set_conversion_hook(eps_conversion_hook hook, void* user);
// Replace the conversion's bound on processor time and the time without any (ms, ten
// times which a conversion may take at most; 0 restores the default) and forget the
// files that ran out of time. For tests.
void eps_set_conversion_limit_ms(int ms);
void eps_set_conversion_wall_limit_ms(int ms);

struct pdfium_fence_stats_out {
    int tiles;
    int64_t tile_bytes;
    int decodes, tile_hits, fallbacks, flat_renders, page_loads;
    int kept_count;
    int64_t kept_bytes;
    int64_t alive_at_load;
    int pdf_fenced, eps_converted, tile_evictions, tile_unadmitted;
};
void pdfium_fence_stats(pdfium_fence_stats_out* out);

// ---- services for the one-page PDF writer and the figure child --------------

// What the PDF writer needs to know of a figure image.
struct fence_figure_info {
    void* document;  // the PDFium document
    uint64_t hash;   // FNV-1a-64 of the figure's PDF bytes
    size_t length;   // of those bytes
    int page_index;  // 0-based
    int rotation;    // quarter turns, 0..3
    float page_box[4];
    float matrix[6];
    float visible[4];  // in page points
    float scale;
    int clipped[2];
    int rendered[2];
};
// 1 and the description when the image is a figure image whose document PDFium
// opened; 0 for any other image or NULL.
int pdfium_fence_figure_of(qvl_ctx* ctx, qvl_image* image, fence_figure_info* info);
// 1 with the job line (17 numbers) in buffer and the figure's PDF bytes.
int pdfium_fence_figure_job(qvl_ctx* ctx, qvl_image* image, char* buffer, size_t size, const unsigned char** bytes,
                            size_t* length);
// Renders a job line over the PDF bytes into a new premultiplied RGBA pixmap, or NULL.
qvl_pixmap* pdfium_fence_render_job(qvl_ctx* ctx, const unsigned char* bytes, size_t length, const char* line);
// The named PDFium function once the library is loaded, or NULL.
void* pdfium_fence_sym(const char* name);

// ---- PDF documents previewed as the root document ----------------------------
bool pdfium_root_available();
fence_doc* pdfium_root_open(qvl_ctx* ctx, const char* path);
int pdfium_root_page_count(fence_doc* doc);
// 1 with the page box (x0, y0, x1, y1) in points: the media box (else the page
// size, else 612 x 792) within a valid crop box, its sides exchanged for a page
// turned by a quarter turn.
int pdfium_root_page_box(fence_doc* doc, int index, qvl_rect* box);
// The tile image of the page under ctm at scale and the rectangle it covers.
qvl_image* pdfium_root_render_page(qvl_ctx* ctx, fence_doc* doc, int index, qvl_matrix ctm, qvl_rect* covered,
                                   qvl_rect box, float scale);
// Drops the engine's hold on a root document.
void pdfium_root_close(qvl_ctx* ctx, fence_doc* doc);
