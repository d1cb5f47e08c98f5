// Figure measurement: raster images by their headers, PDF pages by their boxes.
#include "figure_measure.h"

#include <zlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pdf_reader.h"

namespace qv::providers {

namespace {

constexpr double kBigPointToPoint = 72.27 / 72.0;
constexpr double kPdfBoxToPoint = 1.00375;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Built byte by byte, so neither alignment nor host byte order matters. The casts come before the
// shifts because a byte shifted by 24 could overflow int. Callers must have checked that the bytes
// exist.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// An image of `w` × `h` pixels whose pixels measure `bpx` × `bpy` big points.
figm_bounds image_bounds(double w, double h, double bpx, double bpy) {
    figm_bounds b;
    b.x = 0;
    b.y = 0;
    // Pixels become big points, then inches, then TeX points: 600 pixels of 0.24 big points are
    // 144 big points, or 2 inches, giving 144.54.
    b.width = static_cast<float>(w * bpx / 72.0 * 72.27);
    b.height = static_cast<float>(h * bpy / 72.0 * 72.27);
    return b;
}

// ---- BMP ----

int measure_bmp(const uint8_t* d, size_t n, figm_bounds* out) {
    if (n < 18) return figm_malformed;
    if (le32(d + 6) != 0) return figm_malformed;
    uint32_t header = le32(d + 14);
    // The header size at offset 14 must fit in what follows the 14-byte file header. This one test
    // covers the fixed offsets read below: size 12 implies at least 26 bytes, size 40 at least 54.
    if (header < 4 || header > n - 14) return figm_malformed;
    if (header == 12) {
        if (le16(d + 22) != 1) return figm_malformed;
        *out = image_bounds(le16(d + 18), le16(d + 20), 1, 1);
        return figm_ok;
    }
    if (header == 40 || header == 64 || header == 108 || header == 124) {
        if (le16(d + 26) != 1) return figm_malformed;
        double w = le32(d + 18);
        // The height is signed, negative for images stored top row first, so only its magnitude
        // counts. Going through double keeps the most negative 32-bit value from overflowing.
        double h = std::fabs(static_cast<double>(static_cast<int32_t>(le32(d + 22))));
        uint32_t ppmx = le32(d + 38), ppmy = le32(d + 42);
        double bpx = 1, bpy = 1;
        // The density is in pixels per metre and is used only when both directions have one;
        // otherwise a pixel is one big point. 2835 per metre is about 72 per inch, so a pixel is
        // almost exactly 1.
        if (ppmx != 0 && ppmy != 0) {
            bpx = 72.0 / (ppmx * 0.0254);
            bpy = 72.0 / (ppmy * 0.0254);
        }
        *out = image_bounds(w, h, bpx, bpy);
        return figm_ok;
    }
    return figm_malformed;
}

// ---- JPEG ----

struct resolution {
    double x = 0;
    double y = 0;
};

// Resolution from the first image file directory of an EXIF block.
void jpeg_exif(resolution* res, const uint8_t* p, size_t n) {
    // Steps over the padding left after the "Exif" and NUL the caller matched, so that p is the
    // byte-order mark from which the offsets in the block are counted.
    while (n > 0 && *p == 0) {
        ++p;
        --n;
    }
    // The returns from here to the directory check leave `res` at zero, which the caller reads as
    // "no density yet", so a later segment may still supply one.
    if (n < 8) return;
    bool little;
    if (p[0] == 'I' && p[1] == 'I') {
        little = true;
    } else if (p[0] == 'M' && p[1] == 'M') {
        little = false;
    } else {
        return;
    }
    auto u16 = [&](size_t at) { return little ? le16(p + at) : be16(p + at); };
    auto u32 = [&](size_t at) { return little ? le32(p + at) : be32(p + at); };
    if (u16(2) != 42) return;
    size_t ifd = u32(4);
    if (ifd > n || n - ifd < 2) return;
    size_t entries = u16(ifd);
    double xres = 0, yres = 0, factor = 1;
    uint32_t ppux = 0, ppuy = 0;
    int pixel_unit = 0;
    auto rational = [&](size_t value_at) -> double {
        // The entry holds an offset to the fraction, not the fraction itself. An offset outside
        // the block or a zero denominator gives 0, which counts as absent below.
        size_t off = u32(value_at);
        if (off > n || n - off < 8) return 0;
        uint32_t num = u32(off), den = u32(off + 4);
        return den ? static_cast<double>(num) / den : 0;
    };
    for (size_t i = 0; i < entries; ++i) {
        size_t e = ifd + 2 + 12 * i;
        // Entries are 12 bytes each, with the value at byte 8. A directory cut short ends the loop
        // but keeps what was read before the cut.
        if (e > n || n - e < 12) break;
        unsigned tag = u16(e);
        switch (tag) {
        case 282: xres = rational(e + 8); break;
        case 283: yres = rational(e + 8); break;
        case 296: {
            unsigned unit = u16(e + 8);
            if (unit == 2) factor = 1;
            // Converts dots per centimetre to dots per inch: 100 becomes 254. It is applied after
            // the loop, so the order of the entries does not matter.
            if (unit == 3) factor = 2.54;
            break;
        }
        case 20752: pixel_unit = p[e + 8]; break;
        case 20753: ppux = u32(e + 8); break;
        case 20754: ppuy = u32(e + 8); break;
        default: break;
        }
    }
    // The resolution pair wins over the pixels-per-metre pair, and each counts only when both
    // directions are present. With neither, 72 times the unit factor is stored, so a readable
    // directory always leaves a non-zero density.
    if (xres > 0 && yres > 0) {
        res->x = xres * factor;
        res->y = yres * factor;
    } else if (ppux != 0 && ppuy != 0 && pixel_unit == 1) {
        res->x = ppux * 0.0254;
        res->y = ppuy * 0.0254;
    } else {
        res->x = 72 * factor;
        res->y = 72 * factor;
    }
}

bool is_sof(uint8_t m) {
    return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
           (m >= 0xCD && m <= 0xCF);
}

// Walks the segments from the start, collecting a density, and stops at the first frame header,
// which holds the pixel size. A density placed after that header is therefore never seen.
int measure_jpeg(const uint8_t* d, size_t n, figm_bounds* out) {
    std::unique_ptr<uint8_t, decltype(&std::free)> visited(static_cast<uint8_t*>(std::calloc(n / 8 + 1, 1)),
                                                           &std::free);
    if (!visited) return figm_malformed;
    resolution dens;
    size_t pos = 0;
    while (true) {
        if (pos >= n) return figm_malformed;
        uint8_t& bit = visited.get()[pos / 8];
        if (bit & (1u << (pos % 8))) return figm_malformed;
        bit = static_cast<uint8_t>(bit | (1u << (pos % 8)));
        if (d[pos] != 0xFF) return figm_malformed;
        size_t q = pos + 1;
        while (q < n && (d[q] == 0xFF || d[q] == 0x00)) ++q;
        if (q >= n) return figm_malformed;
        uint8_t marker = d[q];
        // These markers stand alone without a length field, so the walk resumes right behind them.
        if (marker >= 0xD0 && marker <= 0xD8) {
            pos = q + 1;
            continue;
        }
        if (n - q < 3) return figm_malformed;
        size_t len = be16(d + q + 1);
        if (len < 2) return figm_malformed;
        const uint8_t* seg = d + q + 3;  // segment payload
        // Clipped to the bytes present, so a segment running past the end can still be used if its
        // leading fields are there. Each reader below checks seg_len before touching the payload.
        size_t seg_len = std::min(len - 2, n - (q + 3));
        size_t next = q + 1 + len;
        if (is_sof(marker)) {
            if (seg_len < 5) return figm_malformed;
            // The height comes before the width, both behind one byte of sample precision; hence
            // the minimum of 5 payload bytes.
            double h = be16(seg + 1), w = be16(seg + 3);
            double bpx = 1, bpy = 1;
            if (dens.x >= 0.1 || dens.y >= 0.1) {
                // A density missing in one direction gives that direction no size
                // (as XeTeX does) instead of dividing by zero.
                bpx = dens.x >= 0.1 ? 72.0 / dens.x : 0;
                bpy = dens.y >= 0.1 ? 72.0 / dens.y : 0;
            }
            *out = image_bounds(w, h, bpx, bpy);
            return figm_ok;
        }
        // Comparing five bytes includes the NUL after the name. The 14 bytes required cover the
        // unit, both densities and the thumbnail dimensions at 12 and 13.
        if (marker == 0xE0 && seg_len >= 14 && std::memcmp(seg, "JFIF", 5) == 0) {
            uint8_t unit = seg[7];
            double xd = be16(seg + 8), yd = be16(seg + 10);
            if (unit == 1) {
                dens = {xd, yd};
            } else if (unit == 2) {
                // Dots per centimetre become dots per inch. Any unit other than 1 or 2 gives 72,
                // making a pixel one big point, since the stored pair is then no absolute density.
                dens = {xd * 2.54, yd * 2.54};
            } else {
                dens = {72, 72};
            }
            // Walk on after the thumbnail, or after the segment when it holds more.
            next = std::max(next, q + 3 + 14 + static_cast<size_t>(seg[12]) * seg[13] * 3);
        } else if (marker == 0xE1 && seg_len >= 5 && std::memcmp(seg, "Exif", 5) == 0) {
            resolution exif;
            jpeg_exif(&exif, seg + 5, seg_len - 5);
            // Exif only fills a gap, while a JFIF segment assigns unconditionally. A usable JFIF
            // density thus wins whichever segment comes first.
            if (dens.x < 0.1 && dens.y < 0.1) dens = exif;
        }
        pos = next;
    }
}

// ---- PNG ----

bool png_letters(const uint8_t* t) {
    for (int i = 0; i < 4; ++i)
        if (!((t[i] >= 'A' && t[i] <= 'Z') || (t[i] >= 'a' && t[i] <= 'z'))) return false;
    return true;
}

// The checksum covers the four type letters and the data but not the length. The caller must
// already know that len + 4 bytes follow the type.
bool png_crc_ok(const uint8_t* type, uint32_t len) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, type, 4 + len);
    return crc == be32(type + 4 + len);
}

