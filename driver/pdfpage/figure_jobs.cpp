// Figure flattening jobs and the figure child mode (state note in
// figure_jobs.h): the parent starts, polls and stops the child and caches what
// it answers; the child renders one job through the fence and writes the
// answer file; both share the render encoding.
#include "figure_jobs.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "fence_tmp.h"
#include "fig_import.h"
#include "image_embed.h"
#include "pdfium_fence.h"
#include "pictures.h"
#include "platform.h"

namespace {

// The child process in progress and what is needed to collect its result. The image is held by its
// own reference from fj_start until fj_end drops it. Both paths begin as empty strings because the
// failure path of fj_start hands them to fence_tmp_remove even when no file was created yet.
struct running_job {
    uint64_t key = 0;
    qvl_image* image = nullptr;
    float scale = 0;
    qvl_job* job = nullptr;
    uint64_t started_ns = 0;
    bool waited = false;
    char job_path[4096] = {0};
    char answer_path[4096] = {0};
};

// A render still waiting for its turn. The entry owns one image reference, so whoever removes it
// from fq must drop that reference, or pass it on and drop it later as pdfpage_idle_step does.
struct queued {
    uint64_t key;
    qvl_image* image;
    float scale;
};

// At most one job runs at a time, held here, and null means idle. The requests in fq wait behind
// it, oldest at the front.
running_job* fj = nullptr;
std::deque<queued> fq;
std::string child_program;

constexpr size_t QUEUE_MAX = 32;
// Shared by both ends of the answer format: answer_write refuses a header line that does not fit
// in this size, and answer_parse looks for the newline within this many bytes.
constexpr size_t HEADER_MAX = 128;

// The time limit in milliseconds for one child. Unset, empty, zero or any non-digit gives the
// default: "2500" yields 2500, while "25s" yields 120000.
long long render_limit_ms() {
    const char* s = std::getenv("QUARVELLE_PDFPAGE_FIGURE_RENDER_MAX_MS");
    if (!s || !*s) return 120000;
    long long v = 0;
    for (const char* p = s; *p; p++) {
        // The size test runs before the multiplication, so v stays near 10^12 at the most and a
        // long row of digits cannot overflow.
        if (*p < '0' || *p > '9' || v > 100000000000ll) return 120000;
        v = v * 10 + (*p - '0');
    }
    return v > 0 ? v : 120000;
}

// A render entry marked failed and done, with status 0 (a render problem never fails a
// page by itself).
void mark_failed(rc_entry* e) {
    // The zero status is written after rc_done so that it is the final value, whatever rc_done
    // leaves there.
    e->failed = 1;
    rc_done(e);
    e->status = 0;
}

// The entry under the key, failed (figure class when it is new).
void cache_failed(uint64_t key) {
    rc_entry* e = rc_lookup(key);
    if (!e) e = rc_insert(key, RC_FIGURE);
    mark_failed(e);
}

// A plane's bytes once inflated must be exactly `expected`.
bool inflates_to(const unsigned char* data, size_t len, uint64_t expected) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    unsigned char chunk[65536];
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = uInt(len);
    uint64_t total = 0;
    int rc = Z_OK;
    // The output is counted and thrown away chunk by chunk. The loop ends once the total passes
    // the expected size, so a small stream that expands enormously costs at most about one chunk
    // more than a correct one.
    while (rc == Z_OK && total <= expected) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        total += sizeof chunk - z.avail_out;
        // No output and no input left means the stream is cut short. Leaving with Z_OK makes the
        // final test fail.
        if (rc == Z_OK && z.avail_out == sizeof chunk && z.avail_in == 0) break;
    }
    inflateEnd(&z);
    // Three things must hold: the stream reached its own end, the size is exact, and no bytes
    // trail behind it.
    return rc == Z_STREAM_END && total == expected && z.avail_in == 0;
}

