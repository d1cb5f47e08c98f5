// What the units of the one-page PDF writer share: the writer's per-call
// status, the growable byte buffer and the output file, the resource cache,
// the held fonts, the page record the content-stream device fills and the
// file assembly reads.
//
// State (all process-wide, touched only by the driver's main thread):
//   settings      page_rule_on, flatten_on: set once at start-up.
//   per call      page_status, page_limit, image_cap_dpi, image_bound_dpi and the
//                 waiting render keys: set at the start of pdfpage_write and
//                 meaningful during it (the keys until the next call).
//   across calls  page_serial (raised by every call), the resource cache
//                 (rc_*), the held fonts (vf_*): they live until
//                 pdfpage_reset.
// Invariant: the first non-zero status set in a call is the one returned
// (pd_set_status never overwrites it).
#pragma once

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "display_list.h"
#include "fonts.h"
#include "geometry.h"
#include "pdfpage.h"
#include "pictures.h"

struct t1cff_font;

// ---- writer state -----------------------------------------------------------
extern int page_rule_on;
extern int flatten_on;
extern uint64_t page_limit;
extern int page_status;
extern int page_serial;
extern float image_bound_dpi;
extern float image_cap_dpi;

// Sets the status of the current call unless one is set already.
inline void pd_set_status(int status) {
    if (page_status == 0) page_status = status;
}

// FNV-1a 64 continued over `n` bytes.
inline constexpr uint64_t FNV_BASIS = 0xcbf29ce484222325ull;
inline uint64_t fnv1a(uint64_t h, const void* bytes, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}
// The same over a 32-bit value, least significant byte first.
inline uint64_t fnv1a_u32(uint64_t h, uint32_t v) {
    unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return fnv1a(h, b, 4);
}
inline uint64_t fnv1a_u64(uint64_t h, uint64_t v) {
    h = fnv1a_u32(h, uint32_t(v));
    return fnv1a_u32(h, uint32_t(v >> 32));
}

// ---- byte buffer ------------------------------------------------------------
// Always zero-terminated after len. Once `error` is set every append does
// nothing; the failure that set it also set writer_error.
struct vb {
    unsigned char* data = nullptr;
    uint64_t len = 0;
    uint64_t cap = 0;
    int error = 0;
};

