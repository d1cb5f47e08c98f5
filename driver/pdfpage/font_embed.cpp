// Font embedding: the font objects of the page's fonts, matching how the
// content-stream device addressed their glyphs. sfnt fonts become a Type0
// font over one CIDFont with Identity-H (two-byte codes equal to the CID),
// their program subset by HarfBuzz with glyph ids kept; Type 1 fonts become
// simple fonts with one-byte codes and a Differences encoding, their program
// converted to a bare CFF font or, when that fails, embedded as Type 1.
// Every program is cached under the font's identity and its exact glyph set.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <hb-subset.h>
#include <hb.h>

#include <ft2build.h>
#include <freetype/ftcid.h>

#include "pdfpage_internal.h"
#include "t1cff.h"

namespace {

// Each tag marks one program format, so the CFF and Type 1 programs of the same font and glyph set
// live under different keys, and a failed CFF conversion does not hide the Type 1 entry.
enum : uint64_t { TAG_SFNT = 5, TAG_SFNT_CID = 41, TAG_T1_CFF = 49, TAG_T1 = 19 };

// Hashes the font identity and then each glyph id, with the tag mixed in last. The hash depends on
// order, so callers must pass the glyphs sorted: 3, 7 and 7, 3 would otherwise give two keys for
// one set and build the same program twice.
uint64_t font_key(const vf_font* f, const std::vector<int>& sorted, uint64_t tag) {
    uint64_t h = fnv1a_u64(FNV_BASIS, f->identity);
    for (int g : sorted) h = fnv1a_u32(h, uint32_t(g));
    return h ^ tag;
}

// A cached program found under the key: call-bound failures of other calls
// are gone already (rc_lookup); a failure re-applies its status.
rc_entry* cached(uint64_t key, bool* failed) {
    rc_entry* e = rc_lookup(key);
    *failed = e && e->failed;
    // The builder does not run again for a cached failure, so a later call learns of the problem
    // only through the status stored in the entry.
    if (e && e->failed && e->status) pd_set_status(e->status);
    return e;
}

// The program under the key: the cached one, or one that build(e) writes into a new
// entry; *failed tells whether it cannot be used.
template <class Build>
rc_entry* cached_or_built(uint64_t key, bool* failed, Build&& build) {
    rc_entry* e = cached(key, failed);
    if (!e) {
        // The entry is inserted before it is built and closed with rc_done afterwards, even when
        // the build failed. The failure is then found by later lookups instead of being tried
        // again.
        e = rc_insert(key, RC_GENERAL);
        build(e);
        rc_done(e);
        *failed = e->failed;
    }
    // The entry is returned for failures too, so callers must test the failed flag before they
    // write its data.
    return e;
}

// Joins the two halves a builder leaves in the entry: dict names the filter and subtype, data
// holds the deflated bytes. Length is the deflated size, so it is read from the buffer and not
// from the font. Call it only for an entry that did not fail.
void write_program(pdf_out* out, int number, const rc_entry* e) {
    pdf_begin(out, number);
    vb_printf(&out->buf, "<<%s/Length %llu>>stream\n", e->dict, static_cast<unsigned long long>(e->data.len));
    vb_put(&out->buf, e->data.data, size_t(e->data.len));
    vb_puts(&out->buf, "\nendstream\nendobj\n");
}

void font_descriptor(pdf_out* out, int number, const vf_font* f, const char* file_key, int program) {
    // PDF font metrics are in thousandths of an em, while FreeType reports font units. With 2048
    // units per em, an ascender of 1900 becomes 927.7 and is written as 927, since the int casts
    // cut toward zero.
    const double s = 1000.0 / f->upem;
    const FT_Face face = f->face;
    pdf_begin(out, number);
    vb_printf(&out->buf,
              "<</Type/FontDescriptor/FontName/%s/Flags 4/FontBBox[%d %d %d %d]/ItalicAngle 0/Ascent %d/Descent %d"
              "/CapHeight %d/StemV 80/%s %d 0 R>>\nendobj\n",
              f->name, int(s * face->bbox.xMin), int(s * face->bbox.yMin), int(s * face->bbox.xMax),
              int(s * face->bbox.yMax), int(s * face->ascender), int(s * face->descender), int(s * face->ascender),
              file_key, program);
}

// The subset program of an sfnt font, deflated into the entry.
void subset_sfnt(const vf_font* f, const std::vector<int>& set, rc_entry* e) {
    const qvl_font* font = f->font;
    // The blob refers to the font's own bytes without copying them, so those bytes must stay in
    // place until the blob and the faces made from it are released below.
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(font->bytes), unsigned(font->length),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* face = hb_face_create(blob, unsigned(font->face_index));
    hb_subset_input_t* input = hb_subset_input_create_or_fail();
    hb_face_t* sub = nullptr;
    hb_blob_t* program = nullptr;
    if (input) {
        hb_set_t* glyphs = hb_subset_input_glyph_set(input);
        for (int g : set) hb_set_add(glyphs, hb_codepoint_t(g));
        // HarfBuzz 6 has no flag for skipping the layout closure; the layout
        // tables are dropped below, so the closure adds nothing anyway.
        hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_RETAIN_GIDS);
        // Page codes already name final glyphs and the widths are written separately, so tables
        // for shaping and vertical layout have no use in the embedded program.
        static const char* const drop[] = {"GSUB", "GPOS", "GDEF", "BASE", "JSTF", "MATH", "kern",
                                           "DSIG", "morx", "kerx", "vhea", "vmtx", "VORG", "meta",
                                           "STAT", "fvar", "avar", "gvar", "HVAR", "MVAR"};
        hb_set_t* tables = hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
        for (const char* t : drop) hb_set_add(tables, hb_tag_from_string(t, 4));
        sub = hb_subset_or_fail(face, input);
    }
    if (sub) {
        // A CID-keyed font is embedded as its bare CFF table, any other as the whole subset font
        // file. The dictionary chosen at the end of this function has to match this choice.
        program = f->cid_keyed ? hb_face_reference_table(sub, HB_TAG('C', 'F', 'F', ' ')) : hb_face_reference_blob(sub);
        unsigned n = 0;
        const char* bytes = hb_blob_get_data(program, &n);
        // An empty program counts as a failure. The bytes belong to the program blob, so they are
        // deflated before it is destroyed.
        if (n == 0 || !deflate_buf(reinterpret_cast<const unsigned char*>(bytes), n, &e->data)) e->failed = 1;
    } else {
        e->failed = 1;
    }
    // These calls accept null, so the same cleanup serves the paths where the input or the subset
    // could not be created.
    hb_blob_destroy(program);
    hb_face_destroy(sub);
    hb_subset_input_destroy(input);
    hb_face_destroy(face);
    hb_blob_destroy(blob);
    if (f->kind == VF_TRUETYPE) std::strcpy(e->dict, "/Filter/FlateDecode");
    else if (!f->cid_keyed) std::strcpy(e->dict, "/Filter/FlateDecode/Subtype/OpenType");
    else std::strcpy(e->dict, "/Filter/FlateDecode/Subtype/CIDFontType0C");
}

