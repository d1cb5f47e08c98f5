// Image drawing and resampling for the page device.
#include "image_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "grid_cache.h"

namespace {

// A power of two, so resample can divide by shifting. Horizontal sums reach at most 255 * 16384 =
// 4177920, and after the shift by 6 that is 65280, which still fits uint16_t.
constexpr int32_t kUnit = 16384;  // one tap weight
// Largest growth, in device pixels per source pixel, that is still filtered smoothly; beyond it
// the nearest pixel is taken.
constexpr double kMagnifyLimit = 4.0 / 3.0;

// 16.16 fixed point, truncated toward zero: 1.5 becomes 98304. The clamp keeps the conversion to
// int32_t defined for large values.
int32_t fixed16(double v) { return int32_t(std::clamp(v * 65536.0, -2147483648.0, 2147483647.0)); }

// Rounds to the nearest byte, so 0.5 gives 128. The negated test also sends NaN to 0.
uint8_t alpha_byte(float alpha) {
    double x = double(alpha) * 255.0 + 0.5;
    if (!(x > 0)) return 0;
    return x >= 255 ? 255 : uint8_t(x);
}

// Source pixels as A, R, G, B bytes of one row.
using RowReader = std::function<void(int32_t row, uint8_t* argb)>;

// The closure keeps the bare pointer, so the pixmap must outlive the reader. `out` needs room for
// 4 bytes per column.
RowReader pixmap_rows(const qvl_pixmap* pm) {
    return [pm](int32_t row, uint8_t* out) {
        for (int32_t x = 0; x < pm->w; x++) {
            const uint32_t px = pixmap_pixel_prgb(pm, x, row);
            out[x * 4] = uint8_t(px >> 24);
            out[x * 4 + 1] = uint8_t(px >> 16);
            out[x * 4 + 2] = uint8_t(px >> 8);
            out[x * 4 + 3] = uint8_t(px);
        }
    };
}

// Reads whole 32-bit words and shifts them, which gives A, R, G, B order whatever the byte order
// of the machine. The surface must be flushed before the first read.
RowReader surface_rows(cairo_surface_t* s) {
    return [s](int32_t row, uint8_t* out) {
        const int w = cairo_image_surface_get_width(s);
        const uint32_t* px = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                                                ptrdiff_t(row) * cairo_image_surface_get_stride(s));
        for (int x = 0; x < w; x++) {
            out[x * 4] = uint8_t(px[x] >> 24);
            out[x * 4 + 1] = uint8_t(px[x] >> 16);
            out[x * 4 + 2] = uint8_t(px[x] >> 8);
            out[x * 4 + 3] = uint8_t(px[x]);
        }
    };
}

// Where output pixel (i, j) lands in the result image; false outside it.
using Placer = std::function<bool(int32_t i, int32_t j, int32_t* x, int32_t* y)>;

