// Image embedding: a picture drawn on the page becomes an image XObject whose
// encoding is kept in the resource cache. A file's own compressed data is kept
// when the PDF can carry it unchanged (8-bit JPEG frames, simple PNG IDAT);
// otherwise the pixels are decoded, reduced with an exact box filter when the
// page's caps ask for fewer pixels, and deflated.
//
// State: the image memo (process-wide, main thread only) maps an image object
// to its content fingerprint and holds one reference to each image. It grows
// by image_fingerprint up to kMemoMax pairs, is emptied whole when a new pair
// would exceed that, and by image_memo_clear (pdfpage_forget_images,
// pdfpage_reset). Invariant: every pair's image reference is released exactly
// once, when the pair leaves the memo.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "image_embed.h"
#include "pdfpage_internal.h"

namespace {

constexpr size_t kMemoMax = 256;
std::vector<std::pair<qvl_image*, uint64_t>> im_memo;

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
int be16(const unsigned char* p) { return p[0] << 8 | p[1]; }

// The image's stored file bytes (length 0 without them).
size_t stored_bytes(qvl_ctx* ctx, qvl_image* image, unsigned char** data) {
    *data = nullptr;
    if (!image->file_bytes) return 0;
    return qvl_buffer_get_storage(ctx, image->file_bytes, data);
}

// The pixmap of an image, or null when decoding fails.
qvl_pixmap* pixmap_of(qvl_ctx* ctx, qvl_image* image) {
    qvl_pixmap* pix = nullptr;
    qvl_try(ctx) { pix = qvl_get_pixmap_from_image(ctx, image); }
    qvl_catch(ctx) { pix = nullptr; }
    return pix;
}

uint64_t compute_fingerprint(qvl_ctx* ctx, qvl_image* image) {
    unsigned char* bytes;
    const size_t n = stored_bytes(ctx, image, &bytes);
    if (n > 0) return fnv1a(FNV_BASIS, bytes, n);
    uint64_t h = FNV_BASIS;
    qvl_pixmap* pix = pixmap_of(ctx, image);
    if (!pix) {
        // Nothing to hash: every undecodable image of this size shares one
        // (failed) encoding, which is what each of them would get anyway.
        h = fnv1a_u32(h, uint32_t(image->w));
        h = fnv1a_u32(h, uint32_t(image->h));
        return fnv1a_u32(h, 0xffffffffu);
    }
    h = fnv1a_u32(h, uint32_t(pix->w));
    h = fnv1a_u32(h, uint32_t(pix->h));
    h = fnv1a_u32(h, uint32_t(pix->n));
    h = fnv1a_u32(h, uint32_t(pix->bgr));
    for (int y = 0; y < pix->h; y++) h = fnv1a(h, pix->samples + ptrdiff_t(y) * pix->stride, size_t(pix->w) * size_t(pix->n));
    qvl_drop_pixmap(ctx, pix);
    return h;
}

uint64_t image_fingerprint(qvl_ctx* ctx, qvl_image* image) {
    for (const auto& p : im_memo)
        if (p.first == image) return p.second;
    const uint64_t h = compute_fingerprint(ctx, image);
    if (im_memo.size() >= kMemoMax) image_memo_clear(ctx);
    im_memo.emplace_back(qvl_keep_image(ctx, image), h);
    return h;
}

bool is_jpeg(const unsigned char* bytes, size_t n) { return bytes && n > 4 && bytes[0] == 0xff && bytes[1] == 0xd8; }

// The JPEG frame header: size, components and sample precision (8 when no
// header is found before the scan runs out).
struct jpeg_frame {
    int width, height, components, precision;
};

jpeg_frame jpeg_frame_of(const unsigned char* bytes, size_t n, int width, int height) {
    jpeg_frame f{width, height, 3, 8};
    if (n < 12) return f;
    size_t pos = 2;
    while (pos + 9 < n) {
        if (bytes[pos] != 0xff) {
            pos++;
            continue;
        }
        const int m = bytes[pos + 1];
        if (m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc) {
            f.precision = bytes[pos + 4];
            f.height = be16(bytes + pos + 5);
            f.width = be16(bytes + pos + 7);
            f.components = bytes[pos + 9];
            break;
        }
        if (m == 0x01 || m == 0xd8 || (m >= 0xd0 && m <= 0xd7))
            pos += 2;
        else
            pos += 2 + size_t(be16(bytes + pos + 2));
    }
    return f;
}

// Fills the entry with the JPEG file unchanged; false when the frame is not
// one a PDF reader takes as declared (only 8-bit samples pass through).
// A file declaring more pixels than the decoder keeps is not passed on either: a
// reader would have to hold them all; its (reduced) pixels are written instead.
bool jpeg_passthrough(const unsigned char* bytes, size_t n, qvl_image* image, rc_entry* e) {
    const jpeg_frame f = jpeg_frame_of(bytes, n, image->w, image->h);
    if (f.precision != 8 || f.width <= 0 || f.height <= 0) return false;
    if (uint64_t(f.width) * uint64_t(f.height) > QVL_IMAGE_MAX_PIXELS) return false;
    const char* space = f.components == 1 ? "DeviceGray" : f.components == 4 ? "DeviceCMYK" : "DeviceRGB";
    vb_put(&e->data, bytes, n);
    std::snprintf(e->dict, sizeof e->dict,
                  "/Type/XObject/Subtype/Image/Width %d/Height %d/ColorSpace/%s/BitsPerComponent 8/Filter/DCTDecode%s",
                  f.width, f.height, space, f.components == 4 ? "/Decode[1 0 1 0 1 0 1 0]" : "");
    return true;
}

uint64_t encoding_key(uint64_t fingerprint, bool reduce, int tw, int th) {
    if (!reduce) return fingerprint ^ 0x0b;
    uint64_t h = fnv1a_u32(fingerprint, uint32_t(tw));
    h = fnv1a_u32(h, uint32_t(th));
    return h ^ 0x17;
}

// Decodes, reduces and deflates the pixels into the entry (status set on failure).
void encode_pixels(qvl_ctx* ctx, qvl_image* image, bool reduce, int tw, int th, rc_entry* e) {
    qvl_pixmap* pix = pixmap_of(ctx, image);
    if (!pix) {
        e->failed = 1;
        pd_set_status(PDFPAGE_IMAGE);
        return;
    }
    const int n = pix->n, alpha = pix->alpha ? 1 : 0;
    int w = pix->w, h = pix->h;
    unsigned char* reduced = nullptr;
    const unsigned char* src = pix->samples;
    ptrdiff_t stride = pix->stride;
    if (reduce && (tw < pix->w || th < pix->h)) {
        w = std::min(tw, pix->w);
        h = std::min(th, pix->h);
        reduced = box_reduce(pix, w, h);
        if (!reduced) {
            qvl_drop_pixmap(ctx, pix);
            e->failed = 1;
            pd_set_status(PDFPAGE_WRITER_ERROR);
            return;
        }
        src = reduced;
        stride = ptrdiff_t(w) * n;
    }
    const int colours = n - alpha == 1 ? 1 : 3;
    const size_t pixels = size_t(w) * size_t(h);
    unsigned char* plane = static_cast<unsigned char*>(std::malloc(pixels * size_t(colours) + 1));
    unsigned char* mask = alpha ? static_cast<unsigned char*>(std::malloc(pixels + 1)) : nullptr;
    bool translucent = false;
    if (!plane || (alpha && !mask)) {
        e->failed = 1;
        pd_set_status(PDFPAGE_WRITER_ERROR);
    } else {
        const bool swap = pix->bgr && colours == 3;
        for (int y = 0; y < h; y++) {
            const unsigned char* row = src + ptrdiff_t(y) * stride;
            for (int x = 0; x < w; x++) {
                const unsigned char* s = row + ptrdiff_t(x) * n;
                unsigned char* d = plane + (size_t(y) * size_t(w) + size_t(x)) * size_t(colours);
                const int a = alpha ? s[n - 1] : 255;
                for (int c = 0; c < colours; c++) {
                    int v = s[c];
                    if (a > 0 && a < 255) v = std::min(255, (255 * v + a / 2) / a);
                    d[c] = uint8_t(v);
                }
                if (swap) std::swap(d[0], d[2]);
                if (alpha) {
                    mask[size_t(y) * size_t(w) + size_t(x)] = uint8_t(a);
                    if (a < 255) translucent = true;
                }
            }
        }
        const char* space = colours == 1 ? "DeviceGray" : "DeviceRGB";
        if (!deflate_buf(plane, pixels * size_t(colours), &e->data) ||
            (translucent && !deflate_buf(mask, pixels, &e->mask))) {
            e->failed = 1;
            pd_set_status(PDFPAGE_IMAGE);
        } else {
            std::snprintf(e->dict, sizeof e->dict,
                          "/Type/XObject/Subtype/Image/Width %d/Height %d/ColorSpace/%s/BitsPerComponent 8/Filter/"
                          "FlateDecode",
                          w, h, space);
            if (translucent)
                std::snprintf(e->mask_dict, sizeof e->mask_dict,
                              "/Type/XObject/Subtype/Image/Width %d/Height %d/ColorSpace/DeviceGray/"
                              "BitsPerComponent 8/Filter/FlateDecode",
                              w, h);
        }
    }
    std::free(plane);
    std::free(mask);
    std::free(reduced);
    qvl_drop_pixmap(ctx, pix);
}

}  // namespace