// Writes four linked objects: the Type0 font under the given number, its CIDFont, the descriptor
// and the program. The program is obtained first, so a font that cannot be subset leaves none of
// them written.
void font_sfnt(pdf_out* out, pd_font* pf, int number, int descriptor, int program) {
    vf_font* f = &vf[size_t(pf->vf_index)];
    // Works on a copy because glyph 0, the missing-glyph shape, is added for the program only; the
    // width array below still lists just the glyphs the page used. Sorting makes the key
    // independent of the order of use: 7, 3 becomes 0, 3, 7.
    std::vector<int> set = pf->glyphs;
    set.push_back(0);
    std::sort(set.begin(), set.end());
    const uint64_t key = font_key(f, set, f->cid_keyed ? TAG_SFNT_CID : TAG_SFNT);
    bool failed = false;
    const rc_entry* e = cached_or_built(key, &failed, [&](rc_entry* fresh) {
        subset_sfnt(f, set, fresh);
        if (fresh->failed) pd_set_status(PDFPAGE_FONT_UNSUPPORTED);
    });
    // Repeats the status set in the builder, because a cached failure gets here without the
    // builder having run.
    if (failed) {
        pd_set_status(PDFPAGE_FONT_UNSUPPORTED);
        return;
    }
    write_program(out, program, e);
    const int cidfont = pdf_alloc(out);
    if (cidfont < 0) return;
    vb* b = &out->buf;
    pdf_begin(out, number);
    vb_printf(b, "<</Type/Font/Subtype/Type0/BaseFont/%s/Encoding/Identity-H/DescendantFonts[%d 0 R]>>\nendobj\n",
              f->name, cidfont);
    pdf_begin(out, cidfont);
    vb_printf(b,
              "<</Type/Font/Subtype/%s/BaseFont/%s/CIDSystemInfo<</Registry(Adobe)/Ordering(Identity)/Supplement 0>>"
              "/FontDescriptor %d 0 R%s/DW 0/W[",
              f->kind == VF_OPENTYPE_CFF ? "CIDFontType0" : "CIDFontType2", f->name, descriptor,
              f->kind == VF_TRUETYPE ? "/CIDToGIDMap/Identity" : "");
    std::vector<std::pair<int, int>> pairs;  // (CID, glyph)
    pairs.reserve(pf->glyphs.size());
    for (int g : pf->glyphs) {
        int cid = g;
        // In a CID-keyed font the CID can differ from the glyph id, so FreeType is asked for it.
        // In the other fonts the subset keeps its glyph ids and the two are equal.
        if (f->cid_keyed) {
            FT_UInt c = 0;
            cid = FT_Get_CID_From_Glyph_Index(f->face, FT_UInt(g), &c) == 0 ? int(c) : -1;
        }
        pairs.emplace_back(cid, g);
    }
    // Widths are grouped into runs of consecutive CIDs, which needs CID order; glyph order may
    // differ in a CID-keyed font.
    std::sort(pairs.begin(), pairs.end());
    for (size_t i = 0; i < pairs.size(); i++) {
        // Two glyphs on one CID cannot be told apart by a two-byte code, so the font is reported
        // as unsupported. The previous pass has already closed its run, as an equal CID does not
        // continue it, so leaving the loop here keeps the brackets balanced.
        if (i > 0 && pairs[i].first == pairs[i - 1].first) {
            pd_set_status(PDFPAGE_FONT_UNSUPPORTED);
            break;
        }
        // A run opens with its first CID and closes when the next CID is not one higher. CIDs 5,
        // 6, 7 and 10 give 5[ with three widths ], then 10[ with one width ].
        const bool starts = i == 0 || pairs[i].first != pairs[i - 1].first + 1;
        const bool ends = i + 1 == pairs.size() || pairs[i + 1].first != pairs[i].first + 1 ||
                          pairs[i + 1].first == pairs[i].first;
        if (starts) vb_printf(b, "%d[", pairs[i].first);
        vb_num(b, 2, !starts, glyph_w1000(f, pairs[i].second));
        if (ends) vb_puts(b, "]");
    }
    vb_puts(b, "]>>\nendobj\n");
    font_descriptor(out, descriptor, f, f->kind == VF_OPENTYPE_CFF ? "FontFile3" : "FontFile2", program);
}