// Separable resampling of a source of src_w columns into the output columns
// [cols.first of map] and rows of vmap. Returns false when a pixel falls outside
// the result.
bool resample(const RowReader& read, int32_t src_w, const AxisMap& hmap, int32_t col_start, const AxisMap& vmap,
              int32_t row_start, cairo_surface_t* result, const Placer& place) {
    // Pixels are written behind cairo's back: the flush here and the mark_dirty at the end bracket
    // the direct access. When place sends a pixel outside, the function stops halfway, so a result
    // for which it returned false must be thrown away.
    cairo_surface_flush(result);
    uint8_t* out = cairo_image_surface_get_data(result);
    if (!out) return false;
    const int ostride = cairo_image_surface_get_stride(result);
    const int rw = cairo_image_surface_get_width(result), rh = cairo_image_surface_get_height(result);
    const size_t ncols = hmap.first.size();
    std::vector<uint8_t> src(size_t(src_w) * 4);
    // Two filtered rows, each tagged with its source row, refilled least recently first.
    std::vector<uint16_t> filtered[2] = {std::vector<uint16_t>(ncols * 4), std::vector<uint16_t>(ncols * 4)};
    // No source row has the number -1, so both slots start out empty.
    int32_t tag[2] = {-1, -1};
    int next_slot = 0;
    // Returns source row r already filtered horizontally, from a slot if it is there. Neighbouring
    // output rows often share source rows, and two slots cover the two taps of plain bilinear
    // filtering. The pointer is good until its slot is refilled, so the caller uses it up before
    // asking for another row.
    auto filtered_row = [&](int32_t r) -> const uint16_t* {
        for (int s = 0; s < 2; s++)
            if (tag[s] == r) return filtered[s].data();
        const int s = next_slot;
        next_slot ^= 1;
        read(r, src.data());
        for (size_t k = 0; k < ncols; k++) {
            uint32_t D[4] = {0, 0, 0, 0};
            for (int32_t t = hmap.first[k]; t < hmap.first[k] + hmap.count[k]; t++) {
                const uint8_t* p = &src[size_t(hmap.index[t]) * 4];
                for (int ch = 0; ch < 4; ch++) D[ch] += uint32_t(hmap.weight[t]) * p[ch];
            }
            // Keeps 8 fractional bits: a byte times the unit weight is shifted by 6, and adding
            // bit 5 rounds to nearest. A source value of 100 across the taps gives 1638400 >> 6 =
            // 25600, which is 100 * 256.
            for (int ch = 0; ch < 4; ch++) filtered[s][k * 4 + ch] = uint16_t((D[ch] >> 6) + ((D[ch] >> 5) & 1));
        }
        tag[s] = r;
        return filtered[s].data();
    };
    std::vector<uint32_t> acc(ncols * 4);
    for (size_t jj = 0; jj < vmap.first.size(); jj++) {
        std::fill(acc.begin(), acc.end(), 0);
        for (int32_t t = vmap.first[jj]; t < vmap.first[jj] + vmap.count[jj]; t++) {
            const uint16_t* f = filtered_row(vmap.index[t]);
            const uint32_t wv = uint32_t(vmap.weight[t]);
            for (size_t k = 0; k < ncols * 4; k++) acc[k] += wv * f[k];
        }
        for (size_t k = 0; k < ncols; k++) {
            uint32_t v[4];
            // The sum carries 8 fractional bits from the row pass and 14 from the vertical
            // weights, so it is shifted by 22 after adding half of that, 2^21. The largest sum,
            // 65280 * 16384, stays below 2^32.
            for (int ch = 0; ch < 4; ch++) v[ch] = (acc[k * 4 + ch] + 2097152) >> 22;
            const uint32_t A = std::min<uint32_t>(v[0], 255);
            // Premultiplied pixels must not have a colour above their alpha. The channels are
            // clamped here in case the source or the rounding breaks that.
            const uint32_t R = std::min(v[1], A), G = std::min(v[2], A), B = std::min(v[3], A);
            int32_t x, y;
            if (!place(col_start + int32_t(k), row_start + int32_t(jj), &x, &y)) return false;
            if (x < 0 || y < 0 || x >= rw || y >= rh) return false;
            reinterpret_cast<uint32_t*>(out + ptrdiff_t(y) * ostride)[x] = A << 24 | R << 16 | G << 8 | B;
        }
    }
    cairo_surface_mark_dirty(result);
    return true;
}

// Copies source columns [i0, i1) of rows [j0, j1) to their places in the result
// (same size, flips only): the pixels the unit-weight resampling gives, without it.
bool copy_aligned(const qvl_pixmap* pm, int32_t i0, int32_t i1, int32_t j0, int32_t j1, const Placer& place,
                  cairo_surface_t* result) {
    // Requires a place whose x depends only on i and whose y depends only on j, because two sample
    // points stand for the whole mapping. A quarter turn breaks this and has to go through
    // resample.
    cairo_surface_flush(result);
    uint8_t* out = cairo_image_surface_get_data(result);
    if (!out) return false;
    const int ostride = cairo_image_surface_get_stride(result);
    const int rw = cairo_image_surface_get_width(result), rh = cairo_image_surface_get_height(result);
    // The place of (i0, j0) and of (i0 + 1, j0 + 1) give the directions of both axes.
    int32_t x0, y0, x1, y1;
    // The second point may lie past the range when one column or row is copied; it serves only to
    // find the direction and is not written.
    if (!place(i0, j0, &x0, &y0) || !place(i0 + 1, j0 + 1, &x1, &y1)) return false;
    // Each step is 1, or -1 when flipped. With a flipped width of 10 and the whole image visible,
    // x0 is 9 and x1 is 8, so dx is -1 and the last column lands at 9 - 9 = 0.
    const int32_t dx = x1 - x0, dy = y1 - y0;
    for (int32_t j = j0; j < j1; j++) {
        const int32_t y = y0 + dy * (j - j0);
        if (y < 0 || y >= rh) return false;
        auto* row = reinterpret_cast<uint32_t*>(out + ptrdiff_t(y) * ostride);
        // x runs in a straight line, so checking the two ends of the row covers the pixels between
        // them.
        const int32_t xa = x0, xb = x0 + dx * (i1 - 1 - i0);
        if (std::min(xa, xb) < 0 || std::max(xa, xb) >= rw) return false;
        if (pm->n == 4 && pm->alpha && !pm->bgr) {
            // Premultiplied RGBA, the figure fence's tiles: the same clamps, inline.
            const uint8_t* s = pm->samples + ptrdiff_t(j) * pm->stride + ptrdiff_t(i0) * 4;
            for (int32_t i = i0, x = x0; i < i1; i++, x += dx, s += 4) {
                const uint32_t A = s[3];
                row[x] = A << 24 | std::min<uint32_t>(s[0], A) << 16 | std::min<uint32_t>(s[1], A) << 8 |
                         std::min<uint32_t>(s[2], A);
            }
        } else {
            for (int32_t i = i0, x = x0; i < i1; i++, x += dx) row[x] = pixmap_pixel_prgb(pm, i, j);
        }
    }
    cairo_surface_mark_dirty(result);
    return true;
}

