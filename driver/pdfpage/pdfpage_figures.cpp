// The figure rule's decisions: which PDF figures of a page stay vector forms
// and which are flattened into images so that the page meets its drawing
// budget, and the render keys a call waits for. Figure costs come from the
// figure scanner and renders from the figure jobs; both are not in this build
// (no image is recognised as a figure yet), so the decisions are exercised by
// the unit tests on page records made by hand.
#include <cerrno>
#include <cstdlib>

#include "pdfpage_internal.h"

namespace {

constexpr uint64_t COST_CAP = 1000000000000ull;  // 1e12

uint64_t wait_list[8];
int wait_count = 0;

long long tuning(const char* name, long long fallback, long long min) {
    const char* s = std::getenv(name);
    if (!s || !*s) return fallback;
    for (const char* p = s; *p; p++)
        if (*p < '0' || *p > '9') return fallback;
    errno = 0;
    const long long v = std::strtoll(s, nullptr, 10);
    return errno || v < min ? fallback : v;
}

uint64_t figure_cost(const pd_figure& f) {
    if (f.cost_flags & FIG_TOO_LARGE) return COST_CAP;
    if (f.operators <= 0) return 0;
    const uint64_t ops = uint64_t(f.operators), uses = f.uses > 0 ? uint64_t(f.uses) : 0;
    if (uses && ops > COST_CAP / uses) return COST_CAP;
    return ops * uses > COST_CAP ? COST_CAP : ops * uses;
}

bool flattenable(const pd_figure& f) { return !(f.cost_flags & (FIG_TOO_LARGE | FIG_COLOUR | FIG_BLEND)); }

}  // namespace

figure_tuning figure_tuning_from_env() {
    figure_tuning t;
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
        if (f.flatten || f.pending) continue;
        if (!(f.operators > 0 || (f.cost_flags & FIG_TOO_LARGE))) continue;
        sum += figure_cost(f);
        if (sum > COST_CAP) sum = COST_CAP;
    }
    return sum;
}

int figure_mark_costly(pd_page* page, const figure_tuning& t) {
    for (pd_figure& f : page->figures) {
        if (f.operators <= t.figure_ops) continue;
        if (flattenable(f)) f.flatten = 1;
        else if ((f.cost_flags & (FIG_COLOUR | FIG_BLEND)) && !(f.cost_flags & FIG_TOO_LARGE) && t.excluded_png)
            return PDFPAGE_TOO_COMPLEX;
    }
    return 0;
}

int figure_select(pd_page* page, const figure_tuning& t, int flatten) {
    while (figure_page_sum(page) > uint64_t(t.page_ops)) {
        if (!flatten) return PDFPAGE_TOO_COMPLEX;
        pd_figure* best = nullptr;
        for (pd_figure& f : page->figures) {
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
    for (pd_figure& f : page->figures) f.kept_index = f.flatten ? -1 : kept++;
    page->kept_figures = kept;
    return kept;
}

void wait_key_add(uint64_t key) {
    if (wait_count < 0) return;
    for (int i = 0; i < wait_count; i++)
        if (wait_list[i] == key) return;
    if (wait_count == 8) {
        wait_count = -1;
        return;
    }
    wait_list[wait_count++] = key;
}

void wait_keys_clear() { wait_count = 0; }

int pdfpage_last_deferred_keys(uint64_t* keys, int capacity) {
    if (wait_count < 0 || capacity < wait_count) return -1;
    for (int i = 0; i < wait_count; i++) keys[i] = wait_list[i];
    return wait_count;
}
