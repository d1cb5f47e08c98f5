// The page device: replays a page's display list into an opaque white image and
// hands the pixels back as packed RGB24 rows. Paths are filled and stroked by
// cairo (the dashes are our own, see path_walk.h), clips are either a rectangle
// clip of the cairo context or an offscreen layer composited through a coverage
// mask when the clip is popped, text is rasterised glyph by glyph with FreeType
// and blended straight into the destination pixels, and images go through
// image_draw.h.
//
// Lifecycle of one render (qvl_bl_render_qvl_list does all of it):
//   spike_target_new -> spike_memo_new, spike_imgcache_new
//     -> spike_new_bl_qvl_device -> replay -> close -> drop
//     -> spike_target_rgb -> free memo, cache, target.
// The clip stack starts empty; clip_path pushes, pop_clip pops and composites a
// layer into the context below it; close discards whatever is still open, then
// finishes the target. Everything runs on the driver's main thread.
//
// cairo in place of a rasteriser with 64-bit coordinates: geometry is mapped to
// device space by us and kept within cairo's fixed-point range; an operation
// whose matrix is not finite or not invertible draws nothing; a cairo context
// left in an error state fails the page; pages beyond cairo's image size are
// drawn in bands.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "display_list.h"
#include "fonts.h"
#include "geometry.h"
#include "pictures.h"

// The page image.
struct BlTarget {
    cairo_surface_t* image;  // opaque 32-bit (the unused top byte of each pixel is ignored)
    int32_t width, height;
    std::vector<uint8_t> rgb;  // packed RGB24 copy, filled by spike_target_rgb
};

// Counters of one render; zeroed before it.
struct BlStats {
    int64_t fill_path, stroke_path, rect_clips, layer_clips, fill_text, fill_image;
    int32_t excluded;  // a text run used a font without a FreeType face
};

struct GlyphKey {
    FT_Face face;
    int32_t gid;
    int32_t m[4];  // glyph matrix coefficients times 65536, truncated
    int32_t phase_x, phase_y;
    bool operator==(const GlyphKey& o) const = default;
};
struct GlyphKeyHash {
    size_t operator()(const GlyphKey& k) const;
};
struct GlyphBitmap {
    cairo_surface_t* image;  // A8 coverage; null when empty
    int32_t left, top;
    uint8_t empty;
};
// Rendered glyphs of one render; never evicts.
struct GlyphMemo {
    std::unordered_map<GlyphKey, GlyphBitmap, GlyphKeyHash> glyphs;
    GlyphMemo() { glyphs.max_load_factor(1.0f); }
    ~GlyphMemo();
};

struct TileKey {
    qvl_image* image;
    int32_t m[6];  // matrix values times 65536, truncated
    int32_t alpha;
    bool operator==(const TileKey& o) const = default;
};
struct TileKeyHash {
    size_t operator()(const TileKey& k) const;
};
struct ImgTile {
    cairo_surface_t* image;  // premultiplied ARGB32
    int32_t x, y;
};
// Converted images and device-space tiles of one render.
struct ImgCache {
    static constexpr uint64_t kTileBudget = 536870912;
    qvl_ctx* ctx;
    std::unordered_map<qvl_image*, cairo_surface_t*> converted;  // one image reference held per key
    std::unordered_map<TileKey, ImgTile, TileKeyHash> tiles;
    uint64_t tile_bytes = 0;
    explicit ImgCache(qvl_ctx* c) : ctx(c) {
        converted.max_load_factor(1.0f);
        tiles.max_load_factor(1.0f);
    }
    ~ImgCache();
};

enum : int32_t { BL_CLIP_RECT = 0, BL_CLIP_LAYER = 1 };

// One open clip.
struct ClipEntry {
    int32_t kind;
    cairo_surface_t* mask;   // layer: A8 coverage of the clip path, layer-sized
    cairo_surface_t* layer;  // layer: premultiplied ARGB32, receives the drawing inside the clip
    cairo_t* layer_context;  // layer: translated so that drawing stays in device coordinates
    int32_t x0, y0, w, h;    // layer: device position and size
    int32_t degenerate;      // layer: lets nothing through
    int32_t bounds[4];       // device pixels this clip and the ones under it let through
    uint8_t* pixels;         // layer: first pixel row, null when not writable
    ptrdiff_t stride;
};

// The device state behind the eight operations.
struct BlDeviceImpl {
    qvl_device super;  // first: the display list replays through it
    BlTarget* target;
    BlStats* stats;
    cairo_t* context;  // on the target
    std::vector<ClipEntry*> clips;  // innermost last
    GlyphMemo* memo;
    ImgCache* cache;
    std::vector<uint8_t> scratch;
    uint8_t* pixels;  // target's first pixel row, null when not writable
    ptrdiff_t stride;
    bool failed;  // a layer context ended in error
};

// Draws the list into data (height rows of stride bytes, width * 3 used per row,
// R, G, B or with bgr B, G, R): 1 when the page was drawn, 0 otherwise.
int qvl_bl_render_qvl_list(qvl_ctx* ctx, qvl_display_list* list, const qvl_matrix* ctm, int width, int height,
                           unsigned char* data, ptrdiff_t stride, int bgr, float x0, float y0, float x1, float y1);

// The same, drawn in bands of at most band_width x band_height pixels (each band
// replays the whole list, culled to the band).
int qvl_bl_render_banded(qvl_ctx* ctx, qvl_display_list* list, const qvl_matrix* ctm, int width, int height,
                         unsigned char* data, ptrdiff_t stride, int bgr, float x0, float y0, float x1, float y1,
                         int band_width, int band_height);

BlTarget* spike_target_new(int width, int height);
void spike_target_free(BlTarget* target);
const uint8_t* spike_target_rgb(BlTarget* target);
GlyphMemo* spike_memo_new();
void spike_memo_free(GlyphMemo* memo);
ImgCache* spike_imgcache_new(qvl_ctx* ctx);
void spike_imgcache_free(ImgCache* cache);
qvl_device* spike_new_bl_qvl_device(qvl_ctx* ctx, BlTarget* target, BlStats* stats, GlyphMemo* memo,
                                    ImgCache* cache);

// For image drawing: the context drawing goes to (the innermost layer's, else
// the target's), and the current clip bounds.
cairo_t* bl_target_context(BlDeviceImpl* dev);
void bl_current_bounds(const BlDeviceImpl* dev, int32_t bounds[4]);
// The largest device coordinate handed to cairo; beyond it geometry is clamped.
inline constexpr double BL_COORD_LIMIT = 4194304.0;