struct Scales {
    double sx, sy;
};
// Source pixels per device pixel along the source's two axes; only the number
// of halving levels depends on them.
Scales halving_scales(double a, double b, double c, double d, double w, double h) {
    // Determinant of the matrix taken per source pixel. For an upright image the results come down
    // to w / |a| and h / |d|: 1000 columns drawn 250 wide give 4. A singular matrix gives 1, which
    // means no halving.
    const double det = (a / w) * (d / h) - (b / w) * (c / h);
    if (det == 0 || std::isnan(det)) return {1, 1};
    return {std::hypot(d / h, b / w) / std::fabs(det), std::hypot(c / h, a / w) / std::fabs(det)};
}

// Returns a new premultiplied surface that the caller must destroy, or null on failure. Cairo
// clears it to transparent.
cairo_surface_t* new_prgb(int w, int h) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    // On failure cairo hands back an error surface rather than null, so the status has to be
    // tested.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    return s;
}

// Draws img so that its full extent fills the unit square under m.
void blit_scaled(cairo_t* cr, cairo_surface_t* img, qvl_matrix m, float alpha, bool smooth) {
    const int w = cairo_image_surface_get_width(img), h = cairo_image_surface_get_height(img);
    cairo_save(cr);
    const cairo_matrix_t cm = {m.a, m.b, m.c, m.d, m.e, m.f};
    cairo_transform(cr, &cm);
    // User space is now in image pixels, so the source surface and the rectangle below can both be
    // given in pixels. The source is set after this because cairo fixes its position with the
    // matrix in force at that time.
    cairo_scale(cr, 1.0 / w, 1.0 / h);
    cairo_set_source_surface(cr, img, 0, 0);
    cairo_pattern_t* pattern = cairo_get_source(cr);
    cairo_pattern_set_filter(pattern, smooth ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);
    // Samples beyond the border repeat the edge pixel, so bilinear filtering does not fade the
    // edges into transparency. The padded source has no end, and the clip below is what confines
    // the paint to the image.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_new_path(cr);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_clip(cr);
    if (alpha < 1)
        cairo_paint_with_alpha(cr, alpha);
    else
        cairo_paint(cr);
    cairo_restore(cr);
}

void blit_at(cairo_t* cr, cairo_surface_t* img, int32_t x, int32_t y, float alpha) {
    cairo_save(cr);
    cairo_set_source_surface(cr, img, x, y);
    // The pixels are already at device size, so they are copied without filtering.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    if (alpha < 1)
        cairo_paint_with_alpha(cr, alpha);
    else
        cairo_paint(cr);
    cairo_restore(cr);
}

// A singular or non-finite matrix would put the cairo context into an error state, which is sticky
// and would suppress later drawing on it as well.
bool drawable(qvl_matrix m) {
    const double det = double(m.a) * m.d - double(m.b) * m.c;
    return std::isfinite(m.a) && std::isfinite(m.b) && std::isfinite(m.c) && std::isfinite(m.d) &&
           std::isfinite(m.e) && std::isfinite(m.f) && det != 0 && std::isfinite(det);
}

}  // namespace

