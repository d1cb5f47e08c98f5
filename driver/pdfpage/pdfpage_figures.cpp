// The figure rule's decisions: which PDF figures of a page stay vector forms
// and which are flattened into images so that the page meets its drawing
// budget, the costs it reads from the figure scanner, the renders it asks of
// the figure jobs, the render keys a call waits for, and the splice of the
// placeholders the device left in the content.
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fig_import.h"
#include "fig_scan.h"
#include "figure_jobs.h"
#include "pdfium_fence.h"
#include "pdfpage_internal.h"
#include "platform.h"

namespace {

// Decides, within one page write, which figures stay vector forms and which become images, and
// writes both into the content stream. The decisions live in the flags of each pd_figure, which
// later steps read, so order matters: costs come first, then marking and selection, then renders,
// where a failed render makes the selection run again. Once the choice is final, kept figures get
// their form indices and flattened placements their image numbers, and only then can the
// placeholders be spliced. Costs, carriers and renders come from the resource cache, so a repeated
// page can skip the scanning and rendering.
constexpr uint64_t COST_CAP = 1000000000000ull;  // 1e12

// Holds distinct keys in slots 0 to wait_count - 1. A count of -1 means that more than eight were
// needed and the list is no longer complete.
uint64_t wait_list[8];
int wait_count = 0;

long long tuning(const char* name, long long fallback, long long min) {
    const char* s = std::getenv(name);
    if (!s || !*s) return fallback;
    // Only plain digits pass, so "-5", "12k" or a leading blank gives the fallback instead of a
    // partly parsed number.
    for (const char* p = s; *p; p++)
        if (*p < '0' || *p > '9') return fallback;
    // strtoll reports overflow only through errno, which has to be cleared first or an older error
    // would reject a good value.
    errno = 0;
    const long long v = std::strtoll(s, nullptr, 10);
    return errno || v < min ? fallback : v;
}

uint64_t figure_cost(const pd_figure& f) {
    if (f.cost_flags & FIG_TOO_LARGE) return COST_CAP;
    if (f.operators <= 0) return 0;
    const uint64_t ops = uint64_t(f.operators), uses = f.uses > 0 ? uint64_t(f.uses) : 0;
    // Dividing first keeps the product below from wrapping round 64 bits. For example, 400000
    // operators used 3 times pass the test and cost 1200000.
    if (uses && ops > COST_CAP / uses) return COST_CAP;
    return ops * uses > COST_CAP ? COST_CAP : ops * uses;
}

// Marking and selection both ask this before they set flatten, so one of these flags keeps a
// figure a vector form whatever its cost.
bool flattenable(const pd_figure& f) { return !(f.cost_flags & (FIG_TOO_LARGE | FIG_COLOUR | FIG_BLEND)); }

}  // namespace

figure_tuning figure_tuning_from_env() {
    figure_tuning t;
    // The three operator limits need at least 1, so "0" gives the default. The two settings after
    // them accept 0 as a value.
    t.figure_ops = tuning("QUARVELLE_PDFPAGE_FIGURE_OPS", 12000, 1);
    t.page_ops = tuning("QUARVELLE_PDFPAGE_PAGE_OPS", 30000, 1);
    t.ceiling_ops = tuning("QUARVELLE_PDFPAGE_CEILING_OPS", 1000000, 1);
    t.sync_render_ms = tuning("QUARVELLE_PDFPAGE_SYNC_RENDER_MS", 250, 0);
    t.excluded_png = tuning("QUARVELLE_PDFPAGE_EXCLUDED_PNG", 0, 0);
    return t;
}

uint64_t figure_page_sum(const pd_page* page) {
    uint64_t sum = page->operators > COST_CAP ? COST_CAP : page->operators;
    for (const pd_figure& f : page->figures) {
        // Flattened figures no longer draw their operators. Pending ones are still drawn as forms
        // but left out, so that a page waiting for a render is not judged too complex meanwhile.
        if (f.flatten || f.pending) continue;
        if (!(f.operators > 0 || (f.cost_flags & FIG_TOO_LARGE))) continue;
        sum += figure_cost(f);
        // Clamping at every step keeps both addends at or below 1e12, so the sum cannot wrap
        // however many figures there are.
        if (sum > COST_CAP) sum = COST_CAP;
    }
    return sum;
}