// A strict decimal field of the header: digits only, then the separator.
bool field(const char** p, const char* end, char sep, uint64_t max, uint64_t* out) {
    const char* q = *p;
    uint64_t v = 0;
    if (q >= end || *q < '0' || *q > '9') return false;
    while (q < end && *q >= '0' && *q <= '9') {
        v = v * 10 + uint64_t(*q - '0');
        // Checking after each digit keeps v small: with a maximum of 2^40 the next multiplication
        // by ten stays far inside 64 bits.
        if (v > max) return false;
        q++;
    }
    if (q >= end || *q != sep) return false;
    *p = q + 1;
    *out = v;
    return true;
}

// The dictionary text is the record of whether a plane carries filter bytes. The entry has no
// separate flag, so plane_dict must go on writing this key exactly when the predictor was used.
bool has_predictor(const char* dict) { return std::strstr(dict, "/Predictor") != nullptr; }

}  // namespace

// The tolerance is relative to the first scale, but never below 0.0001. With a = 2 it is 0.0002,
// so 2 and 2.0001 count as equal; with a = 0.5 it is still 0.0001.
bool same_scale(float a, float b) { return std::fabs(double(a) - b) <= std::max(double(a), 1.0) * 1e-4; }

namespace {

// The dictionary of one deflated 8-bit image plane, with the Up-predictor parameters
// when the plane was written with them.
void plane_dict(char* out, size_t size, int width, int height, const char* space, int colors, int predictor) {
    char parms[128] = "";
    if (predictor)
        std::snprintf(parms, sizeof parms, "/DecodeParms<</Predictor 15/Colors %d/BitsPerComponent 8/Columns %d>>",
                      colors, width);
    std::snprintf(out, size,
                  "/Type/XObject/Subtype/Image/Width %d/Height %d/ColorSpace/%s/BitsPerComponent 8/Filter/"
                  "FlateDecode%s",
                  width, height, space, parms);
}

}  // namespace

// Needs width, height and the mask length set beforehand. An empty mask leaves mask_dict empty,
// which is how an opaque figure is expressed.
void figure_dicts(rc_entry* e, int rgb_predictor, int alpha_predictor) {
    plane_dict(e->dict, sizeof e->dict, e->width, e->height, "DeviceRGB", 3, rgb_predictor);
    e->mask_dict[0] = 0;
    if (e->mask.len)
        plane_dict(e->mask_dict, sizeof e->mask_dict, e->width, e->height, "DeviceGray", 1, alpha_predictor);
}

// Compresses the plane twice, plain and with each row stored as its difference from the row above,
// and keeps the smaller result. Returns 0 if the plain form cannot be made; trouble with the
// second form just leaves the plain one in place. *predictor tells the caller which form won, and
// the dictionary must agree with it.
int deflate_figure(const unsigned char* plane, int width, int height, int components, vb* out, int* predictor) {
    *predictor = 0;
    const size_t row = size_t(width) * size_t(components);
    if (!deflate_buf(plane, row * size_t(height), out)) return 0;
    std::vector<unsigned char> up;
    vb predicted;
    try {
        up.resize((row + 1) * size_t(height));
    } catch (const std::bad_alloc&) {
        return 1;  // the plain form stands
    }
    for (size_t y = 0; y < size_t(height); y++) {
        unsigned char* d = up.data() + y * (row + 1);
        const unsigned char* s = plane + y * row;
        // Each PNG-style row starts with its filter type, 2 for Up, hence the extra byte per row.
        d[0] = 2;
        // Differences wrap modulo 256: 5 under 7 is stored as 254, and the decoder's addition
        // wraps back to 5. The first row has nothing above it, so it is stored unchanged.
        for (size_t x = 0; x < row; x++) d[1 + x] = uint8_t(s[x] - (y ? s[x - row] : 0));
    }
    if (deflate_buf(up.data(), up.size(), &predicted) && predicted.len < out->len) {
        // After the swap, predicted holds the losing buffer, so the one vb_free below releases the
        // right one in either case.
        std::swap(*out, predicted);
        *predictor = 1;
    }
    vb_free(&predicted);
    return out->error ? 0 : 1;
}