// Gives one pixel as a premultiplied 0xAARRGGBB word. x and y are not checked. A pixmap with one
// or two colour components is read as gray from the first, one with alpha alone gives black, and
// without alpha the pixel is opaque.
uint32_t pixmap_pixel_prgb(const qvl_pixmap* pm, int32_t x, int32_t y) {
    const uint8_t* s = pm->samples + ptrdiff_t(y) * pm->stride + ptrdiff_t(x) * pm->n;
    const int colours = pm->n - (pm->alpha ? 1 : 0);
    const uint32_t A = pm->alpha ? s[pm->n - 1] : 255;
    uint32_t R = 0, G = 0, B = 0;
    if (colours >= 3) {
        R = s[pm->bgr ? 2 : 0];
        G = s[1];
        B = s[pm->bgr ? 0 : 2];
    } else if (colours >= 1) {
        R = G = B = s[0];
    }
    // Restores the premultiplied rule for samples whose colour exceeds their alpha.
    R = std::min(R, A);
    G = std::min(G, A);
    B = std::min(B, A);
    return A << 24 | R << 16 | G << 8 | B;
}

// Lists the sizes of an axis from full size down, halving until at most 2 source pixels fall on an
// output pixel. For n = 1000 and scale 5 the sizes are 1000, 500 and 250, with the remaining scale
// going 5, 2.5, 1.25. The first entry is there even when nothing is halved.
std::vector<AxisLevel> axis_levels(int32_t n, double scale, bool vertical) {
    std::vector<AxisLevel> levels{{n, double(n)}};
    double s = std::max(scale, 1.0);
    while (s > 2 && levels.back().exact > 1) {
        // `exact` may be fractional on the vertical axis while `size` is its whole part: 5 rows
        // become exact 2.5 and size 2, whereas 5 columns become 3. Later ratios use `exact`, and
        // index limits use `size`.
        const double c = levels.back().exact;
        double next;
        if (c >= 16384)
            next = std::max(std::floor(c / 2) - 1, 1.0);
        else
            next = vertical ? std::ceil(c) / 2 : std::ceil(c / 2);
        levels.push_back({std::max(int32_t(next), 1), next});
        // Divides by the step really taken, which is not quite 2 after rounding.
        s /= c / next;
    }
    return levels;
}

// Splits `weight` between the two positions around x: x = 2.25 gives index 2 three quarters and
// index 3 one quarter. Positions outside are moved to the border pixel, so the whole weight is
// kept. `size` must be at least 1.
void bilinear_taps(std::vector<Tap>* taps, double x, int32_t size, double weight) {
    x = std::clamp(x, 0.0, double(size - 1));
    const int32_t i = int32_t(std::floor(x));
    const double f = x - i;
    taps->push_back({i, (1 - f) * weight});
    if (f > 0 && i + 1 < size) taps->push_back({i + 1, f * weight});
}

