// "PSfile=" specials: an EPS file placed with its lower-left corner at the current
// point, sized by its bounding-box keys and rwi/rhi (tenths of a point), drawn
// through the figure fence after a Ghostscript conversion.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dvi_context.h"
#include "dvi_images.h"
#include "dvi_resolve.h"
#include "pdfium_fence.h"

namespace {

// The buffers have one byte more than these limits for the closing NUL. A longer file name is cut,
// but the cursor still passes all of it.
enum : size_t { PSFILE_NAME_MAX = 511, PS_NUMBER_MAX = 62 };

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Matches `word` (lower case) at p ignoring case and moves past it.
bool take_ci(const char** p, const char* end, const char* word) {
    const char* q = *p;
    for (; *word; word++, q++)
        if (q >= end || lower(*q) != *word) return false;
    *p = q;
    return true;
}

void skip_blanks(const char** p, const char* end) {
    while (*p < end && (**p == ' ' || **p == '\t')) (*p)++;
}

bool number_char(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

}  // namespace

// The characters are copied because strtof needs a closing NUL, which the text before end need not
// have. Exponents are not read. When no number starts here, 0 is returned and neither the cursor
// nor the value changes.
int ps_float(const char** cursor, const char* end, float* value) {
    const char* p = *cursor;
    if (p >= end || !number_char(*p)) return 0;
    char text[PS_NUMBER_MAX + 1];
    size_t n = 0;
    while (p < end && number_char(*p) && n < PS_NUMBER_MAX) text[n++] = *p++;
    text[n] = 0;
    *value = std::strtof(text, nullptr);
    *cursor = p;
    return 1;
}

int pdfium_fence_try_psfile(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const char* text, const char* end) {
    if (!c || !c->device) return 0;
    const char* p = text;
    skip_blanks(&p, end);
    if (!take_ci(&p, end, "psfile=")) return 0;
    char name[PSFILE_NAME_MAX + 1];
    size_t n = 0;
    if (p < end && *p == '"') {
        p++;
        while (p < end && *p != '"' && n < PSFILE_NAME_MAX) name[n++] = *p++;
        while (p < end && *p != '"') p++;
        if (p < end) p++;
    } else {
        while (p < end && *p != ' ' && n < PSFILE_NAME_MAX) name[n++] = *p++;
        while (p < end && *p != ' ') p++;
    }
    name[n] = 0;
    if (n == 0) return 0;
    // Checked only after the name is parsed, so that the drop can be reported with it.
    if (!pdfium_fence_enabled()) {
        pdfium_fence_report_drop(name, pdfium_fence_unavailable_reason());
        return 0;
    }
    // A negative rwi or rhi means the size was not given; a given 0 counts as a size.
    float llx = 0, lly = 0, urx = 0, ury = 0, rwi = -1, rhi = -1, angle = 0;
    int bbox_keys = 0;
    struct key_slot {
        const char* key;
        float* value;
        bool bbox;
    } const keys[] = {{"llx=", &llx, true},  {"lly=", &lly, true},  {"urx=", &urx, true},  {"ury=", &ury, true},
                      {"rwi=", &rwi, false}, {"rhi=", &rhi, false}, {"angle=", &angle, false}};
    // Keys may come in any order. The first text that is no known key ends the loop, and
    // everything after it is ignored.
    for (;;) {
        skip_blanks(&p, end);
        const key_slot* hit = nullptr;
        for (const key_slot& k : keys)
            if (take_ci(&p, end, k.key)) {
                hit = &k;
                break;
            }
        if (!hit) break;
        if (!ps_float(&p, end, hit->value)) {
            pdfium_fence_report_drop(name, "render_failed");
            return 0;
        }
        if (hit->bbox) bbox_keys++;
    }
    if (angle != 0) {
        std::fprintf(stderr, "[fence] PSfile angle!=0 unsupported (%s) — legacy drop\n", name);
        pdfium_fence_report_drop(name, "render_failed");
        return 0;
    }
    if (bbox_keys != 4) {
        pdfium_fence_report_drop(name, "render_failed");
        return 0;
    }
    const float w = urx - llx, h = ury - lly;
    // The negated tests also refuse NaN, which arises when two numbers too large for a float both
    // become infinite and are subtracted.
    if (!(w > 0) || !(h > 0)) {
        pdfium_fence_report_drop(name, "render_failed");
        return 0;
    }
    float width = w, height = h;
    // With one size given, the other follows the proportions of the box: a 200 by 100 box with
    // rwi=1000 becomes 100 wide and 100 * 100 / 200 = 50 high. With both given, each axis is
    // scaled on its own.
    if (rwi >= 0 || rhi >= 0) {
        width = rwi >= 0 ? rwi / 10 : rhi / 10 * w / h;
        height = rhi >= 0 ? rhi / 10 : rwi / 10 * h / w;
    }
    const qvl_matrix& m = s->g.matrix;
    const float u = c->dvi_unit;
    // The difference is taken in 64 bits, since two 32-bit positions far apart would overflow
    // before the conversion to float.
    const float X = u * float(int64_t(s->r.h) - s->g.origin_h);
    const float Y = u * float(int64_t(s->g.origin_v) - s->r.v);
    // This is the current matrix applied after a move to (X, Y) and a flip of the y axis. With an
    // identity matrix, X = 5 and Y = 7, the point (0, 10) lands on (5, -3).
    const qvl_matrix P = {m.a, m.b, -m.c, -m.d, m.e + m.a * X + m.c * Y, m.f + m.b * X + m.d * Y};
    char resolved[RESOLVE_PATH_MAX];
    const char* path = dvi_resolve_figure(name, resolved);
    const pdfium_fence_site site = dvi_fence_site(c);
    const int drawn = pdfium_fence_embed_eps(ctx, &site, path, &P, width, height);
    if (!drawn) {
        std::fprintf(stderr, "[fence] PSfile eps fence failed for %s — legacy drop\n", name);
        pdfium_fence_report_drop(name, "render_failed");
    }
    return drawn;
}