// ---- Type 1 ------------------------------------------------------------------

}  // namespace

// Splits the program into cleartext and binary parts (PFB segments or PFA
// with a hex eexec part): 1 with both parts in `out`, 0 when the program
// has no such parts, -1 when memory ran out.
int t1_parts(const vf_font* f, std::string* out, size_t* clear_len, size_t* bin_len) {
    const unsigned char* p = f->font->bytes;
    const size_t n = f->font->length;
    // The parts are collected in locals and handed over only when both are non-empty, so a result
    // of 0 or -1 leaves the two lengths unset.
    std::string clear, bin;
    try {
        // A leading byte of 128 marks the PFB form. Each segment there has a six-byte header: the
        // marker, a type and a four-byte length, low byte first.
        if (n > 6 && p[0] == 128) {
            size_t at = 0;
            bool seen_binary = false;
            while (at + 6 <= n && p[at] == 128) {
                const int type = p[at + 1];
                if (type == 3) break;
                const uint32_t len = uint32_t(p[at + 2]) | uint32_t(p[at + 3]) << 8 | uint32_t(p[at + 4]) << 16 |
                                     uint32_t(p[at + 5]) << 24;
                // The loop condition guarantees at + 6 <= n, so the subtraction cannot wrap. A
                // segment claiming more bytes than remain ends the scan, and the parts gathered so
                // far are kept.
                if (len > n - at - 6) break;
                // Text after the binary part is the closing trailer of zeros, which belongs to
                // neither part.
                if (type == 1 && seen_binary) break;
                const char* data = reinterpret_cast<const char*>(p + at + 6);
                if (type == 1) clear.append(data, len);
                else if (type == 2) {
                    bin.append(data, len);
                    seen_binary = true;
                }
                // Steps to the next header: a first segment of 4096 bytes at offset 0 puts it at
                // offset 4102.
                at += 6 + len;
            }
        } else {
            const std::string_view text(reinterpret_cast<const char*>(p), n);
            size_t e = text.find("eexec");
            if (e == std::string_view::npos) return 0;
            // The cleartext keeps the word eexec and the line breaks after it, so it ends where
            // the hex digits begin.
            e += 5;
            while (e < n && (p[e] == '\n' || p[e] == '\r')) e++;
            clear.assign(text.substr(0, e));
            int hi = -1;
            for (size_t i = e; i < n; i++) {
                const int c = p[i];
                const int v = c >= '0' && c <= '9' ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
                // Line breaks and other characters that are not hex digits are skipped without
                // dropping a waiting high digit, so a byte may be split across two lines.
                if (v < 0) continue;
                if (hi < 0) hi = v;
                else {
                    // Two digits make one byte: 4 then F gives 4 << 4 | 15, which is 79.
                    bin.push_back(char(hi << 4 | v));
                    hi = -1;
                }
                // The zeros line that ends the eexec part is not data.
                if (i + 11 < n && p[i + 1] == '\n' && text.substr(i + 2, 10) == "0000000000") break;
            }
        }
        if (clear.empty() || bin.empty()) return 0;
        *clear_len = clear.size();
        *bin_len = bin.size();
        *out = clear + bin;
    } catch (const std::bad_alloc&) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return -1;
    }
    return 1;
}