void axis_map(AxisMap* map, int32_t n, int32_t out, int32_t start, int32_t end, double scale, bool bilinear,
              bool vertical) {
    // For each output position in [start, end), taps are chosen on the smallest level and then
    // traced back to source pixels. The halved images are thus never built; their averaging is
    // folded into the weights.
    const std::vector<AxisLevel> levels = axis_levels(n, scale, vertical);
    const double g = levels.back().exact;
    const int32_t G = levels.back().size;
    std::vector<Tap> taps, next;
    for (int32_t k = start; k < end; k++) {
        taps.clear();
        // With `out` 0 the output is the smallest level itself, one tap per position, and the
        // reduction comes entirely from the steps back up the levels.
        if (out == 0) {
            taps.push_back({k, 1});
        } else {
            const double t = g / std::max(out, 1);
            // Maps pixel centres to pixel centres. With 4 pixels spread over 8, output 3 sits at
            // 3.5 * 0.5 - 0.5 = 1.25 and takes 0.75 of pixel 1 and 0.25 of pixel 2.
            if (bilinear) {
                bilinear_taps(&taps, (k + 0.5) * t - 0.5, G, 1);
            } else {
                int64_t p;
                // Picks the pixel under the output centre, and the lower one when the centre falls
                // on a boundary. Whole sizes use integers to keep this exact: 3 pixels onto 2 give
                // (3 - 1) / 4 = 0 and (9 - 1) / 4 = 2. For fractional sizes a tiny amount is
                // subtracted so that rounding noise does not tip a boundary upward.
                if (g == std::floor(g))
                    p = ((2 * int64_t(k) + 1) * int64_t(g) - 1) / (2 * int64_t(out));
                else
                    p = int64_t(std::ceil((k + 0.5) * t - 0.000000001)) - 1;
                taps.push_back({int32_t(std::clamp<int64_t>(p, 0, G - 1)), 1});
            }
        }
        // Down the levels: each halving step averages pairs of positions.
        for (size_t L = levels.size() - 1; L >= 1; L--) {
            next.clear();
            const double ratio = levels[L - 1].exact / levels[L].exact;
            // With a ratio of 2, index 3 maps to 3.5 * 2 - 0.5 = 6.5, which is half of pixel 6 and
            // half of pixel 7.
            for (const Tap& tp : taps) bilinear_taps(&next, (tp.index + 0.5) * ratio - 0.5, levels[L - 1].size, tp.weight);
            // Sorting brings equal indices together so they can be merged. The weight as second
            // criterion fixes the order in which the doubles are added, and with it the rounding.
            std::sort(next.begin(), next.end(), [](const Tap& x, const Tap& y) {
                return x.index != y.index ? x.index < y.index : x.weight < y.weight;
            });
            taps.clear();
            for (const Tap& tp : next) {
                if (!taps.empty() && taps.back().index == tp.index)
                    taps.back().weight += tp.weight;
                else
                    taps.push_back(tp);
            }
        }
        // Integer weights summing to exactly one unit.
        const int32_t first = int32_t(map->index.size());
        int32_t sum = 0;
        for (const Tap& tp : taps) {
            const int32_t w = int32_t(std::round(tp.weight * kUnit));
            // Taps too light to count are dropped, which saves work in resample; the correction
            // below makes up for their share.
            if (w == 0) continue;
            map->index.push_back(tp.index);
            map->weight.push_back(w);
            sum += w;
        }
        // If rounding dropped every tap, one is kept with weight 0 and receives the full unit
        // below, so the position is not left without a source.
        if (int32_t(map->index.size()) == first && !taps.empty()) {
            map->index.push_back(taps.front().index);
            map->weight.push_back(0);
        }
        int32_t largest = first;
        for (int32_t t = first + 1; t < int32_t(map->weight.size()); t++)
            if (map->weight[t] > map->weight[largest]) largest = t;
        // The largest weight absorbs the rounding error, where it shows least. Three taps of one
        // third round to 5461 each, 16383 in total, so the first becomes 5462. Without an exact
        // sum, flat areas would change in brightness.
        if (largest < int32_t(map->weight.size())) map->weight[largest] += kUnit - sum;
        map->first.push_back(first);
        map->count.push_back(int32_t(map->index.size()) - first);
    }
}