void vb_free(vb* b);
// Grows to hold `extra` more bytes and the terminator; 0 (and the error flag) on failure.
int vb_reserve(vb* b, uint64_t extra);
void vb_put(vb* b, const void* bytes, size_t n);
inline void vb_puts(vb* b, const char* text);
void vb_printf(vb* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A number with at most `decimals` decimals, trailing zeros dropped, optionally
// after one blank. Not finite or beyond 1e12: writer_error, written as 0.
void vb_num(vb* b, int decimals, int blank, double value);
// Compresses into `out` (emptied first) with zlib at level 6: 1 on success,
// 0 with writer_error.
int deflate_buf(const unsigned char* bytes, size_t n, vb* out);

// ---- output file ------------------------------------------------------------
struct pdf_out {
    vb buf;
    std::vector<uint64_t> offsets;  // entry i: object first + i, 0 until written
    int first = 1;
    uint64_t len_after_fonts = 0;
};

// Reserves the next object number (-1 with writer_error when memory runs out).
int pdf_alloc(pdf_out* out);
// Records the object's offset and writes "N 0 obj\n".
void pdf_begin(pdf_out* out, int number);

// ---- resource cache ---------------------------------------------------------
enum : int { RC_GENERAL = 0, RC_FIGURE = 1 };

struct rc_entry {
    uint64_t key = 0;
    rc_entry* bucket_next = nullptr;
    rc_entry* newer = nullptr;
    rc_entry* older = nullptr;
    int serial = 0;
    int cls = RC_GENERAL;
    uint64_t accounted = 0;
    int failed = 0;
    int use_unreduced = 0;  // redirects to the image's unreduced encoding
    int call_bound = 0;
    int status = 0;
    vb data;
    vb mask;
    char dict[201] = {0};
    char mask_dict[201] = {0};
    int width = 0, height = 0;
    int64_t operators = -1;
    int cost_flags = 0;
    // A carrier of figures: the PDF (in data) holding each figure as a Form
    // XObject, the forms' object numbers and /Matrix, its trailer /Size and
    // its startxref.
    std::vector<int> form_numbers;
    std::vector<qvl_matrix> form_matrices;
    int64_t carrier_size = 0;
    int64_t carrier_startxref = 0;
    // An any-scale entry of a figure placement: the key of its latest render.
    uint64_t link_key = 0;
};

extern uint64_t rc_bytes, rc_fig_bytes, vf_bytes, rc_limit;
extern int rc_count;
inline constexpr uint64_t RC_FIGURE_LIMIT = 16777216;

// Finds the key. A call-bound entry of another call is freed and misses; a hit
// becomes the most recent and takes the current serial.
rc_entry* rc_lookup(uint64_t key);
// A new empty entry, already linked (never null: memory failure throws
// std::bad_alloc, which the page write turns into writer_error).
rc_entry* rc_insert(uint64_t key, int cls);
// Finalises a filled entry: failure marks, shrinking, accounting, eviction.
void rc_done(rc_entry* e);
void rc_free(rc_entry* e);
void rc_evict();
void rc_clear();

// ---- held fonts -------------------------------------------------------------
enum : int { VF_TRUETYPE = 1, VF_OPENTYPE_CFF = 2, VF_TYPE1 = 3, VF_OTHER = 4 };

struct vf_font {
    qvl_font* font = nullptr;
    uint64_t identity = 0;
    int kind = VF_OTHER;
    int upem = 1000;
    int glyph_count = 0;
    int cid_keyed = 0;
    FT_Face face = nullptr;
    char name[64] = {0};
    t1cff_font* converted = nullptr;
    int converted_attempted = 0;
    uint64_t converted_bytes = 0;
    int serial = 0;
    std::vector<float> widths;  // 1/1000 em, NaN unknown; empty until first asked
};

extern std::vector<vf_font> vf;

// Index of the held font for `font` (added when new), -1 when memory ran out.
int vf_find_or_add(qvl_font* font);
void vf_release_all(qvl_ctx* ctx);
// Advance of a glyph in 1/1000 em (0 without a face).
float glyph_w1000(vf_font* f, int glyph);

// ---- page record ------------------------------------------------------------
struct pd_font {
    int vf_index = -1;
    std::vector<int> glyphs;      // first-use order
    std::vector<uint8_t> used;    // per glyph id
    std::vector<int> code_of;     // Type 1: code per glyph id, 0 none
    int code_glyph[256] = {0};    // Type 1: glyph id of each code
    int last_code = 0;
};

struct pd_image {
    qvl_image* image = nullptr;  // one reference held for the call
    float drawn_w = 0, drawn_h = 0;
    int figure_render = 0;
    int nat_w = 0, nat_h = 0;
    uint64_t render_key = 0;
};

// A distinct PDF figure of the page (same content hash, file length and page
// index), with the figure rule's decisions about it.
enum : int {
    FIG_COST_UNKNOWN = 1,
    FIG_TOO_LARGE = 2,
    FIG_COLOUR = 4,
    FIG_BLEND = 8,
};

struct pd_figure {
    void* document = nullptr;  // the PDFium document of the figure file
    uint64_t content_hash = 0;
    uint64_t file_length = 0;
    int page_index = 0;
    int64_t operators = -1;
    int cost_flags = 0;
    int uses = 1;
    int flatten = 0;
    int kept_index = -1;
    int resolved = 0;
    int excluded = 0;
    int pending = 0;
};

// One drawing of a figure on the page; the device leaves a placeholder for
// it in the content (byte 1, the placement's number, byte 1, line feed).
struct pd_placement {
    int figure = 0;
    qvl_matrix figure_matrix = qvl_identity;  // in page space
    qvl_rect page_box = {0, 0, 0, 0};
    int rotation = 0;  // 0..3 quarter turns
    qvl_matrix device = qvl_identity;  // the transform of the fill-image call
    int image_number = -1;             // its flattened render's /Im number
    uint64_t render_key = 0;
    qvl_image* image = nullptr;  // the figure image, one reference held for the call
};

struct pd_page {
    std::vector<pd_font> fonts;
    std::vector<pd_image> images;
    std::vector<pd_figure> figures;
    std::vector<pd_placement> placements;
    std::vector<float> alphas;
    uint64_t operators = 0;
    int kept_figures = 0;
    int flattened = 0;
    int deferred = 0;
};

// ---- content-stream device --------------------------------------------------
struct pd_gstate {
    float fill[3];
    float stroke[3];
    int gs;
    float line_width;
    int cap, join;
    float miter;
    uint64_t dash_key;
};

struct pd_device {
    qvl_device super;
    qvl_ctx* ctx;
    vb* content;
    pd_page* page;
    qvl_matrix page_transform;
    int text_open;
    int cur_font;
    std::vector<pd_gstate> stack;  // stack[0] the initial state; depth = size - 1
};

// Sets up the device over a content buffer and a page record.
void pd_device_init(pd_device* dev, qvl_ctx* ctx, vb* content, pd_page* page, qvl_matrix page_transform);
// Closes an open text object and every open "q".
void pd_device_close(pd_device* dev);
void pd_page_free(qvl_ctx* ctx, pd_page* page);

// ---- figure rule --------------------------------------------------------------
// Tuning of the figure rule, read from the environment at every call.
struct figure_tuning {
    long long figure_ops = 12000;
    long long page_ops = 30000;
    long long ceiling_ops = 1000000;
    long long sync_render_ms = 250;
    long long excluded_png = 0;
};
figure_tuning figure_tuning_from_env();
// The page's drawing cost: its own operators plus every kept figure's
// (operators x uses, 1e12 for one too large to count), saturating at 1e12.
uint64_t figure_page_sum(const pd_page* page);
// Marks the figures above the figure threshold for flattening (flatten on):
// a status (too_complex) when a costly figure that cannot be flattened must
// send the page to PNG, else 0.
int figure_mark_costly(pd_page* page, const figure_tuning& t);
// Flattens the costliest eligible figures, the first on ties, until the page
// fits its budget: 0, or too_complex when it cannot fit.
int figure_select(pd_page* page, const figure_tuning& t, int flatten);
// /Fg numbers of the kept figures in page order; returns how many are kept.
int figure_kept_indices(pd_page* page);
// Copies the content into `out` with every figure placeholder replaced by the
// figure's drawing: its flattened render, or its form from the carrier.
// A malformed placeholder sets writer_error.
void splice_figures(const vb* content, const pd_page* page, const rc_entry* carrier, vb* out);
// Costs every figure (cached under its cost key, else counted by the figure
// scanner in the carrier of all the page's figures, made once): that carrier,
// or null when none was needed or it failed (status "figure").
rc_entry* figure_costs(pd_page* page, const figure_tuning& t);
// Renders of the figures marked for flattening, started, waited for until the
// deadline (monotonic ns) or deferred; 1 when some render failed (the
// selection runs again), else 0.
int figure_renders(qvl_ctx* ctx, pd_page* page, uint64_t deadline_ns);
// Every placement of a flattened figure becomes a page image of its render.
void figure_register_renders(qvl_ctx* ctx, pd_page* page);
// Drops the single-figure carriers of flattened figures, and the costing
// carrier unless every figure is kept.
void figure_drop_carriers(pd_page* page, rc_entry* costing);
// The carrier of the kept figures in page order (null: none kept, or failed
// with the status set).
rc_entry* figure_kept_carrier(const pd_page* page);
// Notes a render key the call waits for: at most 8 distinct, a ninth makes
// the count -1 for the rest of the call.
void wait_key_add(uint64_t key);
void wait_keys_clear();

// ---- file assembly, fonts, images --------------------------------------------
// The file: with a carrier (kept figures), an incremental update appended to
// the carrier's bytes; otherwise a file of its own.
void write_pdf(qvl_ctx* ctx, pd_page* page, const rc_entry* carrier, const vb* deflated, pdf_out* out, float width,
               float height);
void write_font(pdf_out* out, pd_font* pf, int number);
// Splits a Type 1 program (PFB segments, or PFA with a hex eexec part) into
// its cleartext and its still-encrypted binary part, cleartext first in
// `out`: 1 when both parts are there, 0 when not, -1 when memory ran out.
int t1_parts(const vf_font* f, std::string* out, size_t* clear_len, size_t* bin_len);
// The font's Type 1 program cut down to the sorted glyph ids (and what their
// accents and subroutines need), or whole when its text cannot be followed:
// 1 with the program and its two lengths, 0 when it cannot be split, -1 when
// memory ran out.
int t1_subset_program(const vf_font* f, const std::vector<int>& sorted, std::string* program, size_t* clear_len,
                      size_t* bin_len);
// Pixels an image of `natural` pixels drawn over `drawn` points gets under
// `dpi` (0: its own size).
int target_size(int natural, float drawn, float dpi);
// The cache entry with the encoded image, or null with the status set.
rc_entry* image_enc(qvl_ctx* ctx, qvl_image* image, int target_w, int target_h, int bound_w, int bound_h);
// Releases the image memo (held by the image encoder).
void image_memo_clear(qvl_ctx* ctx);

inline void vb_puts(vb* b, const char* text) {
    size_t n = 0;
    while (text[n]) n++;
    vb_put(b, text, n);
}
