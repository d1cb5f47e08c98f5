// Stand-in for the raster output until it is built: it keeps the configuration
// and the window, writes no page files, and answers every render request with
// render-miss.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "editor_messages.h"
#include "engine.h"
#include "dvi_figures.h"
#include "pdfpage.h"
#include "raster.h"

// Holds the settings that raster_configure and raster_set_window compare against to tell a real
// change from a repeat.
struct raster_state {
    int format;
    float resolution;
    float scale;
    int64_t pdf_max_bytes;
    int first;
    int last;
};

int raster_current_page = -1;

// Starts from a zeroed block and sets the defaults; the caller owns the result and releases it
// with raster_free.
raster_state* raster_new(qvl_ctx* ctx, const char*) {
    auto* r = static_cast<raster_state*>(qvl_calloc(ctx, 1, sizeof(raster_state)));
    r->format = RASTER_PNG;
    r->resolution = 110;
    r->scale = 1;
    r->pdf_max_bytes = 2097152;
    r->first = 0;
    r->last = RASTER_NO_WINDOW;
    return r;
}

void raster_free(qvl_ctx* ctx, raster_state* raster) { qvl_free(ctx, raster); }

bool raster_format_of_string(const char* name, int* format) {
    static const char* const names[] = {"png", "raw", "pdf"};
    // The index in the table becomes the format value, so the order must agree with the RASTER
    // constants. On failure the output is left untouched.
    for (int i = 0; i < 3; i++)
        if (std::string_view(name) == names[i] && (i != RASTER_PDF || pdfpage_available())) {
            *format = i;
            return true;
        }
    return false;
}

void raster_set_pdf_max_bytes(raster_state* raster, int64_t bytes) { raster->pdf_max_bytes = bytes; }

bool raster_configure(raster_state* r, int format, float resolution, float scale) {
    // The tests are written as negated ranges so that NaN is refused too: every comparison with
    // NaN is false, and the negation turns that into a rejection. A scale of 32 passes, while 0
    // does not.
    if (!(resolution > 0 && resolution <= 2400) || !(scale > 0 && scale <= 32)) {
        std::fprintf(stderr, "[raster] invalid configuration (dpi:%f scale:%f), ignoring\n", resolution, scale);
        return false;
    }
    // False means nothing changed, which covers both a repeated configuration and a refused one;
    // true is returned only after new values are stored.
    if (format == r->format && resolution == r->resolution && scale == r->scale) return false;
    r->format = format;
    r->resolution = resolution;
    r->scale = scale;
    static const char* const names[] = {"png", "raw", "pdf"};
    // The format indexes the name table directly, so it must be 0, 1 or 2, as
    // raster_format_of_string yields.
    std::fprintf(stderr, "[raster] config: dpi %.2f scale %.2f format %s epoch %d\n", resolution, scale,
                 names[format], dvi_figure_epoch());
    return true;
}

bool raster_set_window(raster_state* r, int first, int last) {
    // The order matters, since last is checked against the already corrected first. A request of
    // -3..-5 becomes 0..0, and 5..2 becomes 5..5. The comparison with the stored window then uses
    // the corrected values.
    if (first < 0) first = 0;
    if (last < first) last = first;
    if (first == r->first && last == r->last) return false;
    r->first = first;
    r->last = last;
    std::fprintf(stderr, "[raster] window: pages %d..%d\n", first, last);
    return true;
}

int raster_window_first(const raster_state* r) { return r->first; }
int raster_window_last(const raster_state* r) { return r->last; }
int raster_pass(qvl_ctx*, raster_state*, qvl_engine*, int) { return 0; }
int raster_pass_yielding(qvl_ctx*, raster_state*, qvl_engine*, int) { return 0; }
int raster_pass_cut(const raster_state*) { return 0; }
bool raster_change_announced(const raster_state*, int) { return false; }
void raster_trim(raster_state*, int) {}

bool raster_render_page(qvl_ctx*, raster_state*, qvl_engine* engine, int page, int generation) {
    int pages = engine->cls->page_count(engine);
    if (page < 0 || page >= pages)
        std::fprintf(stderr, "[raster] render-page %d: no such page (%d pages)\n", page, pages);
    else
        std::fprintf(stderr, "[raster] render-page %d: no file written\n", page);
    // The miss is sent for valid and invalid pages alike, with the page count, so each request
    // gets an answer.
    editor_render_miss(page, generation, pages);
    return true;
}

bool raster_awaiting(const raster_state*) { return false; }
bool raster_figures_ready(raster_state*) { return false; }
// With the defaults of 110 and 1 this gives 110 * 1 / 72, about 1.53.
float raster_session_k(const raster_state* r) { return r->resolution * r->scale / 72.0f; }
void raster_report_font_drop(const char*, const char*) {}