// Handles upright and quarter-turned images by snapping their edges to whole device pixels. False
// means the matrix is of another kind and the caller must draw it itself; true means the image is
// dealt with, even if nothing was visible or decoding failed.
bool draw_image_on_grid(qvl_ctx* ctx, BlDeviceImpl* dev, qvl_image* image, qvl_matrix m, float alpha) {
    const double a = m.a, b = m.b, c = m.c, d = m.d, e = m.e, f = m.f;
    const double mx = std::max({std::fabs(a), std::fabs(b), std::fabs(c), std::fabs(d)});
    if (!(mx > 0)) return true;
    if (!std::isfinite(mx) || !std::isfinite(e) || !std::isfinite(f)) return true;
    // The tolerance follows the size of the matrix: for an image 200 wide, entries up to 0.002
    // count as zero.
    const double eps = mx * 0.00001;
    const bool aligned = std::fabs(b) <= eps && std::fabs(c) <= eps && std::fabs(a) > eps && std::fabs(d) > eps;
    const bool turned = std::fabs(a) <= eps && std::fabs(d) <= eps && std::fabs(b) > eps && std::fabs(c) > eps;
    if (!aligned && !turned) return false;

    const double px = e, py = f;
    // The corner opposite the origin, leaving out the terms that count as zero.
    const double qx = aligned ? e + a : e + c, qy = aligned ? f + d : f + b;
    // Rounds an edge to the nearest pixel boundary. Two images that share an edge get the same
    // boundary, hence no gap and no overlap. The clamp to 2^24 keeps the differences within
    // int32_t.
    auto pos = [](double v) { return std::clamp(std::floor(v + 0.5), -16777216.0, 16777216.0); };
    const double X0 = pos(std::min(px, qx)), X1 = pos(std::max(px, qx));
    const double Y0 = pos(std::min(py, qy)), Y1 = pos(std::max(py, qy));
    // Edges at 10.4 and 30.7 become 10 and 31, a width of 21. An image whose edges round to the
    // same place still gets one pixel.
    const int32_t RW = X1 > X0 ? int32_t(X1 - X0) : 1, RH = Y1 > Y0 ? int32_t(Y1 - Y0) : 1;
    const int32_t W = dev->target->width, H = dev->target->height;
    // [u0, u1) by [v0, v1) is the part of the snapped box that lies on the target, counted from
    // the box's corner. With X0 = -5 the first visible column is u0 = 5.
    const int32_t u0 = int32_t(std::max(-X0, 0.0)), v0 = int32_t(std::max(-Y0, 0.0));
    const int32_t u1 = int32_t(std::min<double>(RW, W - X0)), v1 = int32_t(std::min<double>(RH, H - Y0));
    const int32_t w = image->w, h = image->h;
    if (u0 >= u1 || v0 >= v1 || w < 1 || h < 1) return true;

    // In a quarter turn device x follows the source's rows, so its direction comes from c, and
    // that of device y from b.
    const bool flipx = (aligned ? a : c) < 0, flipy = (aligned ? d : b) < 0;
    const bool smooth = (aligned ? std::fabs(a) : std::fabs(b)) / w <= kMagnifyLimit &&
                        (aligned ? std::fabs(d) : std::fabs(c)) / h <= kMagnifyLimit;
    const Scales sc = halving_scales(a, b, c, d, w, h);
    // Output size along the source's own axes, which are swapped against the device in a quarter
    // turn.
    const int32_t OW = aligned ? RW : RH, OH = aligned ? RH : RW;
    // Output pixel (i, j), in the source's orientation, to its place in the result.
    const Placer place = [=](int32_t i, int32_t j, int32_t* x, int32_t* y) {
        int32_t u = aligned ? i : j, v = aligned ? j : i;
        // Flips are undone in the full box and the window's corner is subtracted afterwards, so
        // the result surface needs to hold only the visible part.
        if (flipx) u = RW - 1 - u;
        if (flipy) v = RH - 1 - v;
        *x = u - u0;
        *y = v - v0;
        return true;
    };
    // The output ranges the window needs.
    auto range = [](int32_t lo, int32_t hi, int32_t size, bool flip, int32_t* start, int32_t* end) {
        *start = flip ? size - hi : lo;
        *end = flip ? size - lo : hi;
    };
    int32_t i0, i1, j0, j1;
    if (aligned) {
        // A flipped axis needs the mirrored range: the window 2 to 6 of a width of 10 comes from
        // outputs 4 to 8, and output 4 lands at 10 - 1 - 4 - 2 = 3.
        range(u0, u1, RW, flipx, &i0, &i1);
        range(v0, v1, RH, flipy, &j0, &j1);
    } else {
        range(v0, v1, RH, flipy, &i0, &i1);
        range(u0, u1, RW, flipx, &j0, &j1);
    }
    const bool copy = OW == w && OH == h;
    // Holds what the resampled pixels depend on. Alpha and the place on the page are left out
    // because they are applied in the final blit, so the same image can be reused at another
    // position.
    const GridKey key{image, RW, RH, int32_t(turned) | int32_t(flipx) << 1 | int32_t(flipy) << 2, int32_t(smooth),
                      u0, v0, u1, v1};
    GridCache& cache = grid_cache();
    // Unscaled copies bypass the cache in both directions: they are not looked up here and not
    // inserted below.
    cairo_surface_t* result = copy ? nullptr : cache.lookup(key);
    bool own = false;
    if (!result) {
        bool ok = false;
        qvl_try(ctx) {
            qvl_pixmap* pm = qvl_get_pixmap_from_image(ctx, image);
            cairo_surface_t* r = new_prgb(u1 - u0, v1 - v0);
            // The index maps and the copy loops are built from the image's stated size, so a
            // decoded pixmap of another size would be read out of bounds. On a mismatch nothing is
            // drawn.
            if (r && pm->w == w && pm->h == h) {
                if (copy && aligned) {
                    // No filtering and no quarter turn: each source pixel is the device
                    // pixel at its place, as the unit-weight resampling below gives it.
                    ok = copy_aligned(pm, i0, i1, j0, j1, place, r);
                } else if (copy) {
                    // No filtering: each source pixel lands on one device pixel.
                    AxisMap hm, vm;
                    // One tap of full weight per column and row. The quarter turn itself is done
                    // by place.
                    for (int32_t k = i0; k < i1; k++) {
                        hm.first.push_back(int32_t(hm.index.size()));
                        hm.count.push_back(1);
                        hm.index.push_back(k);
                        hm.weight.push_back(kUnit);
                    }
                    for (int32_t k = j0; k < j1; k++) {
                        vm.first.push_back(int32_t(vm.index.size()));
                        vm.count.push_back(1);
                        vm.index.push_back(k);
                        vm.weight.push_back(kUnit);
                    }
                    ok = resample(pixmap_rows(pm), w, hm, i0, vm, j0, r, place);
                } else {
                    AxisMap hm, vm;
                    axis_map(&hm, w, OW, i0, i1, sc.sx, smooth, false);
                    axis_map(&vm, h, OH, j0, j1, sc.sy, smooth, true);
                    ok = resample(pixmap_rows(pm), w, hm, i0, vm, j0, r, place);
                }
            }
            qvl_drop_pixmap(ctx, pm);
            if (ok) {
                result = r;
                own = true;
            } else if (r) {
                cairo_surface_destroy(r);
            }
        }
        qvl_catch(ctx) { ok = false; }
        // True even though nothing was drawn, which keeps the caller from trying to decode the
        // same image again.
        if (!ok) return true;
        if (!copy) {
            const uint64_t bytes = uint64_t(u1 - u0) * uint64_t(v1 - v0) * 4;
            cache.insert(ctx, key, result, bytes);
        }
    }
    if (std::getenv("QUARVELLE_FENCE_STATS")) cache.print_stats(stderr);
    blit_at(bl_target_context(dev), result, int32_t(X0) + u0, int32_t(Y0) + v0, qvl_clamp_unit(alpha));
    // Releases the reference made by new_prgb; a surface that came from the lookup is not ours to
    // destroy.
    if (own) cairo_surface_destroy(result);
    return true;
}

