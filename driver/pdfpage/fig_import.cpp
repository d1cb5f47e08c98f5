// Figure import (state note in fig_import.h): content keys, the carrier made
// by PDFium, its normalisation and the reading of where each form ended up.
#include "fig_import.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "fig_scan.h"

namespace {

// PDFium's file-write record: our buffer rides behind it.
struct fpdf_filewrite {
    int version;
    int (*write_block)(fpdf_filewrite* self, const void* data, unsigned long size);
};
struct carrier_writer {
    // Must stay the first member: PDFium hands back a pointer to fw, and fw_write casts that
    // pointer to the whole carrier_writer to reach out.
    fpdf_filewrite fw;
    vb* out;
};

// Never throws: vb_put marks the buffer on failure, and a failed buffer fails
// the carrier after the save.
int fw_write(fpdf_filewrite* self, const void* data, unsigned long size) {
    carrier_writer* w = reinterpret_cast<carrier_writer*>(self);
    vb_put(w->out, data, size_t(size));
    // Zero tells PDFium that the block was not written, so the save can stop early; build_and_save
    // checks the buffer's error mark again afterwards.
    return w->out->error ? 0 : 1;
}

struct carrier_functions {
    void* (*create_document)();
    void (*close_document)(void*);
    void* (*page_new)(void*, int, double, double);
    void (*close_page)(void*);
    void* (*xobject_from_page)(void*, void*, int);
    void* (*form_from_xobject)(void*);
    void (*close_xobject)(void*);
    void (*insert_object)(void*, void*);
    int (*generate_content)(void*);
    int (*save_as_copy)(void*, fpdf_filewrite*, unsigned long);
};

enum { PX_UNKNOWN, PX_PRESENT, PX_MISSING };
// Settled by the first call of resolve_functions and kept from then on; the pointers in px may be
// called only when this is PX_PRESENT.
int px_state = PX_UNKNOWN;
carrier_functions px;

bool resolve_functions() {
    if (px_state != PX_UNKNOWN) return px_state == PX_PRESENT;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build loads PDFium into a link-map namespace of its own
    // (dlmopen), whose C library crashes while PDFium creates a document: such
    // a build draws figures but makes no carriers.
    std::fprintf(stderr, "[pdfpage] pdfium in its own namespace (sanitizer build) makes no carriers: figure pages "
                         "fall back to PNG\n");
    px_state = PX_MISSING;
    return false;
#endif
    struct {
        const char* name;
        void** slot;
    } const table[] = {
        {"FPDF_CreateNewDocument", reinterpret_cast<void**>(&px.create_document)},
        {"FPDF_CloseDocument", reinterpret_cast<void**>(&px.close_document)},
        {"FPDFPage_New", reinterpret_cast<void**>(&px.page_new)},
        {"FPDF_ClosePage", reinterpret_cast<void**>(&px.close_page)},
        {"FPDF_NewXObjectFromPage", reinterpret_cast<void**>(&px.xobject_from_page)},
        {"FPDF_NewFormObjectFromXObject", reinterpret_cast<void**>(&px.form_from_xobject)},
        {"FPDF_CloseXObject", reinterpret_cast<void**>(&px.close_xobject)},
        {"FPDFPage_InsertObject", reinterpret_cast<void**>(&px.insert_object)},
        {"FPDFPage_GenerateContent", reinterpret_cast<void**>(&px.generate_content)},
        {"FPDF_SaveAsCopy", reinterpret_cast<void**>(&px.save_as_copy)},
    };
    // The search ends at the first name that is lacking, so px may be left partly filled. That
    // does no harm, because carrier_get does not reach build_and_save unless this function
    // returned true.
    for (const auto& f : table) {
        *f.slot = pdfium_fence_sym(f.name);
        if (!*f.slot) {
            std::fprintf(stderr, "[pdfpage] pdfium lacks %s: figure pages fall back to PNG\n", f.name);
            px_state = PX_MISSING;
            return false;
        }
    }
    px_state = PX_PRESENT;
    return true;
}

// Chains what makes two figures the same source page: content hash, file length and page index.
// Placement and scale are left out, so a page placed twice in different sizes has one identity.
uint64_t identity(uint64_t h, const pd_figure* f) {
    h = fnv1a_u64(h, f->content_hash);
    h = fnv1a_u64(h, f->file_length);
    return fnv1a_u32(h, uint32_t(f->page_index));
}

// Hashing the bit pattern avoids any rounding or conversion, at the price that 0.0 and -0.0 count
// as different values.
uint32_t float_bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}

bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Builds the carrier document and saves it into e->data; false on failure.
bool build_and_save(const pd_figure* const* figures, int count, rc_entry* e) {
    void* doc = px.create_document();
    if (!doc) return false;
    bool ok = true;
    // Figure k goes alone onto page k. carrier_read depends on this: it takes the k-th entry of
    // /Kids as figure k and the first XObject name on that page as its form.
    for (int k = 0; k < count && ok; k++) {
        void* page = px.page_new(doc, k, 612, 792);
        if (!page) {
            ok = false;
            break;
        }
        void* xobject = px.xobject_from_page(doc, figures[k]->document, figures[k]->page_index);
        void* form = xobject ? px.form_from_xobject(xobject) : nullptr;
        // The page takes over the form object here, so it is not released separately. The XObject
        // handle remains ours and is closed once the form has been made from it.
        if (form) px.insert_object(page, form);
        if (xobject) px.close_xobject(xobject);
        // The inserted form reaches the saved file only after the page's content has been
        // generated, so this must come before the page is closed and the document saved.
        ok = form != nullptr && px.generate_content(page);
        px.close_page(page);
    }
    if (ok) {
        // The 1 is the version PDFium expects in its file-write record. The flag 2 asks for a
        // full, non-incremental save, which gives carrier_read one complete file to follow.
        carrier_writer w{{1, fw_write}, &e->data};
        ok = px.save_as_copy(doc, &w.fw, 2) && !e->data.error;
    }
    px.close_document(doc);
    return ok;
}

}  // namespace

// The hash runs through the figures in sequence, so A, B and B, A get different keys, matching the
// order of forms in the carrier. The value XORed in at the end differs among the four key
// functions here and keeps their kinds of entry apart.
uint64_t carrier_key(const pd_figure* const* figures, int count) {
    uint64_t h = FNV_BASIS;
    for (int i = 0; i < count; i++) h = identity(h, figures[i]);
    return h ^ 0xD;
}

// The ceiling belongs in the key because counting stops once it is passed: a result found under a
// low ceiling says nothing exact about a higher one.
uint64_t cost_key(const pd_figure* figure, int64_t ceiling) {
    return fnv1a_u64(identity(FNV_BASIS, figure), uint64_t(ceiling)) ^ 0x1F;
}

uint64_t figure_image_key(const fence_figure_info* f) {
    uint64_t h = fnv1a_u64(0x6675E27EDFA85D49ull, f->hash);
    h = fnv1a_u64(h, uint64_t(f->length));
    for (int i = 0; i < 4; i++) h = fnv1a_u32(h, float_bits(f->matrix[i]));
    h = fnv1a_u32(h, float_bits(f->scale));
    h = fnv1a_u32(h, uint32_t(f->page_index));
    h = fnv1a_u32(h, uint32_t(f->clipped[0]));
    h = fnv1a_u32(h, uint32_t(f->clipped[1]));
    h = fnv1a_u32(h, uint32_t(f->rendered[0]));
    h = fnv1a_u32(h, uint32_t(f->rendered[1]));
    return h ^ 0xB;
}

uint64_t figure_any_dpi_key(const fence_figure_info* f) {
    uint64_t h = fnv1a_u64(0x98B6A984723E32ECull, f->hash);
    h = fnv1a_u64(h, uint64_t(f->length));
    for (int i = 0; i < 4; i++) h = fnv1a_u32(h, float_bits(f->matrix[i]));
    h = fnv1a_u32(h, uint32_t(f->page_index));
    // Pixel sizes are divided by the scale and rounded, which takes the resolution out of the key:
    // 200 pixels at scale 2 and 100 pixels at scale 1 both hash as 100. A scale of zero or less
    // counts as 1, which also avoids the division by zero.
    const double scale = f->scale > 0 ? f->scale : 1;
    const int values[4] = {f->clipped[0], f->clipped[1], f->rendered[0], f->rendered[1]};
    for (int v : values) h = fnv1a_u32(h, uint32_t(int64_t(std::llround(v / scale))));
    return h ^ 0x2D;
}