namespace {


// The glyph's name in the font, or "" when it has none.
std::string glyph_name(const vf_font* f, int g) {
    char name[128] = {0};
    if (!FT_HAS_GLYPH_NAMES(f->face) || FT_Get_Glyph_Name(f->face, FT_UInt(g), name, sizeof name) != 0) return {};
    return name;
}

// The simple font dictionary shared by both Type 1 routes.
void simple_font(pdf_out* out, pd_font* pf, int number, int descriptor) {
    // Codes start at 1 and follow code_glyph, so the widths and the Differences names must run
    // over the same codes in the same order.
    vf_font* f = &vf[size_t(pf->vf_index)];
    vb* b = &out->buf;
    const int count = pf->last_code;
    // Keeps at least one width in the array: with no codes in use, LastChar is 1 and its width is
    // 0.
    const int last = count < 2 ? 1 : count;
    pdf_begin(out, number);
    vb_printf(b, "<</Type/Font/Subtype/Type1/BaseFont/%s/FirstChar 1/LastChar %d/Widths[", f->name, last);
    for (int c = 1; c <= last; c++) vb_num(b, 2, c > 1, c <= count ? glyph_w1000(f, pf->code_glyph[c]) : 0);
    vb_puts(b, "]/Encoding<</Differences[1");
    // Differences gives its first code once and each name takes the next one, so the second name
    // belongs to code 2. A glyph without a name still needs a place, or later names would shift:
    // glyph 7 is written as /g7.
    for (int c = 1; c <= count; c++) {
        const std::string name = glyph_name(f, pf->code_glyph[c]);
        if (name.empty()) vb_printf(b, "/g%d", pf->code_glyph[c]);
        else vb_printf(b, "/%s", name.c_str());
    }
    vb_printf(b, "]>>/FontDescriptor %d 0 R>>\nendobj\n", descriptor);
}

// The converted route: the Type 1 program as a bare CFF font of the used glyphs.
void build_t1_cff(vf_font* f, const std::vector<int>& sorted, rc_entry* e) {
    // The conversion is opened once per font and shared by all its glyph sets, so a font that
    // cannot be converted is not parsed again for each new set.
    if (!f->converted_attempted) {
        f->converted_attempted = 1;
        std::string parts;
        size_t clear = 0, bin = 0;
        const int r = t1_parts(f, &parts, &clear, &bin);
        if (r == 1) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(parts.data());
            f->converted = t1cff_open(bytes, clear, bytes + clear, bin);
            if (f->converted) {
                f->converted_bytes = f->font->length;
                // The size of the source program is added to the shared total, and converted_bytes
                // records the share of this font.
                vf_bytes += f->converted_bytes;
            }
        } else if (r < 0) {
            // Running out of memory says nothing about the font, so the attempt is cleared for a
            // later call and the failure is bound to this one.
            f->converted_attempted = 0;
            e->call_bound = 1;
        }
    }
    if (!f->converted) {
        e->failed = 1;
        return;
    }
    std::vector<std::string> names;
    std::vector<const char*> ptrs;
    try {
        for (int g : sorted) {
            std::string n = glyph_name(f, g);
            if (!n.empty()) names.push_back(std::move(n));
        }
        // Pointers are taken only once the list of names is complete, since a growing vector moves
        // its strings and would leave earlier pointers dangling.
        for (const std::string& n : names) ptrs.push_back(n.c_str());
    } catch (const std::bad_alloc&) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
        e->failed = e->call_bound = 1;
        return;
    }
    unsigned char* program = nullptr;
    size_t length = 0;
    const int r = t1cff_subset(f->converted, ptrs.data(), int(ptrs.size()), f->name, &program, &length, nullptr);
    if (r < 1) {
        e->failed = 1;
        return;
    }
    // The subset is returned in a buffer owned by this function, which is freed once its deflated
    // copy is in the entry.
    if (!deflate_buf(program, length, &e->data)) e->failed = 1;
    std::free(program);
    std::strcpy(e->dict, "/Filter/FlateDecode/Subtype/Type1C");
}