// Turns a pixmap into the two compressed planes of an entry: RGB with alpha divided out, and a
// mask if some pixel is not opaque. Failure is reported through e->failed. It does not call
// rc_done, which is left to callers whose entry lives in the cache.
void figure_encode(rc_entry* e, const qvl_pixmap* pix) {
    if (!pix || pix->w < 1 || pix->h < 1 || pix->n < 1) {
        e->failed = 1;
        return;
    }
    const int w = pix->w, h = pix->h;
    const int colours = pix->alpha ? pix->n - 1 : pix->n;
    std::vector<unsigned char> rgb, alpha;
    std::vector<uint8_t> coloured;
    try {
        rgb.resize(size_t(w) * size_t(h) * 3);
        alpha.resize(size_t(w) * size_t(h));
    } catch (const std::bad_alloc&) {
        e->failed = 1;
        return;
    }
    bool translucent = false;
    for (int y = 0; y < h; y++) {
        const unsigned char* s = pix->samples + ptrdiff_t(y) * pix->stride;
        for (int x = 0; x < w; x++, s += pix->n) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            const int a = pix->alpha ? s[pix->n - 1] : 255;
            // Fewer than three colour components are spread out: a grey pixmap repeats its single
            // value in red, green and blue.
            int c[3] = {s[0], s[colours > 1 ? 1 : 0], s[colours > 2 ? 2 : 0]};
            if (pix->bgr) std::swap(c[0], c[2]);
            // Undoes premultiplication with rounding. For a = 128 and v = 64 this gives (64 +
            // 16320) / 128 = 128. Alpha 0 is skipped to avoid dividing by zero, and 255 would
            // change nothing.
            for (int& v : c)
                if (a > 0 && a < 255) v = std::min(255, (a / 2 + v * 255) / a);
            rgb[i * 3] = uint8_t(c[0]), rgb[i * 3 + 1] = uint8_t(c[1]), rgb[i * 3 + 2] = uint8_t(c[2]);
            alpha[i] = uint8_t(a);
            translucent = translucent || a != 255;
        }
    }
    if (translucent) {
        // Colour bleeds into fully transparent pixels so that filtering and
        // resampling pull no dark fringes in.
        try {
            coloured.resize(alpha.size());
        } catch (const std::bad_alloc&) {
            e->failed = 1;
            return;
        }
        for (size_t i = 0; i < alpha.size(); i++) coloured[i] = alpha[i] > 0;
        auto take = [&](size_t to, size_t from) {
            std::memcpy(&rgb[to * 3], &rgb[from * 3], 3);
            coloured[to] = 1;
        };
        // The forward pass copies from the left, else from above. Filled pixels count as coloured
        // at once, so a colour travels along the whole row and down the columns in a single pass.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const size_t i = size_t(y) * size_t(w) + size_t(x);
                if (coloured[i]) continue;
                if (x > 0 && coloured[i - 1]) take(i, i - 1);
                else if (y > 0 && coloured[i - size_t(w)]) take(i, i - size_t(w));
            }
        // The reverse pass reaches what lies to the left of or above the coloured pixels. Together
        // the two passes fill every pixel, unless the whole image is transparent; then nothing
        // changes. Alpha itself is never touched.
        for (int y = h - 1; y >= 0; y--)
            for (int x = w - 1; x >= 0; x--) {
                const size_t i = size_t(y) * size_t(w) + size_t(x);
                if (coloured[i]) continue;
                if (x + 1 < w && coloured[i + 1]) take(i, i + 1);
                else if (y + 1 < h && coloured[i + size_t(w)]) take(i, i + size_t(w));
            }
    }
    int rgb_up = 0, alpha_up = 0;
    if (!deflate_figure(rgb.data(), w, h, 3, &e->data, &rgb_up)) e->failed = 1;
    if (translucent && !deflate_figure(alpha.data(), w, h, 1, &e->mask, &alpha_up)) e->failed = 1;
    e->width = w;
    e->height = h;
    figure_dicts(e, rgb_up, alpha_up);
}