constexpr const char* kPngKnown[] = {"PLTE", "IEND", "bKGD", "cHRM", "eXIf", "gAMA", "hIST",
                                     "iCCP", "iTXt", "oFFs", "pCAL", "pHYs", "sBIT", "sCAL",
                                     "sPLT", "sRGB", "tEXt", "tIME", "tRNS", "zTXt"};

// Consulted only before IHDR, where a chunk of a listed type is an error but an unlisted one with
// a lowercase first letter is skipped. IHDR and IDAT need no entry, as their capital already marks
// them critical.
bool png_known(const uint8_t* t) {
    for (const char* k : kPngKnown)
        if (std::memcmp(t, k, 4) == 0) return true;
    return false;
}

// Allowed bit depths per PNG colour type: palette images (3) stop at 8 bits, and the types with
// several channels (2, 4, 6) need 8 or 16.
bool png_depth_ok(unsigned colour, unsigned depth) {
    switch (colour) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    default: return false;
    }
}

int measure_png(const uint8_t* d, size_t n, figm_bounds* out) {
    if (n < 16) return figm_malformed;
    bool have_header = false, have_palette = false, have_phys = false;
    uint32_t width = 0, height = 0, ppmx = 0, ppmy = 0;
    unsigned colour = 0;
    // Starts behind the signature, which figm_measure has compared. The loop leaves as soon as pos
    // exceeds n, so n - pos cannot wrap around.
    size_t pos = 8;
    while (n - pos >= 8) {
        uint32_t len = be32(d + pos);
        const uint8_t* type = d + pos + 4;
        if (len & 0x80000000u) return figm_malformed;
        if (!png_letters(type)) return figm_malformed;
        const bool idat = std::memcmp(type, "IDAT", 4) == 0;
        // A chunk needs 12 bytes besides its data: length, type and checksum. IDAT is exempt
        // because its data is never read, so a file cut off inside its pixels can still be
        // measured.
        if (!idat && (len > 8000000 || static_cast<size_t>(len) + 12 > n - pos)) return figm_malformed;
        const uint8_t* body = type + 4;
        const bool critical = type[0] >= 'A' && type[0] <= 'Z';
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (have_header || len != 13 || !png_crc_ok(type, len)) return figm_malformed;
            width = be32(body);
            height = be32(body + 4);
            unsigned depth = body[8];
            colour = body[9];
            if (width < 1 || width > 1000000 || height < 1 || height > 1000000) return figm_malformed;
            if (!png_depth_ok(colour, depth) || body[10] != 0 || body[11] != 0 || body[12] > 1)
                return figm_malformed;
            have_header = true;
        } else if (!have_header) {
            if (png_known(type) || critical) return figm_malformed;
        } else if (idat) {
            if (colour == 3 && !have_palette) return figm_malformed;
            // The constant is 72 / 0.0254, big points per metre: 11811 pixels per metre give 0.24
            // per pixel. A direction without a density falls back to 1 on its own.
            double bpx = ppmx ? 2834.645669291339 / ppmx : 1;
            double bpy = ppmy ? 2834.645669291339 / ppmy : 1;
            *out = image_bounds(width, height, bpx, bpy);
            return figm_ok;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            return figm_malformed;
        } else if (std::memcmp(type, "PLTE", 4) == 0) {
            if (!png_crc_ok(type, len)) return figm_malformed;
            have_palette = true;
        } else if (std::memcmp(type, "pHYs", 4) == 0) {
            // The first valid chunk measured in metres wins. One with a wrong length, checksum or
            // unit is passed over rather than rejected, as the size can be given without it.
            if (!have_phys && len == 9 && png_crc_ok(type, len) && body[8] == 1) {
                ppmx = be32(body);
                ppmy = be32(body + 4);
                have_phys = true;
            }
        } else if (critical) {
            return figm_malformed;
        }
        pos += static_cast<size_t>(len) + 12;
        if (pos > n) break;
    }
    return figm_malformed;
}