void carrier_normalise(unsigned char* data, size_t len) {
    fig_scan s;
    fig_scan_init(&s, data, len, 0);
    const int64_t sx = last_of(&s, "startxref", s.len);
    const int64_t tr = last_of(&s, "trailer", s.len);
    // Without a trailer ahead of the last startxref there is nothing to anchor the edits on, and
    // the bytes are left as they are. Below, digits are overwritten one for one, so the length and
    // the offsets in the cross-reference table stay valid.
    if (sx < 0 || tr < 0 || tr > sx) {
        fig_scan_free(&s);
        return;
    }
    // Dates of the info dictionary.
    int64_t k = key_pos(&s, tr + 7, sx, "/Info");
    int64_t p = k;
    const int64_t info = k >= 0 ? read_ref(&s, &p, sx) : -1;
    int64_t os, oe;
    if (info > 0 && find_obj(&s, info, &os, &oe)) {
        static const char date[] = "20000101000000";
        // Within each date the first 14 digits are taken from the fixed text and later ones become
        // 0. Signs and quotes stay, so a zone of +02'00' turns into +00'00'. This has to precede
        // the identifier, whose hash covers these bytes too.
        for (int64_t i = os; i + 3 <= oe; i++) {
            if (std::memcmp(data + i, "(D:", 3) != 0) continue;
            int n = 0;
            for (i += 3; i < oe && data[i] != ')'; i++)
                if (data[i] >= '0' && data[i] <= '9') data[i] = uint8_t(n < 14 ? date[n++] : '0');
        }
    }
    // The identifier: a hash of the file with its digits zeroed.
    k = key_pos(&s, tr + 7, sx, "/ID");
    if (k >= 0) {
        int64_t a = k;
        while (a < sx && is_white(data[a])) a++;
        if (a < sx && data[a] == '[') {
            int64_t b = a;
            while (b < sx && data[b] != ']') b++;
            // The old digits are wiped before hashing, otherwise the identifier PDFium chose for
            // this save would feed into the new one and two saves would differ.
            for (int64_t i = a; i < b; i++)
                if (is_hex(data[i])) data[i] = '0';
            uint64_t h = fnv1a(FNV_BASIS, data, len);
            for (int64_t i = a; i < b; i++)
                if (is_hex(data[i]) && data[i] != '[') {
                    // One step of a 64-bit linear congruential generator per digit. The digit
                    // comes from the top four bits (h >> 60 is 0 to 15), since the low bits of
                    // such a generator repeat after short periods.
                    h = h * 6364136223846793005ull + 1442695040888963407ull;
                    data[i] = uint8_t("0123456789ABCDEF"[h >> 60]);
                }
        }
    }
    fig_scan_free(&s);
}

bool carrier_has_classic_xref(const unsigned char* data, size_t len) {
    fig_scan s;
    fig_scan_init(&s, data, len, 0);
    int64_t p = last_of(&s, "startxref", s.len);
    bool classic = false;
    if (p >= 0) {
        // Steps over the nine letters of "startxref" to the offset that follows.
        p += 9;
        const int64_t off = read_uint(&s, &p, s.len);
        classic = off >= 0 && off + 4 <= s.len && std::memcmp(data + off, "xref", 4) == 0;
    }
    fig_scan_free(&s);
    return classic;
}

