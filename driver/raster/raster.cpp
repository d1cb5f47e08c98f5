// Page raster output.
//
// State of a page, kept in its slot (the code):
//   0 never handled or invalidated: rendered by the next pass (announced dirty
//     when the render writes nothing)
//   1 announced dirty, no current file: written by the next pass that finds it
//     inside the window, without a second page-dirty
//   2 PNG or raw file written            3 one-page PDF, nothing capped or flattened
//   4 one-page PDF, images capped or figures flattened
//   5 one-page PDF while figure renders are pending
//   6 PNG fall-back while figure renders are pending
//   7 held: nothing written, the PDF would exceed the ceiling while figures render
// Transitions: 0/1 -> 2..7 by render_emit_inner (pass, render_page); 2..7 -> 0/1
// by raster_configure, a figure epoch change (every slot to 0) or
// raster_figures_ready (5..7); any code -> rendering when the page's digest
// changes. A slot also keeps the DVI index's stamp of the bytes its digest was
// taken from; a pass hashes a page again only when that stamp moved (the index
// re-read the page after a cut), so each pass costs what changed, not the whole
// document. The naming epoch only grows; page files are never deleted here, only
// our temporary files.
//
// Single-threaded: called from the main loop only.
#include "raster.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bl_device.h"
#include "dvi_figures.h"
#include "editor_messages.h"
#include "engine.h"
#include "grid_cache.h"
#include "incdvi.h"
#include "pdfium_fence.h"
#include "pdfpage.h"
#include "pictures.h"
#include "platform.h"

namespace {

enum : int {
    CODE_NONE = 0,
    CODE_DIRTY = 1,
    CODE_IMAGE = 2,
    CODE_PDF = 3,
    CODE_PDF_REDUCED = 4,
    CODE_PDF_WAITING = 5,
    CODE_IMAGE_WAITING = 6,
    CODE_HELD = 7,
};
enum : int { KIND_PDF = 0, KIND_IMAGE = 1 };
enum : int { MAX_WAIT_KEYS = 8, PATH_LIMIT = 4096 };

const char* const kFormatNames[] = {"png", "raw", "pdf"};

}  // namespace

struct raster_page_slot {
    uint64_t digest = 0;
    uint64_t stamp = 0;  // the index's stamp of the bytes the digest was computed from; 0 none
    int code = CODE_NONE;
    int last_generation[2] = {-1, -1};
    int last_epoch[2] = {-1, -1};
    uint64_t wait_keys[MAX_WAIT_KEYS] = {};
    int wait_count = 0;
    uint64_t hold_start = 0;  // monotonic ns with bit 0 set; 0 = no hold
    std::string file_path;
    int file_generation = -1;
    int is_pdf = 0;
    float width = 0, height = 0;
    float dpi = 0;
    int pixel_width = 0, pixel_height = 0;
    int flattened = 0;
    const char* reason = nullptr;
    uint64_t bytes = 0;
    double cap_dpi = 0;
};

// Records the page file just written with what every format has; the rest is cleared,
// for the PDF or image writer to set what only its format has.
static void record_file(raster_page_slot& s, const std::string& path, int gen, float w, float h, double dpi) {
    s.file_path = path;
    s.file_generation = gen;
    s.is_pdf = 0;
    s.width = w;
    s.height = h;
    s.dpi = float(dpi);
    s.pixel_width = s.pixel_height = 0;
    s.flattened = 0;
    s.reason = nullptr;
    s.bytes = 0;
    s.cap_dpi = 0;
}

struct raster_state {
    bool has_dir = false;
    std::string dir;
    int dir_fd = -1;  // the folder opened once: every page file is written through it
    float dpi = 110;
    float scale = 1;
    int format = RASTER_PNG;
    int first = 0, last = RASTER_NO_WINDOW;
    uint64_t pdf_max_bytes = 2097152;
    bool pdf_reset_pending = false;
    int naming_epoch = 0;
    bool files_written = false;
    int announced_generation = 0;
    bool pass_cut = false;
    std::vector<raster_page_slot> slots;
    int64_t figure_epoch = 0;
    uint64_t deferred_keys[MAX_WAIT_KEYS] = {};
    int deferred_count = 0;
};