// ---- PDF ----

using pdf::pdf_doc;
using pdf::pdf_object;

// The four numbers of a box array, in order.
bool box_values(pdf_doc* doc, pdf_object* box, double out[4]) {
    if (!box || box->kind != pdf::k_array || box->count != 4) return false;
    for (int i = 0; i < 4; ++i) {
        // Each number may itself be an indirect reference. On failure `out` may be partly filled,
        // so callers must discard it.
        pdf_object* v = pdf::resolve(doc, box->items[i]);
        if (!v || v->kind != pdf::k_number) return false;
        out[i] = v->number;
    }
    return true;
}

// Page attributes inherited from the page tree.
constexpr const char* kInherited[] = {"MediaBox", "CropBox", "ArtBox", "TrimBox", "BleedBox", "Rotate", "Resources"};
// Indexes kInherited, so both must keep the same order; a_count sizes the arrays.
enum { a_media, a_crop, a_art, a_trim, a_bleed, a_rotate, a_resources, a_count };

int measure_pdf_page(pdf_doc* doc, int selector, int page, figm_bounds* out) {
    pdf_object* catalogue = pdf::doc_open(doc);
    if (!catalogue) return figm_malformed;
    int count = pdf::page_count(doc, catalogue);
    if (count < 1) return figm_malformed;
    long long p = page;
    // With 10 pages, 15 becomes 10, -1 becomes 10, -10 becomes 1, and both 0 and -11 end at 1. The
    // index below counts from 0.
    if (p > count) p = count;
    if (p < 0) p = p + count + 1;
    if (p < 1) p = 1;
    double index = static_cast<double>(p - 1);

    pdf_object* node = pdf::resolve(doc, pdf::dict_get(catalogue, "Pages"));
    pdf_object* attrs[a_count] = {};
    for (int descents = 0;; ++descents) {
        if (!node || node->kind != pdf::k_dict) return figm_malformed;
        // Runs at every level from the root down, so a value on a nearer node replaces an
        // inherited one.
        for (int a = 0; a < a_count; ++a)
            if (pdf_object* v = pdf::dict_get(node, kInherited[a])) attrs[a] = v;
        pdf_object* kids = pdf::dict_get(node, "Kids");
        if (!kids) break;
        // Limits the depth, so a Kids entry that leads back to an ancestor ends in an error
        // instead of an endless loop.
        if (descents >= 28) return figm_malformed;
        kids = pdf::resolve(doc, kids);
        if (!kids || kids->kind != pdf::k_array) return figm_malformed;
        pdf_object* chosen = nullptr;
        for (uint32_t i = 0; i < kids->count && !chosen; ++i) {
            pdf_object* kid = pdf::resolve(doc, kids->items[i]);
            if (!kid || kid->kind != pdf::k_dict) return figm_malformed;
            double kcount = 1;
            if (pdf_object* c = pdf::dict_get(kid, "Count")) {
                c = pdf::resolve(doc, c);
                if (!c || c->kind != pdf::k_number) return figm_malformed;
                kcount = c->number;
            }
            // Skips whole subtrees by their Count; a kid without one is a single page. For index 4
            // and kids counting 3 and 4, the first is skipped, leaving 1, and the second is
            // chosen.
            if (index < kcount) {
                chosen = kid;
            } else {
                index -= kcount;
            }
        }
        if (!chosen) return figm_malformed;
        node = chosen;
    }

    pdf_object* boxes[a_count] = {};
    pdf_object* resources = pdf::resolve(doc, attrs[a_resources]);
    // Resources play no part in the size, yet a page that neither has nor inherits a dictionary of
    // them is rejected.
    if (!resources || resources->kind != pdf::k_dict) return figm_malformed;
    for (int a : {a_media, a_crop, a_art, a_trim, a_bleed}) {
        if (!attrs[a]) continue;
        boxes[a] = pdf::resolve(doc, attrs[a]);
        // Every box present must be well formed, even one the selector does not ask for.
        if (!boxes[a] || boxes[a]->kind != pdf::k_array || boxes[a]->count != 4) return figm_malformed;
    }
    if (!boxes[a_media]) return figm_malformed;
    pdf_object* chosen = nullptr;
    switch (selector) {
    case figm_media: chosen = boxes[a_media]; break;
    case figm_bleed: chosen = boxes[a_bleed]; break;
    case figm_trim: chosen = boxes[a_trim]; break;
    case figm_art: chosen = boxes[a_art]; break;
    default: break;
    }
    // A requested box that is absent falls back to the crop box, then to the media box; selectors
    // outside the switch come here directly.
    if (!chosen) chosen = boxes[a_crop] ? boxes[a_crop] : boxes[a_media];
    double box[4], media[4];
    if (!box_values(doc, chosen, box) || !box_values(doc, boxes[a_media], media)) return figm_malformed;
    double llx = std::max(box[0], media[0]), lly = std::max(box[1], media[1]);
    double urx = std::min(box[2], media[2]), ury = std::min(box[3], media[3]);

    if (attrs[a_rotate]) {
        pdf_object* r = pdf::resolve(doc, attrs[a_rotate]);
        if (!r || r->kind != pdf::k_number || std::floor(r->number) != r->number) return figm_malformed;
        // fmod keeps the sign, so -90 becomes 270 after the correction, and 450 becomes 90.
        // Quarter turns swap width and height while the lower-left corner stays; other angles
        // leave the box alone.
        double deg = std::fmod(r->number, 360.0);
        if (deg < 0) deg += 360.0;
        if (deg == 90 || deg == 270) {
            double w = urx - llx, h = ury - lly;
            urx = llx + h;
            ury = lly + w;
        }
    }
    // Checked after the last object is read, so trouble met in any of the lookups above discards
    // the result.
    if (doc->broken || doc->arena_failed) return figm_malformed;
    const double result[4] = {std::min(llx, urx) * kPdfBoxToPoint, std::min(lly, ury) * kPdfBoxToPoint,
                              std::fabs(urx - llx) * kPdfBoxToPoint, std::fabs(ury - lly) * kPdfBoxToPoint};
    // Boxes whose numbers no float can hold are malformed, not infinite.
    for (double v : result)
        if (!(std::fabs(v) <= FLT_MAX)) return figm_malformed;
    out->x = static_cast<float>(result[0]);
    out->y = static_cast<float>(result[1]);
    out->width = static_cast<float>(result[2]);
    out->height = static_cast<float>(result[3]);
    return figm_ok;
}

}  // namespace