void image_memo_clear(qvl_ctx* ctx) {
    std::vector<std::pair<qvl_image*, uint64_t>> held;
    held.swap(im_memo);
    for (auto& p : held) qvl_drop_image(ctx, p.first);
}

uint64_t png_passthrough(const unsigned char* bytes, size_t n, rc_entry* e) {
    if (!bytes || n <= 32 || std::memcmp(bytes, kPngSignature, 8) != 0) return 0;
    uint32_t width = 0, height = 0;
    int depth = 0, colour = -1, interlace = -1;
    uint64_t total = 0;
    bool ended = false;
    std::vector<std::pair<size_t, size_t>> idat;
    size_t pos = 8;
    while (n - pos >= 12) {
        const uint64_t len = be32(bytes + pos);
        const unsigned char* type = bytes + pos + 4;
        if (len > n - pos - 12) return 0;
        const unsigned char* data = bytes + pos + 8;
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (len < 13) return 0;
            width = be32(data);
            height = be32(data + 4);
            depth = data[8];
            colour = data[9];
            interlace = data[12];
        } else if (std::memcmp(type, "tRNS", 4) == 0 || std::memcmp(type, "PLTE", 4) == 0) {
            return 0;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            idat.emplace_back(pos + 8, size_t(len));
            total += len;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            ended = true;
            break;
        }
        pos += 12 + size_t(len);
    }
    // PDF image dimensions are integers well below 2^31; larger headers are broken files.
    if (!ended || width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu || depth != 8 ||
        (colour != 0 && colour != 2) || interlace != 0 || total == 0 ||
        uint64_t(width) * uint64_t(height) > QVL_IMAGE_MAX_PIXELS)
        return 0;
    if (e) {
        for (const auto& [off, len] : idat) vb_put(&e->data, bytes + off, len);
        const int colours = colour == 2 ? 3 : 1;
        std::snprintf(e->dict, sizeof e->dict,
                      "/Type/XObject/Subtype/Image/Width %u/Height %u/ColorSpace/%s/BitsPerComponent 8/Filter/"
                      "FlateDecode/DecodeParms<</Predictor 15/Colors %d/BitsPerComponent 8/Columns %u>>",
                      width, height, colours == 3 ? "DeviceRGB" : "DeviceGray", colours, width);
    }
    return total;
}