// The Type 1 route: the program in its own format, subset where it can be.
void build_t1(vf_font* f, const std::vector<int>& sorted, rc_entry* e) {
    std::string program;
    size_t clear = 0, bin = 0;
    const int r = t1_subset_program(f, sorted, &program, &clear, &bin);
    // A negative result makes the failure call-bound, so another call may try again; 0 is kept in
    // the cache as a lasting failure.
    if (r < 1) {
        e->failed = 1;
        if (r < 0) e->call_bound = 1;
        return;
    }
    if (!deflate_buf(reinterpret_cast<const unsigned char*>(program.data()), program.size(), &e->data)) e->failed = 1;
    // Length1 and Length2 are the sizes of the cleartext and binary parts before deflation, which
    // a reader needs to find the border between them. Length3 is 0 because no trailer of zeros is
    // embedded.
    std::snprintf(e->dict, sizeof e->dict, "/Filter/FlateDecode/Length1 %ld/Length2 %ld/Length3 0", long(clear),
                  long(bin));
}

// Tries the CFF conversion first and the original format second, each under its own key. The
// objects are written only after one of them succeeded, and file_key must name the descriptor
// entry for that format: FontFile3 for CFF, FontFile for Type 1.
void font_type1(pdf_out* out, pd_font* pf, int number, int descriptor, int program) {
    vf_font* f = &vf[size_t(pf->vf_index)];
    std::vector<int> sorted = pf->glyphs;
    std::sort(sorted.begin(), sorted.end());
    const char* file_key = "FontFile3";
    bool failed = false;
    const uint64_t cff_key = font_key(f, sorted, TAG_T1_CFF);
    const rc_entry* e = cached_or_built(cff_key, &failed, [&](rc_entry* fresh) { build_t1_cff(f, sorted, fresh); });
    if (failed) {
        file_key = "FontFile";
        const uint64_t t1_key = font_key(f, sorted, TAG_T1);
        // This call overwrites the failed flag, so the check that follows is about the Type 1
        // route alone.
        e = cached_or_built(t1_key, &failed, [&](rc_entry* fresh) { build_t1(f, sorted, fresh); });
    }
    if (failed) {
        pd_set_status(PDFPAGE_FONT_UNSUPPORTED);
        return;
    }
    write_program(out, program, e);
    simple_font(out, pf, number, descriptor);
    font_descriptor(out, descriptor, f, file_key, program);
}

}  // namespace

// Reserves the descriptor and program numbers before choosing a route, so the objects can refer to
// each other in whatever order they are written. If either number cannot be had, nothing is
// written for the font.
void write_font(pdf_out* out, pd_font* pf, int number) {
    const int descriptor = pdf_alloc(out);
    const int program = pdf_alloc(out);
    if (descriptor < 0 || program < 0) return;
    const int kind = vf[size_t(pf->vf_index)].kind;
    if (kind == VF_TRUETYPE || kind == VF_OPENTYPE_CFF) font_sfnt(out, pf, number, descriptor, program);
    else if (kind == VF_TYPE1) font_type1(out, pf, number, descriptor, program);
    else pd_set_status(PDFPAGE_FONT_UNSUPPORTED);
}