// Returns the cached render, or a reduced copy when the target is smaller in either direction. The
// reduced copy is cached under a key made from the render key and both target sizes. On failure it
// returns null with a page status set.
rc_entry* figure_render_for(qvl_ctx* ctx, uint64_t render_key, int target_w, int target_h) {
    rc_entry* e = rc_lookup(render_key);
    if (!e || e->failed) {
        pd_set_status(e && e->status ? e->status : PDFPAGE_WRITER_ERROR);
        return nullptr;
    }
    if (!(target_w < e->width || target_h < e->height)) return e;
    const uint64_t key = fnv1a_u32(fnv1a_u32(render_key, uint32_t(target_w)), uint32_t(target_h)) ^ 0x17;
    // A reduction that failed earlier is answered from its entry, without decoding again.
    if (rc_entry* hit = rc_lookup(key)) {
        if (!hit->failed) return hit;
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return nullptr;
    }
    figure_render fr;
    fr.width = e->width;
    fr.height = e->height;
    fr.rgb = e->data;
    fr.rgb_up = has_predictor(e->dict);
    fr.alpha = e->mask;
    fr.alpha_up = e->mask.len && has_predictor(e->mask_dict);
    qvl_pixmap* pix = figure_decode(ctx, &fr);
    // Each side is limited separately, so nothing is enlarged: an 800 by 600 render with a 400 by
    // 900 target becomes 400 by 600.
    const int w = std::min(e->width, target_w), h = std::min(e->height, target_h);
    unsigned char* reduced = pix ? box_reduce(pix, w, h) : nullptr;
    rc_entry* r = rc_insert(key, RC_GENERAL);
    if (reduced) {
        qvl_pixmap small{};
        small.w = w, small.h = h, small.n = pix->n, small.alpha = pix->alpha;
        small.stride = ptrdiff_t(w) * pix->n;
        small.samples = reduced;
        figure_encode(r, &small);
    } else {
        r->failed = 1;
    }
    std::free(reduced);
    if (pix) qvl_drop_pixmap(ctx, pix);
    if (r->failed || r->data.error || r->mask.error) pd_set_status(PDFPAGE_WRITER_ERROR);
    rc_done(r);
    return r->failed ? nullptr : r;
}

// Appends the file to out and refuses 2 GiB or more. After a failure out may hold part of the
// file, so the caller frees it either way.
bool read_file(const char* path, vb* out) {
    FILE* f = qvl_fopen(path, "rb");
    if (!f) return false;
    unsigned char block[65536];
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(block, 1, sizeof block, f);
        if (n > 0) {
            if (out->len + n >= (uint64_t(1) << 31)) {
                ok = false;
                break;
            }
            vb_put(out, block, n);
        }
        // A short block means end of file or an error, and ferror tells which. A file that is an
        // exact multiple of the block size takes one more read, which returns zero.
        if (n < sizeof block) {
            ok = !std::ferror(f);
            break;
        }
    }
    std::fclose(f);
    return ok && !out->error;
}