int figure_mark_costly(pd_page* page, const figure_tuning& t) {
    for (pd_figure& f : page->figures) {
        // The threshold itself is still allowed: with the default, 12000 operators stay and 12001
        // are marked. Uses play no part here; they count only in the page sum.
        if (f.operators <= t.figure_ops) continue;
        if (flattenable(f)) f.flatten = 1;
        else if ((f.cost_flags & (FIG_COLOUR | FIG_BLEND)) && !(f.cost_flags & FIG_TOO_LARGE) && t.excluded_png)
            return PDFPAGE_TOO_COMPLEX;
    }
    return 0;
}

int figure_select(pd_page* page, const figure_tuning& t, int flatten) {
    // Each round flattens one more figure or returns, so the loop ends. With a budget of 30000,
    // 10000 page operators and figures costing 15000, 9000 and 9000 make 43000; flattening the
    // first leaves 28000, which fits.
    while (figure_page_sum(page) > uint64_t(t.page_ops)) {
        if (!flatten) return PDFPAGE_TOO_COMPLEX;
        pd_figure* best = nullptr;
        for (pd_figure& f : page->figures) {
            // An excluded figure has already had a render fail or go missing in this call, so
            // choosing it again would only repeat that.
            if (f.flatten || f.pending || f.excluded || !flattenable(f)) continue;
            if (!best || figure_cost(f) > figure_cost(*best)) best = &f;
        }
        if (!best) return PDFPAGE_TOO_COMPLEX;
        best->flatten = 1;
    }
    return 0;
}

int figure_kept_indices(pd_page* page) {
    int kept = 0;
    // Numbers run without gaps in page order, the same order in which figure_list hands the kept
    // figures to the carrier. draw_kept relies on this when it uses kept_index to index the
    // carrier's forms.
    for (pd_figure& f : page->figures) f.kept_index = f.flatten ? -1 : kept++;
    page->kept_figures = kept;
    return kept;
}

void wait_key_add(uint64_t key) {
    if (wait_count < 0) return;
    for (int i = 0; i < wait_count; i++)
        if (wait_list[i] == key) return;
    if (wait_count == 8) {
        // The overflow mark stays until wait_keys_clear, because the early return above ignores
        // further keys while the count is negative.
        wait_count = -1;
        return;
    }
    wait_list[wait_count++] = key;
}

void wait_keys_clear() { wait_count = 0; }

int pdfpage_last_deferred_keys(uint64_t* keys, int capacity) {
    // Both an overflowed list and too small an array give -1, with nothing written to keys.
    if (wait_count < 0 || capacity < wait_count) return -1;
    for (int i = 0; i < wait_count; i++) keys[i] = wait_list[i];
    return wait_count;
}