uint64_t passthrough_bytes(const unsigned char* bytes, size_t n) {
    if (!bytes || n == 0) return 0;
    if (is_jpeg(bytes, n)) {
        const jpeg_frame f = jpeg_frame_of(bytes, n, 1, 1);
        return f.precision == 8 && uint64_t(f.width) * uint64_t(f.height) <= QVL_IMAGE_MAX_PIXELS ? n : 0;
    }
    return png_passthrough(bytes, n, nullptr);
}

unsigned char* box_reduce(const qvl_pixmap* pix, int w, int h) {
    const int W = pix->w, H = pix->h, n = pix->n;
    if (w <= 0 || h <= 0 || w > W || h > H) return nullptr;
    const size_t row_len = size_t(w) * size_t(n);
    unsigned char* out = static_cast<unsigned char*>(std::malloc(row_len * size_t(h)));
    if (!out) return nullptr;
    std::vector<uint64_t> row_sum, acc;
    try {
        row_sum.resize(row_len);
        acc.resize(row_len);
    } catch (const std::bad_alloc&) {
        std::free(out);
        return nullptr;
    }
    const uint64_t total = uint64_t(W) * uint64_t(H);
    // Output row i covers [i*H, (i+1)*H); source row k covers [k*h, (k+1)*h).
    for (int i = 0; i < h; i++) {
        std::fill(acc.begin(), acc.end(), 0);
        const uint64_t r0 = uint64_t(i) * H, r1 = r0 + H;
        for (int k = int(r0 / h); k < H && uint64_t(k) * h < r1; k++) {
            const uint64_t wy = std::min(r1, uint64_t(k + 1) * h) - std::max(r0, uint64_t(k) * h);
            if (wy == 0) continue;
            // The source row reduced across: each output column's weighted sum.
            std::fill(row_sum.begin(), row_sum.end(), 0);
            const unsigned char* srow = pix->samples + ptrdiff_t(k) * pix->stride;
            for (int j = 0; j < w; j++) {
                const uint64_t c0 = uint64_t(j) * W, c1 = c0 + W;
                for (int m = int(c0 / w); m < W && uint64_t(m) * w < c1; m++) {
                    const uint64_t wx = std::min(c1, uint64_t(m + 1) * w) - std::max(c0, uint64_t(m) * w);
                    for (int c = 0; c < n; c++) row_sum[size_t(j) * n + c] += wx * srow[ptrdiff_t(m) * n + c];
                }
            }
            for (size_t t = 0; t < row_len; t++) acc[t] += wy * row_sum[t];
        }
        unsigned char* orow = out + size_t(i) * row_len;
        for (size_t t = 0; t < row_len; t++) orow[t] = uint8_t((acc[t] + total / 2) / total);
    }
    return out;
}

