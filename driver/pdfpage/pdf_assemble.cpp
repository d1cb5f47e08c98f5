// File assembly: the objects of the one-page PDF once its content stream is
// complete. A page that keeps figures as forms is an incremental update of the
// carrier PDF that holds them. Body order: fonts, images with their masks,
// content stream, page, page tree, catalog, then the cross-reference table.
// Object numbers: catalog, page tree, page, content, then fonts and images in
// the order written.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "figure_jobs.h"
#include "pdfpage_internal.h"

namespace {

// Lays out the finished page in one growing buffer and notes object offsets for the
// cross-reference table. write_pdf reserves four fixed numbers first, so bodies can refer to
// objects written later, then sizes images through effective_dpi and target_size. It returns
// nothing: failures show in page_status and the buffer's error flag, and a half-written buffer may
// remain. over_ceiling raises PDFPAGE_TOO_BIG when a non-zero page_limit is passed, but answers
// false if a status is already set. The caller hands in an empty pdf_out, as pdfpage_write and its
// retries do.
bool over_ceiling(const pdf_out* out) {
    if (page_limit && out->buf.len > page_limit && page_status == 0) {
        page_status = PDFPAGE_TOO_BIG;
        return true;
    }
    return false;
}

// The smaller of the limits that are set; 0 means none, and target_size then keeps the natural
// size.
float effective_dpi() {
    if (image_cap_dpi > 0 && image_bound_dpi > 0) return std::min(image_cap_dpi, image_bound_dpi);
    return image_cap_dpi > 0 ? image_cap_dpi : image_bound_dpi > 0 ? image_bound_dpi : 0;
}

}  // namespace

// Pixels an image drawn over `drawn` points gets under `dpi`: at least 1, at
// most its own size.
int target_size(int natural, float drawn, float dpi) {
    // The negated tests also catch NaN, which falls back to the natural size. For example, 1000
    // pixels drawn over 144 points at 150 dpi give 144 / 72 * 150 = 300, while 200 pixels there
    // stay 200.
    if (!(dpi > 0)) return natural;
    const double want = std::ceil(double(drawn) / 72.0 * dpi);
    if (!(want < double(natural))) return natural;
    return std::max(1, int(want));
}