// Checks the child's answer completely before touching the entry: header fields, total length,
// then the inflated size of each plane. If copying runs out of memory the entry may be partly
// filled, and fj_poll clears it.
bool answer_parse(const unsigned char* data, size_t len, rc_entry* e) {
    if (!data || len < 8) return false;
    const unsigned char* nl = static_cast<const unsigned char*>(std::memchr(data, '\n', std::min(len, HEADER_MAX)));
    if (!nl || len < 8 || std::memcmp(data, "QVLFIG1 ", 8) != 0) return false;
    const char* p = reinterpret_cast<const char*>(data) + 8;
    // The end includes the newline, because the last field needs it as its separator.
    const char* end = reinterpret_cast<const char*>(nl) + 1;
    uint64_t w, h, rgb_up, alpha_up, rgb_len, alpha_len;
    if (!field(&p, end, ' ', FIGURE_RENDER_MAX_SIDE, &w) || !field(&p, end, ' ', FIGURE_RENDER_MAX_SIDE, &h) ||
        !field(&p, end, ' ', 1, &rgb_up) || !field(&p, end, ' ', 1, &alpha_up) ||
        !field(&p, end, ' ', uint64_t(1) << 40, &rgb_len) || !field(&p, end, '\n', uint64_t(1) << 40, &alpha_len))
        return false;
    if (w < 1 || h < 1 || rgb_len == 0) return false;
    const uint64_t header = uint64_t(end - reinterpret_cast<const char*>(data));
    // Every length is below 2^41, so the sum cannot wrap.
    if (header + rgb_len + alpha_len != uint64_t(len)) return false;
    const unsigned char* rgb = data + header;
    const unsigned char* alpha = rgb + rgb_len;
    // A filtered row has one byte more. For 10 by 4 pixels the RGB plane must inflate to 120
    // bytes, or 124 with the predictor; the alpha plane to 40 or 44.
    if (!inflates_to(rgb, size_t(rgb_len), h * (w * 3 + rgb_up))) return false;
    if (alpha_len && !inflates_to(alpha, size_t(alpha_len), h * (w + alpha_up))) return false;
    e->data.len = e->mask.len = 0;
    vb_put(&e->data, rgb, size_t(rgb_len));
    if (alpha_len) vb_put(&e->mask, alpha, size_t(alpha_len));
    if (e->data.error || e->mask.error) return false;
    e->width = int(w);
    e->height = int(h);
    figure_dicts(e, int(rgb_up), int(alpha_up));
    return true;
}