bool carrier_read(rc_entry* e, int count) {
    fig_scan s;
    fig_scan_init(&s, e->data.data, size_t(e->data.len), 0);
    // Frees the scan on each of the many early returns below.
    struct freer {
        fig_scan* s;
        ~freer() { fig_scan_free(s); }
    } free_scan{&s};
    int64_t sx = last_of(&s, "startxref", s.len);
    if (sx < 0) return false;
    int64_t p = sx + 9;
    const int64_t startxref = read_uint(&s, &p, s.len);
    if (startxref < 0 || startxref >= s.len) return false;
    const int64_t tr = last_of(&s, "trailer", sx);
    if (tr < 0) return false;
    p = key_pos(&s, tr + 7, sx, "/Size");
    const int64_t size = p >= 0 ? read_uint(&s, &p, sx) : -1;
    // Bounds the object count to a plausible range; form numbers are checked against it further
    // down.
    if (size < 1 || size > 10000000) return false;
    p = key_pos(&s, tr + 7, sx, "/Root");
    const int64_t root = p >= 0 ? read_ref(&s, &p, sx) : -1;
    int64_t os, oe;
    if (root <= 0 || !find_obj(&s, root, &os, &oe)) return false;
    p = key_pos(&s, os, oe, "/Pages");
    const int64_t pages = p >= 0 ? read_ref(&s, &p, oe) : -1;
    if (pages <= 0 || !find_obj(&s, pages, &os, &oe)) return false;
    p = key_pos(&s, os, oe, "/Kids");
    if (p < 0) return false;
    // The page tree is expected to be flat, with /Kids written as a direct array of page
    // references. An array given by reference fails here.
    fig_tok t = next_tok(&s, p, oe);
    if (t.type != FT_ARRAY_OPEN) return false;
    int64_t kids = t.end;
    const int64_t kids_end = oe;
    e->form_numbers.assign(size_t(count), 0);
    // A form without /Matrix keeps the identity, which is the default the PDF format gives it.
    e->form_matrices.assign(size_t(count), qvl_identity);
    for (int k = 0; k < count; k++) {
        const int64_t page = read_ref(&s, &kids, kids_end);
        int64_t ps, pe;
        if (page <= 0 || !find_obj(&s, page, &ps, &pe)) return false;
        p = key_pos(&s, ps, pe, "/Resources");
        int64_t rs, re;
        // The resources may be inline or a separate object; dict_at replaces the range with the
        // one where the dictionary really lies, and the following reads must use rs and re.
        if (p < 0 || !dict_at(&s, p, pe, &rs, &re)) return false;
        p = key_pos(&s, rs, re, "/XObject");
        if (p < 0) return false;
        t = next_tok(&s, p, re);
        if (t.type != FT_DICT_OPEN) return false;
        t = next_tok(&s, t.end, re);
        if (t.type != FT_NAME) return false;
        int64_t q = t.end;
        const int64_t form = read_ref(&s, &q, re);
        if (form <= 0 || form >= size) return false;
        int64_t fs, fe;
        if (!find_obj(&s, form, &fs, &fe)) return false;
        // The search for /Matrix ends where the stream data begins, so that bytes of the data
        // cannot pass for dictionary entries.
        const int64_t sp = find_kw(&s, fs, fe, "stream");
        const int64_t dend = sp >= 0 ? sp : fe;
        p = key_pos(&s, fs, dend, "/Matrix");
        if (p >= 0) {
            t = next_tok(&s, p, dend);
            if (t.type != FT_ARRAY_OPEN) return false;
            double v[6];
            int64_t r = t.end;
            for (double& x : v)
                if (!read_real(&s, &r, dend, &x)) return false;
            if (next_tok(&s, r, dend).type != FT_ARRAY_CLOSE) return false;
            e->form_matrices[size_t(k)] = {float(v[0]), float(v[1]), float(v[2]), float(v[3]), float(v[4]), float(v[5])};
        }
        e->form_numbers[size_t(k)] = int(form);
    }
    e->carrier_size = size;
    e->carrier_startxref = startxref;
    // A scan that ran out of steps may have cut a reader short, so its results are refused even if
    // the walk got this far.
    return !s.stop;
}

rc_entry* carrier_get(const pd_figure* const* figures, int count) {
    const uint64_t key = carrier_key(figures, count);
    if (rc_entry* hit = rc_lookup(key)) {
        // Failures are cached as well: a set of figures that could not be carried is refused at
        // once, without another run through PDFium, and the status is raised again for this
        // caller.
        if (!hit->failed) return hit;
        pd_set_status(hit->status ? hit->status : PDFPAGE_FIGURE);
        return nullptr;
    }
    rc_entry* e = rc_insert(key, RC_GENERAL);
    // The entry counts as failed until both the build and the reading have succeeded. carrier_read
    // may leave it half filled, which is why the failure branch empties the bytes and both lists.
    e->failed = 1;
    bool ok = resolve_functions() && build_and_save(figures, count, e);
    if (ok) {
        carrier_normalise(e->data.data, size_t(e->data.len));
        ok = carrier_read(e, count);
    }
    if (ok) {
        e->failed = 0;
    } else {
        vb_free(&e->data);
        e->form_numbers.clear();
        e->form_matrices.clear();
        pd_set_status(PDFPAGE_FIGURE);
    }
    rc_done(e);
    return e->failed ? nullptr : e;
}