rc_entry* image_enc(qvl_ctx* ctx, qvl_image* image, int tw, int th, int bw, int bh) {
    const uint64_t fp = image_fingerprint(ctx, image);
    unsigned char* bytes;
    const size_t n = stored_bytes(ctx, image, &bytes);
    const bool reduce = tw < image->w || th < image->h;
    const uint64_t key = encoding_key(fp, reduce, tw, th);

    if (rc_entry* found = rc_lookup(key)) {
        if (found->failed) {
            if (found->status != 0) pd_set_status(found->status);
            return nullptr;
        }
        if (found->use_unreduced) return image_enc(ctx, image, image->w, image->h, image->w, image->h);
        return found;
    }
    rc_entry* e;
    try {
        e = rc_insert(key, RC_GENERAL);
    } catch (const std::bad_alloc&) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return nullptr;
    }

    if (!reduce && is_jpeg(bytes, n) && jpeg_passthrough(bytes, n, image, e)) {
        rc_done(e);
        return e->failed ? nullptr : e;
    }
    if (!reduce && n > 0 && png_passthrough(bytes, n, e) > 0) {
        rc_done(e);
        return e->failed ? nullptr : e;
    }
    vb_free(&e->data);
    e->dict[0] = 0;

    encode_pixels(ctx, image, reduce, tw, th, e);

    // A reduction that saves nothing against the file's own data is not kept,
    // unless the bound itself asks for fewer pixels.
    if (reduce && !e->failed && !e->data.error && !e->mask.error && bw == image->w && bh == image->h) {
        const uint64_t own = passthrough_bytes(bytes, n);
        if (own != 0 && own <= e->data.len + e->mask.len) {
            vb_free(&e->data);
            vb_free(&e->mask);
            e->dict[0] = e->mask_dict[0] = 0;
            e->use_unreduced = 1;
            rc_done(e);
            return image_enc(ctx, image, image->w, image->h, image->w, image->h);
        }
    }
    if (e->failed || e->data.error || e->mask.error) pd_set_status(PDFPAGE_IMAGE);
    rc_done(e);
    return e->failed ? nullptr : e;
}

namespace {

// Inflates a plane of `row` bytes per row into `out` (packed rows): it must
// inflate to exactly its size, filter bytes included when `up` is set.
bool inflate_plane(const vb& in, int up, size_t row, size_t rows, unsigned char* out) {
    const size_t stored_row = row + (up ? 1 : 0);
    const size_t expected = stored_row * rows;
    std::vector<unsigned char> raw;
    try {
        raw.resize(expected + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uLongf got = uLongf(raw.size());
    if (!in.data || uncompress(raw.data(), &got, in.data, uLong(in.len)) != Z_OK || got != expected) return false;
    for (size_t y = 0; y < rows; y++) {
        const unsigned char* s = raw.data() + y * stored_row + (up ? 1 : 0);
        unsigned char* d = out + y * row;
        for (size_t x = 0; x < row; x++) d[x] = uint8_t(s[x] + (up && y > 0 ? d[x - row] : 0));
    }
    return true;
}

}  // namespace

qvl_pixmap* figure_decode(qvl_ctx* ctx, const figure_render* fr) {
    const int w = fr->width, h = fr->height;
    if (w < 1 || h < 1 || w > FIGURE_RENDER_MAX_SIDE || h > FIGURE_RENDER_MAX_SIDE) return nullptr;
    const size_t pixels = size_t(w) * size_t(h);
    std::vector<unsigned char> rgb, alpha;
    try {
        rgb.resize(pixels * 3);
        if (fr->alpha.len) alpha.resize(pixels);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!inflate_plane(fr->rgb, fr->rgb_up, size_t(w) * 3, size_t(h), rgb.data())) return nullptr;
    if (fr->alpha.len && !inflate_plane(fr->alpha, fr->alpha_up, size_t(w), size_t(h), alpha.data())) return nullptr;
    qvl_pixmap* pix = nullptr;
    qvl_try(ctx) { pix = qvl_new_pixmap(ctx, w, h, 1); }
    qvl_catch(ctx) { pix = nullptr; }
    if (!pix) return nullptr;
    for (int y = 0; y < h; y++) {
        unsigned char* d = pix->samples + ptrdiff_t(y) * pix->stride;
        for (int x = 0; x < w; x++, d += pix->n) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            const int a = alpha.empty() ? 255 : alpha[i];
            for (int c = 0; c < 3; c++) d[c] = uint8_t((rgb[i * 3 + c] * a + 127) / 255);
            d[3] = uint8_t(a);
        }
    }
    return pix;
}