int figm_measure(const uint8_t* bytes, size_t length, int type, int page, figm_bounds* out) {
    // Null bytes are malformed here only with a non-zero length. Null with length 0 goes on and
    // answers figm_unknown_format for a raster, figm_malformed for a PDF.
    if (!bytes && length != 0) return figm_malformed;
    if (!out) return figm_malformed;
    figm_bounds result;
    int rc;
    if (type == figm_raster) {
        if (!bytes || length < 2) return figm_unknown_format;
        static const uint8_t kPngSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        if (bytes[0] == 'B' && bytes[1] == 'M') {
            rc = measure_bmp(bytes, length, &result);
        } else if (bytes[0] == 0xFF && bytes[1] == 0xD8) {
            rc = measure_jpeg(bytes, length, &result);
        } else if (length >= 8 && std::memcmp(bytes, kPngSig, 8) == 0) {
            rc = measure_png(bytes, length, &result);
        } else {
            return figm_unknown_format;
        }
    } else {
        if (!bytes) return figm_malformed;
        // Every type but figm_raster is read as a PDF, with the type passed on as box selector;
        // `page` matters only on this branch.
        pdf_doc doc(bytes, length);
        rc = measure_pdf_page(&doc, type, page, &result);
    }
    // The measuring functions write to a local, so the caller's bounds stay as they were on
    // failure.
    if (rc == figm_ok) *out = result;
    return rc;
}

int figm_pdf_page_count(const uint8_t* bytes, size_t length) {
    if (!bytes) return 0;
    pdf_doc doc(bytes, length);
    pdf_object* catalogue = pdf::doc_open(&doc);
    if (!catalogue) return 0;
    int count = pdf::page_count(&doc, catalogue);
    // A count taken from a document marked broken is not reported, even when it looks plausible.
    if (doc.broken || count < 0) return 0;
    return count;
}

}  // namespace qv::providers