int raster_current_page = -1;
static int raster_current_gen = -1;
static std::vector<std::string> render_font_drops;
static long pdf_fallbacks[PDFPAGE_STATUS_COUNT];

namespace {

float session_dpi(const raster_state* r) { return r->dpi * r->scale; }
float session_k(const raster_state* r) { return r->dpi * r->scale / 72.0f; }
bool in_window(const raster_state* r, int page) { return page >= r->first && page <= r->last; }

void ensure_slots(qvl_ctx* ctx, raster_state* r, size_t n) {
    if (r->slots.size() >= n) return;
    try {
        size_t cap = std::max<size_t>(r->slots.capacity(), 16);
        while (cap < n) cap *= 2;
        r->slots.reserve(cap);
        r->slots.resize(n);
    } catch (const std::bad_alloc&) {
        qvl_throw(ctx, QVL_ERR_MEMORY, "raster: out of memory for %zu page slots", n);
    }
}

// FNV-1a over the page's bytes, leaving out its bop's back pointer and its own
// eop, so that a page keeps its digest when an earlier page changes length.
bool page_digest(const qvl_buffer* doc, incdvi* index, int page, uint64_t* digest) {
    int32_t bop = 0, eop = 0, lo = 0;
    if (!incdvi_page_range(index, page, &bop, &eop)) return false;
    if (page > 0) {
        int32_t prev_bop = 0;
        if (!incdvi_page_range(index, page - 1, &prev_bop, &lo)) return false;
    }
    const int64_t len = int64_t(doc->len);
    if (lo < 0 || bop < lo || int64_t(eop) < int64_t(bop) + 45 || len < eop) {
        std::fprintf(stderr, "[raster] inconsistent page range for page %d (lo:%d bop:%d eop:%d len:%d)\n", page, lo,
                     bop, eop, int(len));
        return false;
    }
    uint64_t h = 0xcbf29ce484222325ull;
    auto hash = [&](int64_t from, int64_t to) {
        for (int64_t i = from; i < to; i++) {
            h ^= doc->data[i];
            h *= 0x100000001b3ull;
        }
    };
    hash(lo, int64_t(bop) + 41);
    hash(int64_t(bop) + 45, eop);
    *digest = h;
    return true;
}

// The page's digest, hashed again only when the index re-read the page's bytes
// since the slot's digest was taken: a pass costs what changed, not the document.
bool current_digest(const qvl_buffer* doc, incdvi* index, int page, const raster_page_slot* slot, uint64_t* digest,
                    uint64_t* stamp) {
    *stamp = incdvi_page_stamp(index, page);
    if (slot && *stamp != 0 && slot->stamp == *stamp) {
        *digest = slot->digest;
        return true;
    }
    return page_digest(doc, index, page, digest);
}

bool path_fits(const std::string& path) { return path.size() < PATH_LIMIT; }

std::string page_file(const raster_state* r, int page, int gen, const char* ext) {
    char buf[64];
    if (r->naming_epoch == 0)
        std::snprintf(buf, sizeof buf, "/p%d-g%d.%s", page, gen, ext);
    else
        std::snprintf(buf, sizeof buf, "/p%d-g%d-c%d.%s", page, gen, r->naming_epoch, ext);
    return r->dir + buf;
}

std::string temp_file(const raster_state* r, int page, const char* ext) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "/.tmp-p%d.%s", page, ext);
    return r->dir + buf;
}

// A second file of the same page and kind within one generation and epoch gets
// a new name: the epoch moves on.
bool claim_page_name(qvl_ctx* ctx, raster_state* r, std::string* out, int page, int gen, int kind, const char* ext) {
    ensure_slots(ctx, r, size_t(page) + 1);
    raster_page_slot& s = r->slots[size_t(page)];
    if (s.last_generation[kind] == gen && s.last_epoch[kind] == r->naming_epoch) {
        r->naming_epoch++;
        r->files_written = false;
    }
    *out = page_file(r, page, gen, ext);
    if (!path_fits(*out)) return false;
    s.last_generation[kind] = gen;
    s.last_epoch[kind] = r->naming_epoch;
    return true;
}

