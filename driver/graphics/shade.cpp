// Smooth shadings (see shade.h).
#include "shade.h"

#include <cmath>

// The stop count is clamped to 1..QVL_SHADE_MAX_STOPS, so a request for 5000 gets room for 4096
// and later stops are refused by qvl_shade_add_stop.
qvl_shade* qvl_new_shade(qvl_ctx* ctx, int32_t stops) {
    if (stops < 1) stops = 1;
    if (stops > QVL_SHADE_MAX_STOPS) stops = QVL_SHADE_MAX_STOPS;
    auto* shade = static_cast<qvl_shade*>(qvl_calloc(ctx, 1, sizeof(qvl_shade)));
    // If this second allocation throws, the catch frees the struct before passing the error on.
    qvl_try(ctx) {
        shade->stops = static_cast<qvl_shade_stop*>(qvl_calloc(ctx, size_t(stops), sizeof(qvl_shade_stop)));
    }
    qvl_catch(ctx) {
        qvl_free(ctx, shade);
        qvl_rethrow(ctx);
    }
    shade->refs = 1;
    shade->type = QVL_SHADE_AXIAL;
    shade->stop_cap = stops;
    return shade;
}

qvl_shade* qvl_keep_shade(qvl_ctx*, qvl_shade* shade) {
    if (shade) shade->refs++;
    return shade;
}

void qvl_drop_shade(qvl_ctx* ctx, qvl_shade* shade) {
    if (!shade || --shade->refs > 0) return;
    qvl_free(ctx, shade->stops);
    qvl_free(ctx, shade);
}

bool qvl_shade_add_stop(qvl_shade* shade, float t, const float rgb[3]) {
    // NaN must be refused here, since it would pass the order test below.
    if (shade->stop_count >= shade->stop_cap || !std::isfinite(t)) return false;
    if (shade->stop_count > 0 && t < shade->stops[shade->stop_count - 1].t) return false;
    qvl_shade_stop& s = shade->stops[shade->stop_count++];
    s.t = t;
    for (int i = 0; i < 3; i++) s.rgb[i] = qvl_clamp_unit(rgb[i]);
    return true;
}

void qvl_shade_colour_at(const qvl_shade* shade, float t, float rgb[3]) {
    const int32_t n = shade->stop_count;
    if (n <= 0) {
        rgb[0] = rgb[1] = rgb[2] = 0;
        return;
    }
    const qvl_shade_stop* s = shade->stops;
    // Written as a negation so that a NaN t also takes the first colour.
    if (!(t > s[0].t)) {
        for (int i = 0; i < 3; i++) rgb[i] = s[0].rgb[i];
        return;
    }
    for (int32_t k = 1; k < n; k++) {
        // Where two stops share t, that exact t takes the earlier stop's colour and anything above
        // it starts from the later one.
        if (t > s[k].t) continue;
        const float span = s[k].t - s[k - 1].t;
        // With stops at 0.2 and 0.6, t = 0.3 gives u = 0.25.
        const float u = span > 0 ? (t - s[k - 1].t) / span : 1;
        for (int i = 0; i < 3; i++) rgb[i] = s[k - 1].rgb[i] + u * (s[k].rgb[i] - s[k - 1].rgb[i]);
        return;
    }
    for (int i = 0; i < 3; i++) rgb[i] = s[n - 1].rgb[i];
}

bool qvl_shade_valid(const qvl_shade* shade) {
    if (!shade || shade->stop_count < 1) return false;
    if (shade->type != QVL_SHADE_AXIAL && shade->type != QVL_SHADE_RADIAL) return false;
    for (float v : shade->coords)
        if (!std::isfinite(v)) return false;
    // Only radial shades keep radii in slots 2 and 5; in an axial one slot 2 is x1, which may be
    // negative.
    if (shade->type == QVL_SHADE_RADIAL && (shade->coords[2] < 0 || shade->coords[5] < 0)) return false;
    return true;
}