void blit_image_maybe_tile(BlDeviceImpl* dev, qvl_image*, cairo_surface_t* converted, qvl_matrix m, float alpha,
                           const TileKey* key) {
    // Draws an already converted image under any invertible matrix and, given a key, may keep the
    // finished pixels as a tile. `converted` stays with the caller.
    if (!drawable(m)) return;
    alpha = qvl_clamp_unit(alpha);
    const int W = cairo_image_surface_get_width(converted), H = cairo_image_surface_get_height(converted);
    // Device bounds of the unit square, cut to the target: nothing to draw outside it.
    const qvl_rect box = qvl_transform_rect({0, 0, 1, 1}, m);
    // Limits the bounds before they are converted to int32_t, where a huge value would be
    // undefined.
    auto cl = [](double v) { return std::clamp(v, -16777216.0, 16777216.0); };
    const int32_t bx0 = int32_t(std::max(cl(std::floor(box.x0)), 0.0));
    const int32_t by0 = int32_t(std::max(cl(std::floor(box.y0)), 0.0));
    const int32_t bx1 = int32_t(std::min(cl(std::ceil(box.x1)), double(dev->target->width)));
    const int32_t by1 = int32_t(std::min(cl(std::ceil(box.y1)), double(dev->target->height)));
    if (bx0 >= bx1 || by0 >= by1) return;

    // Halve a strongly shrunk image first.
    const Scales sc = halving_scales(m.a, m.b, m.c, m.d, W, H);
    const int32_t RW = axis_levels(W, sc.sx, false).back().size, RH = axis_levels(H, sc.sy, true).back().size;
    cairo_surface_t* drawn = converted;
    cairo_surface_t* reduced = nullptr;
    // If the smaller surface cannot be made or filled, the full-size image is drawn instead; the
    // result is coarser, but the image still appears.
    if ((RW != W || RH != H) && (reduced = new_prgb(RW, RH))) {
        AxisMap hm, vm;
        axis_map(&hm, W, 0, 0, RW, sc.sx, true, false);
        axis_map(&vm, H, 0, 0, RH, sc.sy, true, true);
        const Placer place = [](int32_t i, int32_t j, int32_t* x, int32_t* y) {
            *x = i;
            *y = j;
            return true;
        };
        cairo_surface_flush(converted);
        if (cairo_image_surface_get_data(converted) &&
            resample(surface_rows(converted), W, hm, 0, vm, 0, reduced, place))
            drawn = reduced;
    }
    // Smooth unless an image pixel grows beyond 4/3 of a device pixel.
    const double p = (double(m.a) * m.a + double(m.b) * m.b) / (double(W) * W);
    const double q = (double(m.c) * m.c + double(m.d) * m.d) / (double(H) * H);
    const double r = (double(m.a) * m.c + double(m.b) * m.d) / (double(W) * H);
    const double D = std::sqrt(std::max((p + q) * (p + q) - 4 * (p * q - r * r), 0.0));
    const double big = (p + q) / 2 + D / 2, small = std::max((p + q) / 2 - D / 2, 0.0);
    const bool smooth = std::sqrt(big) <= kMagnifyLimit && std::sqrt(small) <= kMagnifyLimit;

    cairo_t* cr = bl_target_context(dev);
    const int64_t area = int64_t(bx1 - bx0) * (by1 - by0);
    ImgCache* cache = dev->cache;
    // Only areas of at least 65536 pixels, such as 256 by 256, are worth a tile, and only while
    // the budget has room at 4 bytes per pixel.
    if (key && cache && area >= 65536 && cache->tile_bytes + uint64_t(area) * 4 <= ImgCache::kTileBudget) {
        cairo_surface_t* tile = new_prgb(bx1 - bx0, by1 - by0);
        if (tile) {
            cairo_t* tc = cairo_create(tile);
            // Shifts device space so that the corner of the visible bounds becomes the tile's
            // origin; m is applied on top unchanged.
            cairo_translate(tc, -bx0, -by0);
            blit_scaled(tc, drawn, m, alpha, smooth);
            cairo_destroy(tc);
            cairo_surface_flush(tile);
            // Alpha has already gone into the tile, so it is painted at 1 here and on later hits.
            // This is why the key includes alpha.
            blit_at(cr, tile, bx0, by0, 1);
            cache->tile_bytes += uint64_t(area) * 4;
            // Once inserted, the tile belongs to the cache. If the key was already present the new
            // surface has no owner and is destroyed.
            auto [it, inserted] = cache->tiles.emplace(*key, ImgTile{tile, bx0, by0});
            if (!inserted) cairo_surface_destroy(tile);
            if (reduced) cairo_surface_destroy(reduced);
            return;
        }
    }
    blit_scaled(cr, drawn, m, alpha, smooth);
    if (reduced) cairo_surface_destroy(reduced);
}