void write_pdf(qvl_ctx* ctx, pd_page* page, const rc_entry* carrier, const vb* deflated, pdf_out* out, float width,
               float height) {
    vb* b = &out->buf;
    const int kept = carrier ? page->kept_figures : 0;
    if (carrier) {
        // carrier_size becomes the first new object number, so its cap leaves int room for the
        // numbers that follow, and form_numbers must cover each /Fg index written below.
        if (carrier->carrier_size < 1 || carrier->carrier_size > INT32_MAX / 2 ||
            size_t(kept) > carrier->form_numbers.size()) {
            pd_set_status(PDFPAGE_WRITER_ERROR);
            return;
        }
        // Copied unchanged at offset 0, so the byte offsets in the carrier's own cross-reference
        // table still hold.
        vb_put(b, carrier->data.data, size_t(carrier->data.len));
        // The update's objects must start on a line of their own.
        if (b->len && b->data[b->len - 1] != '\n' && b->data[b->len - 1] != '\r') vb_puts(b, "\n");
        // Numbering continues after the carrier's: a carrier_size of 12 makes the catalog 12, the
        // page tree 13, the page 14 and the content 15.
        out->first = int(carrier->carrier_size);
    } else {
        out->first = 1;
        static const unsigned char header[] = {'%', 'P', 'D', 'F', '-', '1', '.', '7', '\n', '%', 0xE2, 0xE3, 0xCF, 0xD3, '\n'};
        vb_put(b, header, sizeof header);
    }
    const int catalog = pdf_alloc(out);
    const int tree = pdf_alloc(out);
    const int page_no = pdf_alloc(out);
    const int content = pdf_alloc(out);
    if (content < 0) return;

    std::vector<int> font_numbers, image_numbers;
    try {
        font_numbers.resize(page->fonts.size());
        image_numbers.resize(page->images.size());
    } catch (const std::bad_alloc&) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return;
    }
    for (size_t i = 0; i < page->fonts.size(); i++) {
        font_numbers[i] = pdf_alloc(out);
        if (font_numbers[i] < 0) return;
        write_font(out, &page->fonts[i], font_numbers[i]);
        if (over_ceiling(out)) return;
    }
    // ceiling_retries takes this as the cost before images. It stays 0 when the fonts alone pass
    // the ceiling, and capped_estimate then rules out a retry, since shrinking images could not
    // help.
    if (page_status == 0) out->len_after_fonts = b->len;

    const float dpi = effective_dpi();
    for (size_t i = 0; i < page->images.size() && page_status == 0; i++) {
        pd_image& im = page->images[i];
        const int tw = target_size(im.nat_w, im.drawn_w, dpi), th = target_size(im.nat_h, im.drawn_h, dpi);
        // The size under the session bound alone. With a session dpi of 100 the bound is 400; a
        // retry capped at 200 turns 3000 pixels over 360 points into tw 1000 and bw 2000.
        const int bw = target_size(im.nat_w, im.drawn_w, image_bound_dpi);
        const int bh = target_size(im.nat_h, im.drawn_h, image_bound_dpi);
        // A flattened figure's render is embedded as it was encoded, or reduced
        // under the caps.
        rc_entry* e = im.figure_render ? figure_render_for(ctx, im.render_key, tw, th)
                                       : image_enc(ctx, im.image, tw, th, bw, bh);
        if (!e) break;
        image_numbers[i] = pdf_alloc(out);
        // Reserved before the image's dictionary is written because /SMask names it. Zero can
        // stand for no mask, as object numbers start at 1 or higher.
        const int mask = e->mask.len ? pdf_alloc(out) : 0;
        if (image_numbers[i] < 0 || mask < 0) return;
        pdf_begin(out, image_numbers[i]);
        vb_printf(b, "<<%s", e->dict);
        if (mask) vb_printf(b, "/SMask %d 0 R", mask);
        vb_printf(b, "/Length %llu>>stream\n", static_cast<unsigned long long>(e->data.len));
        vb_put(b, e->data.data, size_t(e->data.len));
        vb_puts(b, "\nendstream\nendobj\n");
        if (mask) {
            pdf_begin(out, mask);
            vb_printf(b, "<<%s/Length %llu>>stream\n", e->mask_dict, static_cast<unsigned long long>(e->mask.len));
            vb_put(b, e->mask.data, size_t(e->mask.len));
            vb_puts(b, "\nendstream\nendobj\n");
        }
        // Stops an oversized page before more images are encoded; what follows the images is
        // checked by pdfpage_write.
        if (over_ceiling(out)) return;
    }
    if (page_status != 0) return;

    pdf_begin(out, content);
    vb_printf(b, "<</Filter/FlateDecode/Length %llu>>stream\n", static_cast<unsigned long long>(deflated->len));
    vb_put(b, deflated->data, size_t(deflated->len));
    vb_puts(b, "\nendstream\nendobj\n");

    pdf_begin(out, page_no);
    vb_printf(b, "<</Type/Page/Parent %d 0 R/MediaBox[0 0 ", tree);
    vb_num(b, 3, 0, width);
    vb_num(b, 3, 1, height);
    vb_printf(b, "]/Contents %d 0 R/Resources<<", content);
    if (!page->fonts.empty()) {
        vb_puts(b, "/Font<<");
        for (size_t i = 0; i < page->fonts.size(); i++) vb_printf(b, "/F%zu %d 0 R", i, font_numbers[i]);
        vb_puts(b, ">>");
    }
    if (!page->images.empty() || kept > 0) {
        vb_puts(b, "/XObject<<");
        for (size_t i = 0; i < page->images.size(); i++) vb_printf(b, "/Im%zu %d 0 R", i, image_numbers[i]);
        for (int k = 0; k < kept; k++) vb_printf(b, "/Fg%d %d 0 R", k, carrier->form_numbers[size_t(k)]);
        vb_puts(b, ">>");
    }
    if (!page->alphas.empty()) {
        vb_puts(b, "/ExtGState<<");
        for (size_t i = 0; i < page->alphas.size(); i++) {
            vb_printf(b, "/GS%zu<</ca", i);
            vb_num(b, 3, 1, page->alphas[i]);
            vb_puts(b, "/CA");
            vb_num(b, 3, 1, page->alphas[i]);
            vb_puts(b, ">>");
        }
        vb_puts(b, ">>");
    }
    vb_puts(b, ">>>>\nendobj\n");
    pdf_begin(out, tree);
    vb_printf(b, "<</Type/Pages/Kids[%d 0 R]/Count 1>>\nendobj\n", page_no);
    pdf_begin(out, catalog);
    vb_printf(b, "<</Type/Catalog/Pages %d 0 R>>\nendobj\n", tree);

    const uint64_t xref = b->len;
    const size_t count = out->offsets.size();
    // An update lists just its own objects, from out->first; a fresh file adds the free entry 0,
    // hence count + 1. Seven objects give a section 0 8 and /Size 8 there, or with first 12 a
    // section 12 7 and /Size 19.
    if (carrier)
        vb_printf(b, "xref\n%d %zu\n", out->first, count);
    else
        vb_printf(b, "xref\n0 %zu\n0000000000 65535 f \n", count + 1);
    // Entries must be exactly 20 bytes, which is why a space precedes the newline.
    for (uint64_t off : out->offsets) vb_printf(b, "%010llu 00000 n \n", static_cast<unsigned long long>(off));
    if (carrier)
        vb_printf(b, "trailer\n<</Size %zu/Root %d 0 R/Prev %lld>>\nstartxref\n%llu\n%%%%EOF\n", out->first + count,
                  catalog, static_cast<long long>(carrier->carrier_startxref), static_cast<unsigned long long>(xref));
    else
        vb_printf(b, "trailer\n<</Size %zu/Root %d 0 R>>\nstartxref\n%llu\n%%%%EOF\n", count + 1, catalog,
                  static_cast<unsigned long long>(xref));
}