uint64_t hold_limit_ns() {
    const char* env = std::getenv("QUARVELLE_PDFPAGE_HOLD_MAX_MS");
    long ms = 0;
    if (env && *env) {
        char* end = nullptr;
        ms = std::strtol(env, &end, 10);
        if (*end != '\0') ms = 0;
    }
    if (ms <= 0) ms = 120000;
    return uint64_t(ms) * 1000000ull;
}

// Whether the figure work a slot waits for is done.
bool work_done(const raster_page_slot& s) {
    if (s.wait_count < 0) return !pdfpage_idle_pending();
    for (int i = 0; i < s.wait_count && i < MAX_WAIT_KEYS; i++)
        if (pdfpage_render_pending(s.wait_keys[i])) return false;
    return true;
}

double ms_since(uint64_t start) { return double(qvl_monotonic_ns() - start) / 1e6; }
const char* plural(int n) { return n == 1 ? "" : "s"; }

// A page file's name in the raster folder (paths are the folder's spelling + "/" + name).
const char* entry(const raster_state* r, const std::string& path) { return path.c_str() + r->dir.size() + 1; }

bool write_all(const raster_state* r, const std::string& path, const unsigned char* data, size_t length) {
    FILE* f = qvl_fopen_in(r->dir_fd, entry(r, path));
    if (!f) return false;
    bool ok = std::fwrite(data, 1, length, f) == length;
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

// A page left without a file for want of room is told on standard output as well: the
// daemon answers a full disk from that message alone, since a document can print a line
// on standard error that reads like the one above.
void tell_no_room(int page, int gen, int err) {
    if (err == ENOSPC || err == EDQUOT) editor_page_no_room(page, gen, std::strerror(err));
}

// Draws the list onto a white RGB raster and writes it as PNG or raw RGB24. A failed write
// leaves its system error in *write_err (0 when the drawing failed or nothing did).
bool raster_list(qvl_ctx* ctx, raster_state* r, qvl_display_list* list, const std::string& path, int* width,
                 int* height, int* write_err) {
    *write_err = 0;
    bool writing = false;
    const float k = session_k(r);
    const qvl_rect page = qvl_bound_display_list(ctx, list);
    auto clampi = [](double v) { return int64_t(std::clamp(v, -16777216.0, 16777216.0)); };
    const int64_t px0 = clampi(std::floor(double(page.x0) * k + 0.001));
    const int64_t py0 = clampi(std::floor(double(page.y0) * k + 0.001));
    const int64_t px1 = clampi(std::ceil(double(page.x1) * k - 0.001));
    const int64_t py1 = clampi(std::ceil(double(page.y1) * k - 0.001));
    const int w = px1 > px0 ? int(px1 - px0) : 0, h = py1 > py0 ? int(py1 - py0) : 0;
    qvl_pixmap* pm = nullptr;
    bool ok = false;
    qvl_try(ctx) {
        pm = qvl_new_pixmap(ctx, w, h, 0);
        qvl_clear_pixmap_with_value(ctx, pm, 255);
        const qvl_matrix ctm = {k, 0, 0, k, -float(px0), -float(py0)};
        if (!qvl_bl_render_qvl_list(ctx, list, &ctm, w, h, pm->samples, pm->stride, 0, QVL_RECT_MIN, QVL_RECT_MIN,
                                    QVL_RECT_MAX, QVL_RECT_MAX))
            qvl_throw(ctx, QVL_ERR_FILE,
                      "page render failed (excluding op or error) — no fallback rasterizer exists in this build");
        *width = w;
        *height = h;
        if (r->format == RASTER_RAW) {
            FILE* f = qvl_fopen_in(r->dir_fd, entry(r, path));
            if (!f) {
                *write_err = errno;
                std::fprintf(stderr, "[raster] cannot open %s: %s\n", path.c_str(), std::strerror(*write_err));
            } else {
                bool rows = pm->n == 3;
                for (int y = 0; rows && y < h; y++)
                    rows = std::fwrite(pm->samples + ptrdiff_t(y) * pm->stride, 1, size_t(w) * 3, f) == size_t(w) * 3;
                if (!rows) *write_err = errno;
                ok = std::fclose(f) == 0 && rows;
                if (!ok && *write_err == 0) *write_err = errno;
                if (!ok)
                    std::fprintf(stderr, "[raster] writing %s failed: %s\n", path.c_str(), std::strerror(*write_err));
            }
        } else {
            // From here a failure is the file's: the error it throws keeps the system error.
            writing = true;
            errno = 0;
            FILE* f = qvl_fopen_in(r->dir_fd, entry(r, path));
            if (!f)
                qvl_throw(ctx, QVL_ERR_FILE, "png write failed: cannot open PNG output file: %s", std::strerror(errno));
            qvl_save_pixmap_as_png_to(ctx, pm, f);
            ok = true;
        }
    }
    qvl_catch(ctx) {
        if (writing) *write_err = errno;
        std::fprintf(stderr, "[raster] rendering failed: %s\n", qvl_err_caught_message(ctx));
        ok = false;
    }
    qvl_drop_pixmap(ctx, pm);
    return ok;
}

// Renders one page and writes its file: the slot code, 0 when nothing was written.
int render_emit_inner(qvl_ctx* ctx, raster_state* r, qvl_engine* engine, int page, int gen) {
    if (!r->has_dir) return 0;
    const float k = session_k(r);
    const double dpi = session_dpi(r);
    qvl_display_list* list = nullptr;
    qvl_try(ctx) { list = engine->cls->render_page(engine, ctx, page, k); }
    qvl_catch(ctx) {
        std::fprintf(stderr, "[raster] rendering page %d failed: %s\n", page, qvl_err_caught_message(ctx));
        return 0;
    }
    const qvl_rect box = qvl_bound_display_list(ctx, list);
    const float w = box.x1 - box.x0, h = box.y1 - box.y0;
    raster_page_slot* slot = nullptr;
    auto the_slot = [&]() -> raster_page_slot& {
        ensure_slots(ctx, r, size_t(page) + 1);
        slot = &r->slots[size_t(page)];
        return *slot;
    };
    const char* reason = nullptr;
    int deferred = 0;
    int result = 0;
    if (r->format == RASTER_PDF) {
        int status;
        const uint64_t started = qvl_monotonic_ns();
        bool may_hold = true;
        unsigned char* data = nullptr;
        size_t length = 0;
        double cap_dpi = 0;
        if (engine->cls->get_incdvi(engine)) {
            raster_page_slot& s = the_slot();
            if (s.hold_start != 0) {
                if (work_done(s)) {
                    s.hold_start = 0;
                } else {
                    may_hold = qvl_monotonic_ns() - s.hold_start < hold_limit_ns();
                }
            }
            status = pdfpage_write(ctx, list, r->pdf_max_bytes, &data, &length, &cap_dpi, dpi);
            deferred = pdfpage_last_deferred();
            r->deferred_count = deferred < 1 ? 0 : pdfpage_last_deferred_keys(r->deferred_keys, MAX_WAIT_KEYS);
        } else {
            status = PDFPAGE_PDF_ROOT;
            may_hold = false;
        }
        if (status == PDFPAGE_OK) {
            std::string path;
            if (!claim_page_name(ctx, r, &path, page, gen, KIND_PDF, "pdf")) {
                status = PDFPAGE_IO;
            } else {
                const std::string tmp = temp_file(r, page, "pdf");
                if (!write_all(r, tmp, data, length) ||
                    qvl_replace_file_in(r->dir_fd, entry(r, tmp), entry(r, path)) != 0) {
                    std::fprintf(stderr, "[raster] writing %s failed: %s\n", path.c_str(), std::strerror(errno));
                    qvl_unlink_in(r->dir_fd, entry(r, tmp));
                    status = PDFPAGE_IO;
                } else {
                    r->files_written = true;
                    const int flattened = pdfpage_last_flattened();
                    const double took = ms_since(started);
                    if (cap_dpi > 2 * dpi)
                        std::fprintf(stderr,
                                     "[raster] page %d: one-page PDF with its images at most %g dpi where drawn "
                                     "(session %g dpi; %zu bytes, %.1f ms)\n",
                                     page, cap_dpi, dpi, length, took);
                    else if (cap_dpi > 0)
                        std::fprintf(stderr,
                                     "[raster] page %d: one-page PDF over the ceiling with its images at full "
                                     "resolution, images capped to %g dpi to fit (session %g dpi%s; %zu bytes, %.1f "
                                     "ms)\n",
                                     page, cap_dpi, dpi, cap_dpi < dpi ? ", images softer than the session's" : "",
                                     length, took);
                    if (flattened > 0)
                        std::fprintf(stderr,
                                     "[raster] page %d: one-page PDF with %d figure placement%s over the drawing "
                                     "budget flattened at %g dpi (%zu bytes, %.1f ms)\n",
                                     page, flattened, plural(flattened), dpi, length, took);
                    editor_page_pdf(page, gen, path.c_str(), w, h, long(length), cap_dpi, flattened);
                    raster_page_slot& s = the_slot();
                    record_file(s, path, gen, w, h, dpi);
                    s.is_pdf = 1;
                    s.bytes = length;
                    s.cap_dpi = cap_dpi;
                    s.flattened = flattened;
                    if (deferred < 1) {
                        result = cap_dpi > 0 || flattened > 0 ? CODE_PDF_REDUCED : CODE_PDF;
                    } else {
                        std::fprintf(stderr, "[raster] page %d: %d figure placement%s waiting for a render\n", page,
                                     deferred, plural(deferred));
                        result = CODE_PDF_WAITING;
                    }
                }
            }
            std::free(data);
            if (status == PDFPAGE_OK) {
                qvl_drop_display_list(ctx, list);
                return result;
            }
        }
        if (status == PDFPAGE_TOO_BIG && deferred >= 1 && may_hold) {
            std::fprintf(stderr,
                         "[raster] page %d: over the byte ceiling while %d figure placement%s render: held, written "
                         "once they are done (%.1f ms)\n",
                         page, deferred, plural(deferred), ms_since(started));
            qvl_drop_display_list(ctx, list);
            return CODE_HELD;
        }
        if (status > 0 && status < PDFPAGE_STATUS_COUNT) pdf_fallbacks[status]++;
        std::fprintf(stderr, "[raster] page %d: one-page PDF not written (%s, %.1f ms), PNG instead; fallbacks so far:",
                     page, pdfpage_status_name(status), ms_since(started));
        for (int st = 1; st < PDFPAGE_STATUS_COUNT; st++)
            if (pdf_fallbacks[st]) std::fprintf(stderr, " %s=%ld", pdfpage_status_name(st), pdf_fallbacks[st]);
        std::fputc('\n', stderr);
        if (deferred >= 1)
            std::fprintf(stderr,
                         "[raster] page %d: %d figure placement%s waiting for a render, the page written again once "
                         "they are done\n",
                         page, deferred, plural(deferred));
        reason = pdfpage_status_name(status);
    }

    const char* ext = r->format == RASTER_RAW ? "rgb" : "png";
    std::string path;
    if (!claim_page_name(ctx, r, &path, page, gen, KIND_IMAGE, ext)) {
        std::fprintf(stderr, "[raster] path too long, skipping page %d\n", page);
        qvl_drop_display_list(ctx, list);
        return 0;
    }
    const std::string tmp = temp_file(r, page, ext);
    int pw = 0, ph = 0, write_err = 0;
    if (!raster_list(ctx, r, list, tmp, &pw, &ph, &write_err)) {
        std::fprintf(stderr, "[raster] rendering page %d failed\n", page);
        qvl_unlink_in(r->dir_fd, entry(r, tmp));
        qvl_drop_display_list(ctx, list);
        tell_no_room(page, gen, write_err);
        return 0;
    }
    if (qvl_replace_file_in(r->dir_fd, entry(r, tmp), entry(r, path)) != 0) {
        write_err = errno;
        std::fprintf(stderr, "[raster] rename %s -> %s failed: %s\n", tmp.c_str(), path.c_str(),
                     std::strerror(write_err));
        qvl_unlink_in(r->dir_fd, entry(r, tmp));
        qvl_drop_display_list(ctx, list);
        tell_no_room(page, gen, write_err);
        return 0;
    }
    r->files_written = true;
    editor_page_raster(page, gen, path.c_str(), w, h, dpi, pw, ph, reason);
    raster_page_slot& s = the_slot();
    record_file(s, path, gen, w, h, dpi);
    s.pixel_width = pw;
    s.pixel_height = ph;
    s.reason = reason;
    qvl_drop_display_list(ctx, list);
    return deferred >= 1 ? CODE_IMAGE_WAITING : CODE_IMAGE;
}

// Renders with the globals that name the page in drop reports set around it.
int render_named(qvl_ctx* ctx, raster_state* r, qvl_engine* engine, int page, int gen) {
    if (r->pdf_reset_pending) {
        pdfpage_reset(ctx);
        r->pdf_reset_pending = false;
    }
    raster_current_page = page;
    raster_current_gen = gen;
    render_font_drops.clear();
    int code = 0;
    qvl_try(ctx) { code = render_emit_inner(ctx, r, engine, page, gen); }
    qvl_catch(ctx) {
        raster_current_page = -1;
        raster_current_gen = -1;
        qvl_rethrow(ctx);
    }
    raster_current_page = -1;
    raster_current_gen = -1;
    return code;
}

// Records a fresh render's code in the slot: the wait keys of codes 5..7 and,
// for a hold, when it began.
void record_code(raster_state* r, raster_page_slot& s, int page, int code) {
    s.code = code;
    if (code >= CODE_PDF_WAITING && code <= CODE_HELD) {
        s.wait_count = r->deferred_count;
        std::memcpy(s.wait_keys, r->deferred_keys, sizeof s.wait_keys);
    }
    if (code == CODE_HELD && s.hold_start == 0) {
        s.hold_start = qvl_monotonic_ns() | 1;
        std::fprintf(stderr, "[raster] page %d: its hold begins\n", page);
    }
}

bool pass(qvl_ctx* ctx, raster_state* r, qvl_engine* engine, int gen, bool yielding) {
    r->pass_cut = false;
    qvl_buffer* doc = engine->cls->get_document(engine);
    incdvi* index = engine->cls->get_incdvi(engine);
    if (!doc || !index) return false;
    const int n = engine->cls->page_count(engine);
    ensure_slots(ctx, r, size_t(std::max(n, 0)));
    pdfium_fence_set_generation(gen);
    spike_grid_set_generation(gen, session_k(r));
    const int64_t epoch = dvi_figure_epoch();
    if (epoch != r->figure_epoch) {
        r->figure_epoch = epoch;
        for (raster_page_slot& s : r->slots) s.code = CODE_NONE;
        spike_grid_cache_flush();
        pdfpage_forget_images(ctx);
    }
    bool any = false, started = false;
    for (int page = 0; page < n; page++) {
        raster_page_slot* s = &r->slots[size_t(page)];
        uint64_t digest, stamp;
        if (!current_digest(doc, index, page, s, &digest, &stamp)) continue;
        const bool inside = in_window(r, page);
        const bool changed = s->code == CODE_NONE || s->digest != digest;
        if (s->digest == digest) s->stamp = stamp;
        if (!changed && !(inside && s->code == CODE_DIRTY && r->has_dir)) continue;
        if (yielding && inside && started && qvl_stdin_wait(0)) {
            std::fprintf(stderr, "[raster] pass stopped before page %d: a command waits\n", page);
            r->pass_cut = true;
            break;
        }
        if (s->digest != digest && gen != r->announced_generation) {
            editor_first_changed(gen, page);
            r->announced_generation = gen;
            any = true;
        }
        s->digest = digest;
        s->stamp = stamp;
        int code = 0;
        if (inside && r->has_dir) {
            started = true;
            code = render_named(ctx, r, engine, page, gen);
            s = &r->slots[size_t(page)];  // the render may have grown the slots
        }
        if (code != 0) {
            record_code(r, *s, page, code);
            if (code == CODE_HELD && changed) editor_page_dirty(page, gen);
            any = true;
        } else if (changed) {
            editor_page_dirty(page, gen);
            s->code = CODE_DIRTY;
            any = true;
        }
    }
    return any;
}

// Codes 2..7 that a configuration change invalidates: rewritten now inside the
// window, announced later outside it. Returns whether a page inside was reset.
bool reset_codes(raster_state* r, bool keep_plain_pdf) {
    bool inside_reset = false;
    for (size_t page = 0; page < r->slots.size(); page++) {
        raster_page_slot& s = r->slots[page];
        if (s.code < CODE_IMAGE || s.code > CODE_HELD) continue;
        if (keep_plain_pdf && s.code == CODE_PDF) continue;
        const bool inside = in_window(r, int(page));
        s.code = inside ? CODE_NONE : CODE_DIRTY;
        inside_reset |= inside;
    }
    return inside_reset;
}

}  // namespace

