// The one-page PDF page writer: replays a page's display list onto the
// content-stream device, applies the drawing budget and assembles the file.
//
// State: the settings (page_rule_on, flatten_on) are set once at start-up;
// each pdfpage_write starts by resetting the per-call results (page_status,
// page_limit, the last-call counters) and raising page_serial, and ends with
// every per-call list freed. What survives a call is the resource cache and
// the held fonts; pdfpage_reset returns both to their initial state.
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <cstring>
#include <new>

#include "figure_jobs.h"
#include "image_embed.h"
#include "pdfpage_internal.h"
#include "platform.h"

int page_rule_on = 0;
int flatten_on = 0;
uint64_t page_limit = 0;
int page_status = 0;
int page_serial = 0;
float image_bound_dpi = 0;
float image_cap_dpi = 0;

namespace {

int last_deferred = 0;
int last_flattened = 0;

// The figure rule: the page's own drawing first; then every figure is
// costed, the costly ones marked for flattening, the costliest flattened while
// the page is over its budget, their renders fetched (a failed render sends
// the selection round again without that figure), and kept ones numbered.
void figure_rule(qvl_ctx* ctx, pd_page* page) {
    const figure_tuning t = figure_tuning_from_env();
    if (page->operators > uint64_t(t.page_ops)) {
        pd_set_status(PDFPAGE_TOO_COMPLEX);
        return;
    }
    if (page->figures.empty()) return;
    rc_entry* costing = figure_costs(page, t);
    if (page_status != 0) return;
    if (flatten_on) {
        if (const int st = figure_mark_costly(page, t)) {
            pd_set_status(st);
            return;
        }
    }
    const uint64_t deadline = qvl_monotonic_ns() + uint64_t(std::min<long long>(t.sync_render_ms, 86400000)) * 1000000ull;
    for (;;) {
        if (const int st = figure_select(page, t, flatten_on)) {
            pd_set_status(st);
            return;
        }
        if (!figure_renders(ctx, page, deadline) || page_status != 0) break;
    }
    if (page_status != 0) return;
    figure_kept_indices(page);
    figure_register_renders(ctx, page);
    figure_drop_carriers(page, costing);
}

// Fills the content stream from the display list; the status tells how it went.
void write_content(qvl_ctx* ctx, qvl_display_list* list, const qvl_rect& r, vb* content, pd_page* page) {
    vb_puts(content, "1 0 0 -1 0 ");
    vb_num(content, 3, 0, double(r.y1) - r.y0);
    vb_puts(content, " cm\n");
    pd_device dev;
    try {
        pd_device_init(&dev, ctx, content, page, {1, 0, 0, 1, -r.x0, -r.y0});
    } catch (const std::bad_alloc&) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return;
    }
    qvl_try(ctx) {
        qvl_run_display_list(ctx, list, &dev.super, dev.page_transform, qvl_infinite_rect);
    }
    qvl_catch(ctx) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
    }
    pd_device_close(&dev);
}

// Whether some image comes out smaller under `cap` than under the bound alone.
bool page_reducible(const pd_page* page, double cap) {
    const float dpi = image_bound_dpi > 0 ? std::min(float(cap), image_bound_dpi) : float(cap);
    for (const pd_image& im : page->images)
        if (target_size(im.nat_w, im.drawn_w, dpi) < target_size(im.nat_w, im.drawn_w, image_bound_dpi) ||
            target_size(im.nat_h, im.drawn_h, dpi) < target_size(im.nat_h, im.drawn_h, image_bound_dpi))
            return true;
    return false;
}

// A floor of what the file would cost under `cap`: what precedes the images,
// the content, and the file data of every image the cap leaves at its own
// size (images it shrinks count nothing). UINT64_MAX when nothing is known.
uint64_t capped_estimate(qvl_ctx* ctx, const pd_page* page, uint64_t base, uint64_t content, double cap) {
    if (base == 0) return UINT64_MAX;
    const float dpi = image_bound_dpi > 0 ? std::min(float(cap), image_bound_dpi) : float(cap);
    uint64_t total = base + content;
    for (const pd_image& im : page->images) {
        if (!im.image || !im.image->file_bytes) continue;
        if (target_size(im.nat_w, im.drawn_w, dpi) < im.nat_w || target_size(im.nat_h, im.drawn_h, dpi) < im.nat_h)
            continue;
        unsigned char* bytes = nullptr;
        const size_t n = qvl_buffer_get_storage(ctx, im.image->file_bytes, &bytes);
        total += passthrough_bytes(bytes, n);
    }
    return total;
}

// Over the ceiling: the file written again with image resolution capped, from
// twice the session dpi down to min(session dpi, 72), stopping at the first
// cap that fits. Returns the last cap tried (0 when none ran).
double ceiling_retries(qvl_ctx* ctx, pd_page* page, const rc_entry* carrier, const vb* deflated, pdf_out* out,
                       float w, float h, double session_dpi) {
    const uint64_t base = out->len_after_fonts;
    const double floor = std::min(session_dpi, 72.0);
    double cap = 2 * session_dpi, reported = 0;
    for (;;) {
        if (page_reducible(page, cap) && capped_estimate(ctx, page, base, deflated->len, cap) <= page_limit) {
            vb_free(&out->buf);
            *out = pdf_out{};
            page_status = 0;
            image_cap_dpi = float(cap);
            write_pdf(ctx, page, carrier, deflated, out, w, h);
            image_cap_dpi = 0;
            if (out->buf.error) pd_set_status(PDFPAGE_WRITER_ERROR);
            if (out->buf.len > page_limit) pd_set_status(PDFPAGE_TOO_BIG);
            reported = cap;
        }
        if (!(cap > floor && page_status == PDFPAGE_TOO_BIG)) break;
        cap = cap / 2 > 1.5 * floor || cap > session_dpi ? cap / 2 : floor;
    }
    return reported;
}