// Tries the cheapest way first: the snapped grid path, then a finished tile, then an already
// converted surface, and last decoding. The first one that applies ends the call.
void fill_image_core(qvl_ctx* ctx, BlDeviceImpl* dev, qvl_image* image, qvl_matrix m, float alpha) {
    dev->stats->fill_image++;
    if (draw_image_on_grid(ctx, dev, image, m, alpha)) return;
    ImgCache* cache = dev->cache;
    // The matrix is compared in steps of 1/65536, so placements that differ by less can share a
    // tile.
    TileKey key{image, {fixed16(m.a), fixed16(m.b), fixed16(m.c), fixed16(m.d), fixed16(m.e), fixed16(m.f)},
                alpha_byte(alpha)};
    if (cache) {
        auto tile = cache->tiles.find(key);
        if (tile != cache->tiles.end()) {
            blit_at(bl_target_context(dev), tile->second.image, tile->second.x, tile->second.y, 1);
            return;
        }
        auto conv = cache->converted.find(image);
        if (conv != cache->converted.end()) {
            blit_image_maybe_tile(dev, image, conv->second, m, alpha, &key);
            return;
        }
    }
    qvl_try(ctx) {
        qvl_pixmap* pm = qvl_get_pixmap_from_image(ctx, image);
        cairo_surface_t* s = new_prgb(pm->w, pm->h);
        if (s) {
            cairo_surface_flush(s);
            uint8_t* data = cairo_image_surface_get_data(s);
            const int stride = cairo_image_surface_get_stride(s);
            for (int32_t y = 0; y < pm->h; y++) {
                uint32_t* row = reinterpret_cast<uint32_t*>(data + ptrdiff_t(y) * stride);
                // The conversion does not depend on the matrix, so the surface can serve later
                // placements of the same image.
                for (int32_t x = 0; x < pm->w; x++) row[x] = pixmap_pixel_prgb(pm, x, y);
            }
            cairo_surface_mark_dirty(s);
            blit_image_maybe_tile(dev, image, s, m, alpha, cache ? &key : nullptr);
            if (cache) {
                // The cache takes over the surface, and the entry gets its own reference to the
                // image because it is found by that pointer. This comes after drawing, so s is
                // alive in both branches until it has been used.
                cache->converted.emplace(qvl_keep_image(ctx, image), s);
            } else {
                cairo_surface_destroy(s);
            }
        }
        qvl_drop_pixmap(ctx, pm);
    }
    qvl_catch(ctx) {
        // An image that cannot be decoded leaves no trace; the page goes on.
    }
}