bool answer_write(const char* path, const rc_entry* e, int rgb_predictor, int alpha_predictor) {
    // This mode opens an existing file and does not truncate it. The parent has created the file
    // in fj_start before the child runs.
    FILE* f = qvl_fopen(path, "r+b");
    if (!f) return false;
    char header[HEADER_MAX];
    const int n = std::snprintf(header, sizeof header, "QVLFIG1 %d %d %d %d %zu %zu\n", e->width, e->height,
                                rgb_predictor, alpha_predictor, size_t(e->data.len), size_t(e->mask.len));
    bool ok = n > 0 && size_t(n) < sizeof header && std::fwrite(header, 1, size_t(n), f) == size_t(n) &&
              std::fwrite(e->data.data, 1, size_t(e->data.len), f) == e->data.len &&
              (e->mask.len == 0 || std::fwrite(e->mask.data, 1, size_t(e->mask.len), f) == e->mask.len);
    // Buffered bytes may fail to reach the disk only at closing, so the result of fclose counts
    // too. It is called first so that the file is closed even after a failed write.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

void fj_set_child_program(const char* path) { child_program = path ? path : ""; }

bool fj_running() { return fj != nullptr; }
uint64_t fj_key() { return fj ? fj->key : 0; }
float fj_scale() { return fj ? fj->scale : 0; }
bool fj_waited() { return fj && fj->waited; }
void fj_set_waited() {
    if (fj) fj->waited = true;
}

// Call it only while no job runs, since fj is overwritten on success. It writes the job file,
// creates the answer file and starts the child. On failure the key is cached as failed, so the
// figure is not tried again and again.
bool fj_start(qvl_ctx* ctx, uint64_t key, qvl_image* image, float scale) {
    running_job* job = new (std::nothrow) running_job;
    char line[512];
    const unsigned char* bytes = nullptr;
    size_t length = 0;
    char exe[4096];
    bool ok = job && pdfium_fence_figure_job(ctx, image, line, sizeof line, &bytes, &length);
    if (ok) {
        if (!child_program.empty() && child_program.size() < sizeof exe) std::strcpy(exe, child_program.c_str());
        else ok = qvl_exe_path(exe);
    }
    ok = ok && fence_tmp_create(job->job_path, sizeof job->job_path) &&
         fence_tmp_create(job->answer_path, sizeof job->answer_path);
    if (ok) {
        FILE* f = qvl_fopen(job->job_path, "wb");
        ok = f != nullptr;
        if (f) {
            ok = std::fwrite(bytes, 1, length, f) == length;
            ok = std::fclose(f) == 0 && ok;
        }
    }
    if (ok) {
        char flag[] = "--pdfpage-render-figure";
        // The child mode receives the last three of these as its own arguments, in this order: job
        // file, answer file, job line.
        char* argv[] = {exe, flag, job->job_path, job->answer_path, line, nullptr};
        char* env[] = {nullptr};
        job->job = qvl_job_start(argv, env);
        ok = job->job != nullptr;
    }
    if (!ok) {
        std::fprintf(stderr, "[pdfpage] a figure's render could not start: it is not flattened\n");
        if (job) {
            fence_tmp_remove(job->job_path);
            fence_tmp_remove(job->answer_path);
        }
        delete job;
        try {
            cache_failed(key);
        } catch (const std::bad_alloc&) {
            pd_set_status(PDFPAGE_WRITER_ERROR);
        }
        return false;
    }
    job->key = key;
    // The job takes its own reference, so the caller still drops the one it holds.
    job->image = qvl_keep_image(ctx, image);
    job->scale = scale;
    job->started_ns = qvl_monotonic_ns();
    fj = job;
    return true;
}

void fj_end(qvl_ctx* ctx) {
    if (!fj) return;
    qvl_job_free(fj->job);
    fence_tmp_remove(fj->job_path);
    fence_tmp_remove(fj->answer_path);
    qvl_drop_image(ctx, fj->image);
    delete fj;
    fj = nullptr;
}

// Waits up to ms for the child and returns 1 once the job is over, whether it succeeded, failed or
// ran out of time; 0 means still running or no job. The outcome goes into the cache and fj_end has
// run by then.
int fj_poll(qvl_ctx* ctx, int ms) {
    if (!fj) return 0;
    const long long limit = render_limit_ms();
    const long long age = (long long)((qvl_monotonic_ns() - fj->started_ns) / 1000000ull);
    const long long left = std::max(0ll, limit - age);
    int status = -1;
    // The wait never goes beyond the time limit: with a limit of 120000 ms, an age of 119950 and
    // ms = 200, it waits 50 ms.
    if (!qvl_job_wait(fj->job, int(std::min<long long>(std::max(ms, 0), left)), &status)) {
        const long long now = (long long)((qvl_monotonic_ns() - fj->started_ns) / 1000000ull);
        if (now < limit) return 0;
        std::fprintf(stderr, "[pdfpage] a figure's render still ran after %lld ms: stopped, it is not flattened\n",
                     now);
        status = -1;
    }
    const uint64_t key = fj->key;
    try {
        rc_entry* e = rc_lookup(key);
        // An older entry under this key is replaced, so nothing of it mixes with the new answer.
        if (e) rc_free(e);
        e = rc_insert(key, RC_FIGURE);
        vb answer;
        bool good = status == 0 && read_file(fj->answer_path, &answer) &&
                    answer_parse(answer.data, size_t(answer.len), e);
        vb_free(&answer);
        if (!good) std::fprintf(stderr, "[pdfpage] a figure's render failed (%d): it is not flattened\n", status);
        fence_figure_info info;
        if (!good || !pdfium_fence_figure_of(ctx, fj->image, &info)) {
            // Whatever the answer put in the entry is dropped.
            vb_free(&e->data);
            vb_free(&e->mask);
            mark_failed(e);
        } else {
            rc_done(e);
            // A second entry, under a key made from the figure's info, points to the render that
            // finished last. A link already marked failed is left alone.
            const uint64_t any = figure_any_dpi_key(&info);
            rc_entry* link = rc_lookup(any);
            if (!link) {
                link = rc_insert(any, RC_FIGURE);
                rc_done(link);
            }
            if (!link->failed) link->link_key = key;
        }
    } catch (const std::bad_alloc&) {
        // Nothing cached: the figure is asked for again by a later write.
    }
    fj_end(ctx);
    return 1;
}

// Removes a waiting request and drops its image reference; true means it was queued. A running job
// is not looked at.
bool fq_take(qvl_ctx* ctx, uint64_t key) {
    for (auto it = fq.begin(); it != fq.end(); ++it)
        if (it->key == key) {
            qvl_drop_image(ctx, it->image);
            fq.erase(it);
            return true;
        }
    return false;
}

// A key already running or waiting is ignored, so one figure is not rendered twice for the same
// key. When the queue is full the oldest request is discarded to make room.
void fq_push(qvl_ctx* ctx, uint64_t key, qvl_image* image, float scale) {
    if (fj && fj->key == key) return;
    for (const queued& q : fq)
        if (q.key == key) return;
    if (fq.size() >= QUEUE_MAX) {
        qvl_drop_image(ctx, fq.front().image);
        fq.pop_front();
    }
    fq.push_back({key, qvl_keep_image(ctx, image), scale});
}

void figure_jobs_reset(qvl_ctx* ctx) {
    for (const queued& q : fq) qvl_drop_image(ctx, q.image);
    fq.clear();
    fj_end(ctx);
}

bool pdfpage_idle_pending() { return fj != nullptr || !fq.empty(); }

bool pdfpage_render_pending(uint64_t key) {
    if (fj && fj->key == key) return true;
    for (const queued& q : fq)
        if (q.key == key) return true;
    return false;
}

bool pdfpage_flatten_available() { return fence_tmp_available() != 0; }

// One small step of background work that does not wait for the child. Requests and a job for
// another scale are discarded first, then the running job is polled or the next request started.
// Returns 1 when a request was settled, 0 when there is nothing to report yet.
int pdfpage_idle_step(qvl_ctx* ctx, float scale) {
    for (auto it = fq.begin(); it != fq.end();) {
        if (same_scale(scale, it->scale)) {
            ++it;
            continue;
        }
        qvl_drop_image(ctx, it->image);
        it = fq.erase(it);
    }
    if (fj) {
        if (same_scale(scale, fj->scale)) return fj_poll(ctx, 0);
        fj_end(ctx);
    }
    if (fq.empty()) return 0;
    const queued q = fq.front();
    fq.pop_front();
    // The key got an entry while it was waiting, so starting a child would repeat the work.
    if (rc_lookup(q.key)) {
        qvl_drop_image(ctx, q.image);
        return 1;
    }
    bool started = false;
    try {
        started = fj_start(ctx, q.key, q.image, q.scale);
    } catch (const std::bad_alloc&) {
    }
    // Releases the reference the queue held. A started job has its own, so this is right on
    // success and on failure.
    qvl_drop_image(ctx, q.image);
    return started ? 0 : 1;
}

// The child's side of fj_start. The exit code names the stage that failed: 2 arguments, 3 reading
// the job, 4 rendering, 5 encoding or writing. The parent reads the answer file only after a 0 and
// prints any other code.
int pdfpage_render_figure_main(qvl_ctx* ctx, int argc, char** argv) {
    if (argc != 3) return 2;
    vb job;
    if (!read_file(argv[0], &job)) {
        vb_free(&job);
        return 3;
    }
    qvl_pixmap* pix = pdfium_fence_render_job(ctx, job.data, size_t(job.len), argv[2]);
    vb_free(&job);
    if (!pix) return 4;
    // This entry lives on the stack outside the cache, so its two buffers are freed by hand below.
    rc_entry e;
    figure_encode(&e, pix);
    qvl_drop_pixmap(ctx, pix);
    const bool ok = !e.failed && !e.data.error && !e.mask.error &&
                    answer_write(argv[1], &e, has_predictor(e.dict), e.mask.len && has_predictor(e.mask_dict));
    vb_free(&e.data);
    vb_free(&e.mask);
    return ok ? 0 : 5;
}