// The cap reported when no retry ran: the 4x bound when it shrinks some image.
double bound_cap(const pd_page* page) {
    if (!(image_bound_dpi > 0)) return 0;
    for (const pd_image& im : page->images)
        if (target_size(im.nat_w, im.drawn_w, image_bound_dpi) < im.nat_w ||
            target_size(im.nat_h, im.drawn_h, image_bound_dpi) < im.nat_h)
            return image_bound_dpi;
    return 0;
}

}  // namespace

int pdfpage_write(qvl_ctx* ctx, qvl_display_list* list, uint64_t max_bytes, unsigned char** data, size_t* length,
                  double* cap_dpi, double session_dpi) {
    *data = nullptr;
    *length = 0;
    if (cap_dpi) *cap_dpi = 0;
    last_deferred = last_flattened = 0;
    wait_keys_clear();
    page_limit = max_bytes;
    page_status = 0;
    page_serial++;
    if (!list) return PDFPAGE_WRITER_ERROR;
    image_bound_dpi = session_dpi > 0 ? float(4 * session_dpi) : 0;
    image_cap_dpi = 0;

    if (vf.size() > 511 || (!vf.empty() && rc_bytes + vf_bytes > rc_limit)) vf_release_all(ctx);

    const qvl_rect r = qvl_bound_display_list(ctx, list);
    const double w = double(r.x1) - r.x0, h = double(r.y1) - r.y0;
    if (!(std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0)) return PDFPAGE_WRITER_ERROR;

    vb content, deflated;
    pd_page page;
    pdf_out out;
    const rc_entry* carrier = nullptr;
    try {
        write_content(ctx, list, r, &content, &page);
        if (page_status == 0 && (page_rule_on || flatten_on)) figure_rule(ctx, &page);
        else figure_kept_indices(&page);
        if (page_status == 0 && page.kept_figures > 0) {
            carrier = figure_kept_carrier(&page);
            if (carrier && page_limit && carrier->data.len > page_limit) pd_set_status(PDFPAGE_TOO_BIG);
        }
        if (page_status == 0 && !page.placements.empty()) {
            vb spliced;
            splice_figures(&content, &page, carrier, &spliced);
            std::swap(content, spliced);
            vb_free(&spliced);
        }
        if (page_status == 0 && deflate_buf(content.data, size_t(content.len), &deflated))
            write_pdf(ctx, &page, carrier, &deflated, &out, float(w), float(h));
    } catch (const std::bad_alloc&) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
    }
    if (out.buf.error) pd_set_status(PDFPAGE_WRITER_ERROR);
    if (page_limit && out.buf.len > page_limit) pd_set_status(PDFPAGE_TOO_BIG);
    double reported = page_status == 0 ? bound_cap(&page) : 0;
    if (page_status == PDFPAGE_TOO_BIG && std::isfinite(2 * session_dpi) && 2 * session_dpi > 0) {
        try {
            reported = ceiling_retries(ctx, &page, carrier, &deflated, &out, float(w), float(h), session_dpi);
        } catch (const std::bad_alloc&) {
            image_cap_dpi = 0;
            pd_set_status(PDFPAGE_WRITER_ERROR);
        }
    }
    if (cap_dpi) *cap_dpi = reported;
    last_deferred = page.deferred;
    const int flattened = page.flattened;
    pd_page_free(ctx, &page);
    vb_free(&content);
    vb_free(&deflated);
    if (page_status != 0) {
        vb_free(&out.buf);
        return page_status;
    }
    last_flattened = flattened;
    *length = size_t(out.buf.len);
    *data = out.buf.data;
    return PDFPAGE_OK;
}

const char* pdfpage_status_name(int status) {
    static const char* const names[] = {"ok",     "writer_error", "font_unsupported", "type1_codes",
                                        "figure", "image",        "fault",            "too_big",
                                        "io",     "pdf_root",     "too_complex"};
    return status >= 0 && status < PDFPAGE_STATUS_COUNT ? names[status] : "unknown";
}

bool pdfpage_available() { return true; }
void pdfpage_set_page_rule(int on) { page_rule_on = on; }
void pdfpage_set_flatten(int on) { flatten_on = on; }
int pdfpage_last_deferred() { return last_deferred; }
int pdfpage_last_flattened() { return last_flattened; }

void pdfpage_reset(qvl_ctx* ctx) {
    figure_jobs_reset(ctx);
    rc_clear();
    image_memo_clear(ctx);
    vf_release_all(ctx);
}

void pdfpage_forget_images(qvl_ctx* ctx) { image_memo_clear(ctx); }