namespace {

void put_num(vb* b, int decimals, int blank, double v) { vb_num(b, decimals, blank, v); }

void put_cm(vb* b, double a, double bb, double c, double d, double e, double f) {
    // Scale terms get five decimals and offsets three, since an error in a scale is multiplied by
    // the size of what is drawn.
    put_num(b, 5, 0, a);
    put_num(b, 5, 1, bb);
    put_num(b, 5, 1, c);
    put_num(b, 5, 1, d);
    put_num(b, 3, 1, e);
    put_num(b, 3, 1, f);
    vb_puts(b, " cm");
}

// The flattened render, clipped to the figure's page box.
bool draw_flattened(vb* b, const pd_placement& p) {
    if (p.image_number < 0) return false;
    float w = p.page_box.x1 - p.page_box.x0, h = p.page_box.y1 - p.page_box.y0;
    // An odd number of quarter turns swaps the sides: a 200 by 100 box with rotation 1 is clipped
    // as 100 by 200.
    if (p.rotation & 1) std::swap(w, h);
    const qvl_matrix& m = p.figure_matrix;
    const qvl_point c[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    // Without rotation or skew the clip is a plain rectangle, whose width or height may come out
    // negative, which "re" permits. Otherwise the four corners are traced as a closed path.
    if (m.b == 0 && m.c == 0) {
        const qvl_point p0 = qvl_transform_point(c[0], m), p2 = qvl_transform_point(c[2], m);
        put_num(b, 3, 0, p0.x);
        put_num(b, 3, 1, p0.y);
        put_num(b, 3, 1, double(p2.x) - p0.x);
        put_num(b, 3, 1, double(p2.y) - p0.y);
        vb_puts(b, " re\n");
    } else {
        for (int i = 0; i < 4; i++) {
            const qvl_point q = qvl_transform_point(c[i], m);
            put_num(b, 3, 0, q.x);
            put_num(b, 3, 1, q.y);
            vb_puts(b, i ? " l\n" : " m\n");
        }
        vb_puts(b, "h\n");
    }
    vb_puts(b, "W n\n");
    const qvl_matrix& d = p.device;
    put_cm(b, d.a, d.b, d.c, d.d, d.e, d.f);
    // PDF puts an image's top row at y = 1 of the unit square. The second matrix maps y to 1 - y,
    // so the device transform can treat the top as y = 0.
    vb_printf(b, " 1 0 0 -1 0 1 cm /Im%d Do", p.image_number);
    return true;
}

// The kept form: its top-left corner on the figure matrix's origin, clipped
// to the page box as the form's /Matrix shows it.
bool draw_kept(vb* b, const pd_placement& p, int kept, const rc_entry* carrier) {
    if (!carrier || kept < 0 || size_t(kept) >= carrier->form_numbers.size() ||
        size_t(kept) >= carrier->form_matrices.size())
        return false;
    const qvl_matrix& fm = carrier->form_matrices[size_t(kept)];
    qvl_rect box = p.page_box;
    if (!qvl_is_infinite_rect(box)) {
        if (fm.b == 0 && fm.c == 0) {
            const qvl_point a = qvl_transform_point({box.x0, box.y0}, fm);
            const qvl_point z = qvl_transform_point({box.x1, box.y1}, fm);
            box = {std::min(a.x, z.x), std::min(a.y, z.y), std::max(a.x, z.x), std::max(a.y, z.y)};
        } else {
            // Adds one matrix term's smallest and largest contribution to a running range, which
            // gives the bounding box without visiting corners. With c = -1, e = 100 and y from 0
            // to 100, x runs from 0 to 100.
            auto span = [](float k, float lo, float hi, float* mn, float* mx) {
                *mn += std::min(k * lo, k * hi);
                *mx += std::max(k * lo, k * hi);
            };
            float x0 = fm.e, x1 = fm.e, y0 = fm.f, y1 = fm.f;
            span(fm.a, box.x0, box.x1, &x0, &x1);
            span(fm.c, box.y0, box.y1, &x0, &x1);
            span(fm.b, box.x0, box.x1, &y0, &y1);
            span(fm.d, box.y0, box.y1, &y0, &y1);
            box = {x0, y0, x1, y1};
        }
    }
    const qvl_matrix& m = p.figure_matrix;
    // Negating c and d turns the y-up form into the figure matrix's y-down space, and the offsets
    // send (x0, y1) to (e, f). For a matrix 1 0 0 1 50 60 and a 200 by 100 box at the origin this
    // writes 1 0 0 -1 50 160, so corner (0, 100) lands on (50, 60).
    put_cm(b, m.a, m.b, -m.c, -m.d, double(m.e) - double(m.a) * box.x0 + double(m.c) * box.y1,
           double(m.f) - double(m.b) * box.x0 + double(m.d) * box.y1);
    vb_puts(b, "\n");
    put_num(b, 3, 0, box.x0);
    put_num(b, 3, 1, box.y0);
    put_num(b, 3, 1, double(box.x1) - box.x0);
    put_num(b, 3, 1, double(box.y1) - box.y0);
    vb_printf(b, " re W n /Fg%d Do", kept);
    return true;
}

}  // namespace

void splice_figures(const vb* content, const pd_page* page, const rc_entry* carrier, vb* out) {
    const unsigned char* s = content->data;
    const size_t n = size_t(content->len);
    size_t i = 0;
    while (i < n) {
        const unsigned char* one = static_cast<const unsigned char*>(std::memchr(s + i, 1, n - i));
        const size_t at = one ? size_t(one - s) : n;
        vb_put(out, s + i, at - i);
        if (at == n) return;
        size_t j = at + 1;
        uint64_t index = 0;
        bool digits = false;
        // The bound on index stops the number before it can overflow. A longer run of digits
        // leaves a digit where byte 1 must stand and is rejected below.
        while (j < n && s[j] >= '0' && s[j] <= '9' && index < (uint64_t(1) << 40)) {
            index = index * 10 + (s[j] - '0');
            digits = true;
            j++;
        }
        if (!digits || j >= n || s[j] != 1 || index >= page->placements.size()) {
            pd_set_status(PDFPAGE_WRITER_ERROR);
            return;
        }
        const pd_placement& p = page->placements[size_t(index)];
        // The cast turns a negative figure number into a huge one, so a single comparison covers
        // both ends of the range.
        const pd_figure* f = size_t(p.figure) < page->figures.size() ? &page->figures[size_t(p.figure)] : nullptr;
        const bool ok = f && (f->flatten ? draw_flattened(out, p) : draw_kept(out, p, f->kept_index, carrier));
        if (!ok) {
            pd_set_status(PDFPAGE_WRITER_ERROR);
            return;
        }
        i = j + 1;  // the line feed after the placeholder is copied as it is
    }
}

// ---- costs and renders ---------------------------------------------------------

namespace {

void cost_message(const pd_figure& f) {
    const int b = f.cost_flags;
    if (flatten_on && (b & (FIG_COST_UNKNOWN | FIG_TOO_LARGE | FIG_COLOUR | FIG_BLEND)))
        std::fprintf(stderr, "[pdfpage] a figure is never flattened:%s%s%s%s (%lld operators counted)\n",
                     b & FIG_COST_UNKNOWN ? " cost unknown" : "", b & FIG_TOO_LARGE ? " too large to flatten" : "",
                     b & FIG_COLOUR ? " colour pdfium converts otherwise" : "", b & FIG_BLEND ? " a blend mode" : "",
                     static_cast<long long>(f.operators));
    else if (b & (FIG_COST_UNKNOWN | FIG_TOO_LARGE))
        std::fprintf(stderr, "[pdfpage] a figure's cost:%s%s (%lld operators counted)\n",
                     b & FIG_COST_UNKNOWN ? " unknown (it counts nothing)" : "",
                     b & FIG_TOO_LARGE ? " too large to count (over any page budget)" : "",
                     static_cast<long long>(f.operators));
}

// The pointers lead into page->figures and hold only while that vector is not resized.
std::vector<const pd_figure*> figure_list(const pd_page* page, bool kept_only) {
    std::vector<const pd_figure*> list;
    for (const pd_figure& f : page->figures)
        if (!kept_only || !f.flatten) list.push_back(&f);
    return list;
}

// A failed render rules the figure out and reruns the selection; a missing one only leaves it
// pending.
enum { RENDER_USABLE, RENDER_FAILED, RENDER_MISSING };

// One placement of a flattened figure: its render from the cache, a job, or
// (deferred) an earlier render at another scale.
int placement_render(qvl_ctx* ctx, pd_page* page, pd_placement& p, uint64_t deadline_ns) {
    // Cleared first so that a key from an earlier attempt cannot survive a failure.
    p.render_key = 0;
    fence_figure_info info;
    if (!pdfium_fence_figure_of(ctx, p.image, &info)) return RENDER_FAILED;
    const uint64_t key = figure_image_key(&info);
    const float scale = info.scale;
    // A job that ends may have been for another figure at the same scale, so each round looks up
    // this key again before starting its own job. After four rounds the render is deferred.
    for (int round = 0; round < 4; round++) {
        if (rc_entry* e = rc_lookup(key)) {
            if (e->failed) {
                if (e->status) pd_set_status(e->status);
                return RENDER_FAILED;
            }
            p.render_key = key;
            return RENDER_USABLE;
        }
        if (fj_running() && !same_scale(fj_scale(), scale)) fj_end(ctx);
        if (!fj_running()) {
            fq_take(ctx, key);
            if (!fj_start(ctx, key, p.image, scale)) continue;  // its failed entry answers
        }
        int ended;
        const uint64_t now = qvl_monotonic_ns();
        if (now < deadline_ns && !fj_waited()) {
            fj_set_waited();
            // Rounds up to whole milliseconds, so that one remaining nanosecond still waits 1 ms
            // instead of becoming a mere poll.
            ended = fj_poll(ctx, int((deadline_ns - now + 999999) / 1000000));
        } else {
            ended = fj_poll(ctx, 0);
        }
        if (!ended) break;
    }
    // Deferred: queued for the idle step, drawn meanwhile with the render of
    // another scale when one is cached.
    fq_push(ctx, key, p.image, scale);
    page->deferred++;
    wait_key_add(key);
    // The linked render may have left the cache since the link was stored, so it is looked up in
    // its own right. The placement then counts as usable although its exact render stays deferred.
    if (const rc_entry* any = rc_lookup(figure_any_dpi_key(&info)))
        if (!any->failed && any->link_key)
            if (const rc_entry* linked = rc_lookup(any->link_key))
                if (!linked->failed) {
                    p.render_key = any->link_key;
                    return RENDER_USABLE;
                }
    return RENDER_MISSING;
}

}  // namespace

rc_entry* figure_costs(pd_page* page, const figure_tuning& t) {
    rc_entry* carrier = nullptr;
    for (size_t i = 0; i < page->figures.size() && page_status == 0; i++) {
        pd_figure& f = page->figures[i];
        const uint64_t key = cost_key(&f, t.ceiling_ops);
        if (const rc_entry* hit = rc_lookup(key)) {
            f.operators = hit->operators;
            f.cost_flags = hit->cost_flags;
            // The loop runs only while page_status is 0, so this direct assignment cannot replace
            // an earlier status.
            if (hit->failed && hit->status) page_status = hit->status;
            continue;
        }
        if (!carrier) {
            // Built at the first cache miss from all figures, kept or not, so that form_numbers[i]
            // belongs to figure i.
            const std::vector<const pd_figure*> all = figure_list(page, false);
            carrier = carrier_get(all.data(), int(all.size()));
            if (!carrier) {
                pd_set_status(PDFPAGE_FIGURE);
                return nullptr;
            }
        }
        fig_scan_figure(carrier->data.data, size_t(carrier->data.len), carrier->form_numbers[i], t.ceiling_ops,
                        &f.operators, &f.cost_flags);
        cost_message(f);
        rc_entry* e = rc_insert(key, RC_FIGURE);
        e->operators = f.operators;
        e->cost_flags = f.cost_flags;
        // This may evict other entries, but the carrier survives because it was used under the
        // current page_serial.
        rc_done(e);
    }
    return carrier;
}

int figure_renders(qvl_ctx* ctx, pd_page* page, uint64_t deadline_ns) {
    bool failure = false;
    for (size_t fi = 0; fi < page->figures.size() && page_status == 0; fi++) {
        pd_figure& f = page->figures[fi];
        // Figures resolved in an earlier pass are skipped, so a rerun after a failure asks only
        // for the newly selected ones.
        if (!f.flatten || f.resolved) continue;
        bool failed = false, missing = false;
        for (pd_placement& p : page->placements) {
            if (p.figure != int(fi)) continue;
            const int r = placement_render(ctx, page, p, deadline_ns);
            failed = failed || r == RENDER_FAILED;
            missing = missing || r == RENDER_MISSING;
        }
        if (failed || missing) {
            // Flattening applies to the whole figure, so one unusable placement turns all of them
            // back into forms. If one failed and another is missing, the failure wins: the figure
            // is not pending and its cost counts again.
            f.flatten = 0;
            f.excluded = 1;
            f.pending = !failed;
            failure = failure || failed;
        } else {
            f.resolved = 1;
        }
    }
    return failure ? 1 : 0;
}

void figure_register_renders(qvl_ctx* ctx, pd_page* page) {
    for (size_t i = 0; i < page->placements.size() && page_status == 0; i++) {
        pd_placement& p = page->placements[i];
        if (size_t(p.figure) >= page->figures.size() || !page->figures[size_t(p.figure)].flatten) continue;
        const rc_entry* e = p.render_key ? rc_lookup(p.render_key) : nullptr;
        if (!e || e->failed) {
            pd_set_status(PDFPAGE_WRITER_ERROR);
            return;
        }
        size_t index = 0;
        // Placements with the same render share one page image. The figure_render test keeps
        // ordinary images, whose key is 0, out of the match.
        while (index < page->images.size() &&
               !(page->images[index].figure_render && page->images[index].render_key == p.render_key))
            index++;
        if (index == page->images.size()) {
            pd_image im;
            im.image = qvl_keep_image(ctx, p.image);
            im.figure_render = 1;
            im.nat_w = e->width;
            im.nat_h = e->height;
            im.render_key = p.render_key;
            page->images.push_back(im);
        }
        // Taken only after the push, which may move the vector's elements.
        pd_image& im = page->images[index];
        // The image fills a unit square, so the lengths of the device matrix's axes are its drawn
        // size. The largest use is kept: 100 and 200 points wide give 200.
        im.drawn_w = std::max(im.drawn_w, std::hypot(p.device.a, p.device.b));
        im.drawn_h = std::max(im.drawn_h, std::hypot(p.device.c, p.device.d));
        p.image_number = int(index);
        page->flattened++;
    }
}

void figure_drop_carriers(pd_page* page, rc_entry* costing) {
    bool all_kept = true;
    for (const pd_figure& f : page->figures) {
        if (!f.flatten) continue;
        all_kept = false;
        const pd_figure* one = &f;
        // On a page with one figure this can be the costing carrier itself, which must be left for
        // the last line or it would be freed twice.
        if (rc_entry* single = rc_lookup(carrier_key(&one, 1)); single && single != costing) rc_free(single);
    }
    // If every figure is kept, the kept list equals the one this carrier was built from, so it
    // stays cached for figure_kept_carrier. Otherwise the caller's pointer is dead after this
    // call.
    if (costing && !all_kept) rc_free(costing);
}

rc_entry* figure_kept_carrier(const pd_page* page) {
    const std::vector<const pd_figure*> kept = figure_list(page, true);
    if (kept.empty()) return nullptr;
    return carrier_get(kept.data(), int(kept.size()));
}