raster_state* raster_new(qvl_ctx*, const char* directory, int directory_fd) {
    auto* r = new raster_state();
    if (directory) {
        if (directory_fd < 0) directory_fd = qvl_open_dir_nofollow(directory);
        if (directory_fd < 0)
            std::fprintf(stderr, "[raster] cannot open the raster directory %s: %s\n", directory, std::strerror(errno));
        r->has_dir = true;
        r->dir = directory;
        r->dir_fd = directory_fd;
    }
    r->figure_epoch = dvi_figure_epoch();
    return r;
}

void raster_free(qvl_ctx* ctx, raster_state* raster) {
    if (!raster) return;
    pdfpage_reset(ctx);
    // The image grid cache is process-wide but holds references to images of this
    // context (figures): they go back before the context does.
    spike_grid_cache_flush();
    if (raster->dir_fd >= 0) qvl_close_fd(raster->dir_fd);
    delete raster;
}

bool raster_format_of_string(const char* name, int* format) {
    for (int i = 0; i < 3; i++)
        if (std::strcmp(name, kFormatNames[i]) == 0 && (i != RASTER_PDF || pdfpage_available())) {
            *format = i;
            return true;
        }
    return false;
}

void raster_set_pdf_max_bytes(raster_state* raster, int64_t bytes) { raster->pdf_max_bytes = uint64_t(bytes); }

bool raster_configure(raster_state* r, int format, float dpi, float scale) {
    // NaN fails every comparison, so it is refused with the rest.
    if (!(dpi > 0 && dpi <= 2400) || !(scale > 0 && scale <= 32) || format < 0 || format > 2) {
        std::fprintf(stderr, "[raster] invalid configuration (dpi:%f scale:%f), ignoring\n", dpi, scale);
        return false;
    }
    if (format == r->format && dpi == r->dpi && scale == r->scale) return false;
    const bool pdf_stays = r->format == RASTER_PDF && format == RASTER_PDF;
    r->format = format;
    r->dpi = dpi;
    r->scale = scale;
    if (r->files_written) {
        r->naming_epoch++;
        r->files_written = false;
    }
    std::fprintf(stderr, "[raster] config: dpi %.2f scale %.2f format %s epoch %d\n", dpi, scale,
                 kFormatNames[format], r->naming_epoch);
    if (!pdf_stays) {
        reset_codes(r, false);
        r->pdf_reset_pending = true;
        return true;
    }
    return reset_codes(r, true);
}

bool raster_set_window(raster_state* r, int first, int last) {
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
float raster_session_k(const raster_state* r) { return session_k(r); }

int raster_pass(qvl_ctx* ctx, raster_state* r, qvl_engine* engine, int generation) {
    return pass(ctx, r, engine, generation, false) ? 1 : 0;
}

int raster_pass_yielding(qvl_ctx* ctx, raster_state* r, qvl_engine* engine, int generation) {
    return pass(ctx, r, engine, generation, true) ? 1 : 0;
}

int raster_pass_cut(const raster_state* r) { return r->pass_cut ? 1 : 0; }

bool raster_change_announced(const raster_state* r, int generation) { return r->announced_generation == generation; }

void raster_trim(raster_state* r, int pages) {
    if (pages < 0) pages = 0;
    if (size_t(pages) < r->slots.size()) r->slots.resize(size_t(pages));
}

bool raster_render_page(qvl_ctx* ctx, raster_state* r, qvl_engine* engine, int page, int generation) {
    const int n = engine->cls->page_count(engine);
    if (page < 0 || page >= n) {
        std::fprintf(stderr, "[raster] render-page %d: no such page (%d pages)\n", page, n);
        editor_render_miss(page, generation, n);
        return true;
    }
    qvl_buffer* doc = engine->cls->get_document(engine);
    incdvi* index = engine->cls->get_incdvi(engine);
    uint64_t digest = 0, stamp = 0;
    const raster_page_slot* known = size_t(page) < r->slots.size() ? &r->slots[size_t(page)] : nullptr;
    const bool have_digest = doc && index && current_digest(doc, index, page, known, &digest, &stamp);
    if (size_t(page) < r->slots.size()) {
        const raster_page_slot& s = r->slots[size_t(page)];
        qvl_stat_t st;
        if (s.file_generation == generation && s.code >= CODE_IMAGE && s.code <= CODE_PDF_REDUCED && have_digest &&
            s.digest == digest && !s.file_path.empty() && qvl_stat(s.file_path.c_str(), &st) == 0) {
            std::fprintf(stderr, "[raster] render-page %d: answered with the file written for it (%s)\n", page,
                         s.file_path.c_str());
            if (s.is_pdf)
                editor_page_pdf(page, generation, s.file_path.c_str(), s.width, s.height, long(s.bytes), s.cap_dpi,
                                s.flattened);
            else
                editor_page_raster(page, generation, s.file_path.c_str(), s.width, s.height, s.dpi, s.pixel_width,
                                   s.pixel_height, s.reason);
            return true;
        }
    }
    pdfium_fence_set_generation(generation);
    spike_grid_set_generation(generation, session_k(r));
    const int code = render_named(ctx, r, engine, page, generation);
    if (code != 0 && have_digest) {
        ensure_slots(ctx, r, size_t(page) + 1);
        raster_page_slot& s = r->slots[size_t(page)];
        s.digest = digest;
        s.stamp = stamp;
        record_code(r, s, page, code);
    }
    if (code == 0) {
        std::fprintf(stderr, "[raster] render-page %d: no file written\n", page);
        editor_render_miss(page, generation, n);
    } else if (code == CODE_HELD) {
        std::fprintf(stderr, "[raster] render-page %d: held while its figures render\n", page);
        editor_render_miss(page, generation, n);
    }
    return true;
}

bool raster_awaiting(const raster_state* r) {
    for (const raster_page_slot& s : r->slots)
        if (s.code >= CODE_PDF_WAITING && s.code <= CODE_HELD) return true;
    return false;
}

bool raster_figures_ready(raster_state* r) {
    bool rewrite = false;
    const uint64_t limit = hold_limit_ns();
    for (size_t page = 0; page < r->slots.size(); page++) {
        raster_page_slot& s = r->slots[page];
        if (s.code < CODE_PDF_WAITING || s.code > CODE_HELD) continue;
        bool release = s.code == CODE_HELD && s.hold_start != 0 && qvl_monotonic_ns() - s.hold_start >= limit;
        if (!release) release = s.wait_count == 0 || work_done(s);
        if (!release) continue;
        const bool inside = in_window(r, int(page));
        s.code = inside ? CODE_NONE : CODE_DIRTY;
        rewrite |= inside;
    }
    return rewrite;
}

void raster_report_font_drop(const char* font, const char* reason) {
    if (raster_current_page < 0) return;
    for (const std::string& seen : render_font_drops)
        if (seen == font) return;
    try {
        render_font_drops.emplace_back(font);
    } catch (const std::bad_alloc&) {
        // Reported all the same; a later drop of the same font may be reported again.
    }
    editor_font_dropped(raster_current_gen, raster_current_page, font, reason);
}
