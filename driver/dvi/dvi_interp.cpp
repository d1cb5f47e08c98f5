// DVI instruction sizing and interpreter.
#include "dvi_interp.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dvi_context.h"
#include "dvi_pk.h"
#include "dvi_specials.h"
#include "platform.h"
#include "qvcommon/dvi_sizes.h"
#include "qvcommon/xdv_format.h"

namespace {

namespace xdv = qvcommon::xdv;

// Null until dvi_set_font_drop_hook sets it; drop_font does nothing while it is null.
dvi_font_drop_hook font_drop_hook = nullptr;

// VF packets may name VF fonts whose packets name VF fonts ...; a font that
// reaches itself would recurse without end. Deeper packets only advance.
constexpr int32_t kVfNestLimit = 32;

void drop_font(const char* name, const char* reason) {
    if (font_drop_hook) font_drop_hook(name, reason);
}

// ---- text runs and glyphs ---------------------------------------------------------

// Adds a glyph of the font entry e to the pending run, flushing the run first
// when its glyphs draw in another colour than e's.
void show_glyph(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const dvi_font_entry* e, qvl_font* font, qvl_matrix trm,
                int glyph, int unicode) {
    // A TeX font, or a native font without the colour flag, counts as having no colour of its own.
    // Its rgba is then taken as 0, so two such fonts can share one run.
    const bool own = e->kind == DVI_FONT_NATIVE && (e->flags & xdv::kFlagColored);
    const uint32_t rgba = own ? e->rgba : 0;
    // A run goes to the device with a single colour, so glyphs of different colours cannot share
    // it. The state's fill is not compared here: it is read when the run is flushed, so a change
    // of fill while a run is pending would recolour the glyphs already in it.
    if (c->text && (c->text_own_colour != own || c->text_rgba != rgba)) dvi_context_flush_text(ctx, c, s);
    if (!c->text) {
        c->text = qvl_new_text(ctx);
        c->text_own_colour = own;
        c->text_rgba = rgba;
    }
    qvl_show_glyph(ctx, c->text, font, trm, glyph, unicode);
}

// The text matrix of a glyph at (h, v): the state's linear part scaled to the
// font's size in device units, translated to the device point.
qvl_matrix text_matrix(const dvi_context* c, const dvi_state* s, float size_units, int32_t h, int32_t v) {
    // With the usual unit of about 1/65536 * 800/803, a 10pt font has size 655360 and k is about
    // 9.963, the size in PDF points. In a VF packet the matrix already holds the packet's scale,
    // so the same product works there too.
    const float k = c->dvi_unit * size_units;
    const qvl_matrix& m = s->g.matrix;
    qvl_point p = dvi_state_point(c, s, h, v);
    return {m.a * k, m.b * k, m.c * k, m.d * k, p.x, p.y};
}

// The glyph of a code in the font program the TeX font draws with; the cache is
// refilled whenever that program differs from the one it was filled for.
int tex_glyph(qvl_ctx* ctx, dvi_tex_font* f, qvl_font* program, int64_t code) {
    // The cache has 256 slots, so a code outside them is looked up anew each time. Codes come from
    // up to four unsigned bytes; one above 0x7fffffff does not fit an int and is looked up as 0.
    if (code < 0 || code > 255) {
        std::fputs("character out of bounds\n", stderr);
        return qvl_encode_character(ctx, program, int(code > 0x7fffffff ? 0 : code));
    }
    if (!f->glyph_cache) {
        // In a slot, -1 means "not looked up yet". The program is noted beside the cache because
        // glyph numbers mean nothing in another program.
        f->glyph_cache = static_cast<int32_t*>(qvl_malloc(ctx, 256 * sizeof(int32_t)));
        for (int i = 0; i < 256; i++) f->glyph_cache[i] = -1;
        f->cache_font = program;
    }
    // The caller passes either the font's own program or a bitmap font obtained for one table
    // entry, so the same TeX font can arrive here with a different program.
    if (f->cache_font != program) {
        for (int i = 0; i < 256; i++) f->glyph_cache[i] = -1;
        f->cache_font = program;
    }
    int32_t& slot = f->glyph_cache[code];
    // An encoding gives a glyph name for the code; without an encoding, or where it has no name,
    // the code itself is looked up. A negative result is not remembered and is looked up again
    // next time.
    if (slot < 0) {
        const char* name = f->encoding ? tex_enc_get(f->encoding, int(code)) : nullptr;
        slot = name ? qvl_encode_character_by_glyph_name(ctx, program, name)
                    : qvl_encode_character(ctx, program, int(code));
    }
    return slot;
}

// TFM widths are fractions of the font size in units of 1/2^20. For s = 655360 and w = 524288 (one
// half) the advance is 327680. The product is taken in 64 bits because it does not fit 32. Without
// a TFM, or for a code above 0xffff, the advance is 0.
int32_t tfm_advance(const dvi_tex_font* f, int32_t s, int64_t code) {
    if (!f->tfm || code < 0 || code > 0xffff) return 0;
    const int64_t w = tex_tfm_char_width(f->tfm, int(code));
    return int32_t((int64_t(s) * w) >> 20);
}

// Added as unsigned because signed overflow is undefined; a hostile or broken file then merely
// wraps the position around.
void advance_h(dvi_state* s, int32_t by) { s->r.h = int32_t(uint32_t(s->r.h) + uint32_t(by)); }

// Declared ahead because exec_char and run_vf_packet call each other: a character may run a
// packet, whose characters may run further packets.
void run_vf_packet(qvl_ctx* ctx, dvi_context* c, dvi_state* outer, const dvi_font_entry* e, dvi_tex_font* f,
                   const tex_vf_packet* packet);

// Draws one character with the current font. With set the position then advances by the
// character's width; without it (the put instructions) the position stays. An undefined font
// neither draws nor advances.
void exec_char(qvl_ctx* ctx, dvi_context* c, dvi_state* s, int64_t code, bool set) {
    // The comparison is unsigned, so a font number of -1 stored by run_vf_packet is a huge value
    // and ends here.
    if (s->font >= uint32_t(DVI_FONT_NUMBER_LIMIT)) return;
    dvi_font_entry* e = dvi_fonttable_get(ctx, s->fonts, int32_t(s->font));
    if (!e || !e->font) return;
    if (e->kind == DVI_FONT_NATIVE) {
        // A character instruction cannot name a glyph of a native font.
        auto* slot = static_cast<dvi_xdv_font_slot*>(e->font);
        if (!slot->misuse_reported) {
            slot->misuse_reported = 1;
            std::fprintf(stderr, "[dvi] font %s: a native font used by a character instruction; dropped\n",
                         dvi_xdv_font_slot_file(slot));
        }
        return;
    }
    auto* f = static_cast<dvi_tex_font*>(e->font);
    const int32_t sz = e->s;
    qvl_font* program = f->font;
    // A font program, where there is one, wins over the VF; the packet is run only without it.
    if (!program && f->vf) {
        const tex_vf_packet* packet = tex_vf_get(f->vf, code);
        if (packet) {
            run_vf_packet(ctx, c, s, e, f, packet);
            // The advance comes from the packet's width in the VF, not from where the packet's own
            // moves ended: those happen in a separate state and do not reach this one.
            if (set) advance_h(s, int32_t((int64_t(sz) * packet->tfm_width) >> 20));
            return;
        }
        std::fprintf(stderr, "VirtualFont: cannot enter state (vfc: %p)\n", static_cast<const void*>(packet));
        // The character is lost but its TFM width still counts, so the text after it keeps its
        // place.
        if (set) advance_h(s, tfm_advance(f, sz, code));
        return;
    }
    if (!program) {
        // Defaults for the drop report; both are passed by address, so the resource manager can
        // put a more exact reason and name in them.
        const char* reason = "unloadable";
        const char* name = f->name;
        program = dvi_resmanager_pk_font(ctx, c->resources, e, c->device != nullptr, &reason, &name);
        // Without a device nothing would be drawn, so a missing program is no loss and is not
        // reported. With one, the message is printed at most once per TeX font, while the hook is
        // called for each character that finds no program.
        if (!program && c->device) {
            if (!f->dropped && !f->pk)
                std::fprintf(stderr, "[dvi] font %s: no font program, VF or bitmap; its glyphs are dropped\n",
                             f->name);
            f->dropped = 1;
            drop_font(name, reason);
        }
    }
    if (program && c->device) {
        const int glyph = tex_glyph(ctx, f, program, code);
        qvl_matrix trm = text_matrix(c, s, float(sz), s->r.h, s->r.v);
        show_glyph(ctx, c, s, e, program, trm, glyph, int(code));
    }
    // Reached whether or not a glyph was drawn, so layout does not depend on the device or on the
    // font having loaded.
    if (set) advance_h(s, tfm_advance(f, sz, code));
}

// Runs a character's packet as a small DVI program in a state of its own, placed at the outer
// state's current point. Glyphs go into the same pending run as the page's, since each one carries
// its full matrix.
void run_vf_packet(qvl_ctx* ctx, dvi_context* c, dvi_state* outer, const dvi_font_entry* e, dvi_tex_font* f,
                   const tex_vf_packet* packet) {
    // Reported once per context. The caller still advances by the packet's width after this
    // return.
    if (outer->vf_depth >= kVfNestLimit) {
        if (!c->reported_vf_depth) {
            c->reported_vf_depth = 1;
            std::fprintf(stderr, "[dvi] font %s: virtual fonts nested more than %d deep; characters dropped\n",
                         f->name, int(kVfNestLimit));
        }
        return;
    }
    dvi_state in;
    // Zeroed registers start the packet at (0, 0), with empty stacks.
    std::memset(&in, 0, sizeof in);
    in.kind = DVI_KIND_VF;
    const int32_t def = tex_vf_default_font(f->vf);
    // A VF without fonts reads its default as -1: outside the table, so its
    // characters draw nothing.
    in.font = uint32_t(def);
    // A copy, so the packet starts with the colours and matrix in force, and what it changes in
    // them ends with it.
    in.g = outer->g;
    // Distances in a packet are in 1/2^20 of the font size. For e->s = 655360, k is 0.625, so a
    // packet move of 1048576 comes to 655360 outer units, one full font size.
    const float k = float(double(e->s) / 1048576.0);
    qvl_point p = dvi_state_point(c, outer, outer->r.h, outer->r.v);
    in.g.matrix.a *= k;
    in.g.matrix.b *= k;
    in.g.matrix.c *= k;
    in.g.matrix.d *= k;
    // With the origin and registers at zero, the translation puts the packet's (0, 0) on the outer
    // current point.
    in.g.matrix.e = p.x;
    in.g.matrix.f = p.y;
    in.g.origin_h = in.g.origin_v = 0;
    // The product of the scales of the enclosing packets; exec_rule needs it to find a rule's real
    // thickness. A page state counts as 1.
    in.vf_scale = k * (outer->kind == DVI_KIND_VF ? outer->vf_scale : 1.0f);
    in.vf_depth = outer->vf_depth + 1;
    // The packet borrows the unused tail of the outer stacks, so its pushes cannot overwrite saved
    // outer entries and nothing is allocated per character. The capacities shrink by what the
    // outer state has in use.
    in.stack = outer->stack + outer->stack_top;
    in.stack_capacity = outer->stack_capacity - outer->stack_top;
    in.gstack = outer->gstack + outer->gstack_count;
    in.gstack_capacity = outer->gstack_capacity - outer->gstack_count;
    // Font numbers in a packet refer to the VF's own definitions, not to the document's.
    in.fonts = tex_vf_fonttable(f->vf);

    const unsigned char* b = packet->dvi;
    size_t left = packet->length;
    while (left > 0) {
        const int64_t size = dvi_instr_size(b, left, DVI_KIND_VF);
        // dvi_interp_sub gets no length, so an instruction must be known to lie wholly within the
        // packet before it is run.
        if (size <= 0 || uint64_t(size) > left) break;
        if (dvi_interp_sub(ctx, c, &in, b) == 0) {
            std::fputs("VF: failed\n", stderr);
            break;
        }
        b += size;
        left -= size_t(size);
    }
}

// Draws a rule of height a and width b with its lower left corner at the current point. One that
// is not positive in both sizes is invisible, but the caller still makes the set_rule advance.
void exec_rule(qvl_ctx* ctx, dvi_context* c, dvi_state* s, int32_t a, int32_t b) {
    if (a <= 0 || b <= 0 || !c->device || !c->device->fill_path) return;
    const float u = c->dvi_unit;
    const float x = u * float(int64_t(s->r.h) - s->g.origin_h);
    // DVI's v grows downwards and the path's y upwards, hence the reversed subtraction. The
    // state's matrix is not applied here but handed to fill_path.
    const float y = u * float(int64_t(s->g.origin_v) - s->r.v);
    qvl_path* path = qvl_new_path(ctx);
    qvl_try(ctx) {
        path->cmds = static_cast<uint8_t*>(qvl_malloc(ctx, 1));
        path->cmds[0] = QVL_PATH_RECT;
        path->cmd_len = path->cmd_cap = 1;
        path->coords = static_cast<float*>(qvl_malloc(ctx, 4 * sizeof(float)));
        // A rectangle command takes two opposite corners as its four coordinates.
        path->coords[0] = x;
        path->coords[1] = y;
        path->coords[2] = x + u * float(b);
        path->coords[3] = y + u * float(a);
        path->coord_len = path->coord_cap = 4;
        // Thickness is judged without the magnification, so a magnified document gets the same
        // marks. If no preamble set that unit, the plain one serves.
        double unit = c->dvi_unit_unmagnified > 0 ? c->dvi_unit_unmagnified : double(c->dvi_unit);
        if (s->kind == DVI_KIND_VF) unit *= double(s->vf_scale);
        // The smaller side decides, with 5 points as the limit. A 0.4pt line is 26214 units, about
        // 0.399 points, so it is thin; it is marked wide if its height is less than its width,
        // otherwise tall. A thin square is marked tall.
        const bool thin = unit * double(a < b ? a : b) <= 5.0;
        path->rule_mark = !thin ? QVL_RULE_NONE : (a < b ? QVL_RULE_WIDE : QVL_RULE_TALL);
        std::memcpy(path->rule_colour, s->g.stroke, sizeof path->rule_colour);
        path->rule_alpha = s->g.stroke_alpha;
        c->device->fill_path(ctx, c->device, path, 0, s->g.matrix, s->g.fill, s->g.fill_alpha);
    }
    // The path is dropped on both ways out, so an error raised by the device does not leak it.
    qvl_catch(ctx) {
        qvl_drop_path(ctx, path);
        qvl_rethrow(ctx);
    }
    qvl_drop_path(ctx, path);
}

// Handles opcodes 243 to 246, whose number field has one to four bytes. After it come checksum,
// size and design size, four bytes each, then the lengths of area and name, then both texts.
void exec_fnt_def(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const unsigned char* b) {
    const int k = b[0] - 242;
    // The four-byte form is signed and the shorter ones are unsigned, so byte 0xFF in the one-byte
    // form is font 255, not -1.
    const int32_t number = k == 4 ? decode_sB(b + 1, 4) : int32_t(decode_uB(b + 1, k));
    const unsigned char* p = b + 1 + k;
    const uint32_t checksum = decode_uB(p, 4);
    const int32_t sz = decode_sB(p + 4, 4);
    const int32_t d = decode_sB(p + 8, 4);
    const size_t area = p[12], name = p[13];
    // A number the table cannot hold: the definition is ignored.
    dvi_font_entry* e = dvi_fonttable_get(ctx, s->fonts, number);
    if (!e) return;
    // The area is skipped: the font is looked up by its name alone.
    dvi_tex_font* f = dvi_resmanager_get_tex_font(ctx, c->resources, reinterpret_cast<const char*>(p + 14 + area),
                                                  name);
    // Cleared after the lookup, so an error thrown there leaves the old definition whole. Clearing
    // also removes fields left by an earlier definition of the number, which may have been of the
    // other kind.
    std::memset(e, 0, sizeof *e);
    e->kind = DVI_FONT_TEX;
    e->font = f;
    e->checksum = checksum;
    e->s = sz;
    e->d = d;
    e->pk = dvi_resmanager_request_pk(ctx, c->resources, f, sz, d);
}

void exec_xdv_font_def(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const unsigned char* b) {
    xdv::NativeFontDef def;
    if (!xdv::decode_native_font_def(b, size_t(dvi_instr_size(b, 1u << 20, s->kind)), &def)) return;
    // Checked while unsigned, since a large number would turn negative in the cast below.
    if (def.font >= uint32_t(DVI_FONT_NUMBER_LIMIT)) return;
    dvi_font_entry* e = dvi_fonttable_get(ctx, s->fonts, int32_t(def.font));
    if (!e) return;
    dvi_xdv_font_slot* slot = dvi_resmanager_get_xdv_font(ctx, c->resources, reinterpret_cast<const char*>(def.name),
                                                          def.name_length, def.face_index);
    std::memset(e, 0, sizeof *e);
    e->kind = DVI_FONT_NATIVE;
    e->font = slot;
    e->size = def.size;
    e->flags = def.flags;
    e->rgba = def.rgba;
    e->extend = def.extend;
    e->slant = def.slant;
    e->embolden = def.embolden;
}

// Serves opcodes 253 and 254: the offset skips what precedes the glyph array. The array is a
// four-byte width, a two-byte count n, n pairs of four-byte offsets and n two-byte glyph ids.
void exec_glyphs(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const unsigned char* b) {
    const unsigned char* body = b + xdv::glyph_array_offset(b);
    const int32_t width = decode_sB(body, 4);
    const uint32_t n = decode_uB(body + 4, 2);
    dvi_font_entry* e = s->font < uint32_t(DVI_FONT_NUMBER_LIMIT) ? dvi_fonttable_get(ctx, s->fonts, int32_t(s->font))
                                                                 : nullptr;
    if (!e || e->kind != DVI_FONT_NATIVE) {
        // Glyph ids only mean something in a native font.
        auto* f = e ? static_cast<dvi_tex_font*>(e->font) : nullptr;
        // A TeX font is reported once per font and an undefined one once per context. An entry
        // whose font is null counts as undefined.
        if (f && !f->glyphs_reported) {
            f->glyphs_reported = 1;
            std::fprintf(stderr, "[dvi] font %s: glyph arrays on a TeX font; dropped\n", f->name);
        } else if (!f && !c->reported_undefined_glyphs) {
            c->reported_undefined_glyphs = 1;
            std::fprintf(stderr, "[dvi] glyph arrays on an undefined font %u; dropped\n", s->font);
        }
        // The width is part of the instruction, so the position stays right even though the glyphs
        // are dropped.
        advance_h(s, width);
        return;
    }
    if (c->device && n > 0) {
        auto* slot = static_cast<dvi_xdv_font_slot*>(e->font);
        qvl_font* font = dvi_xdv_font_slot_font(slot);
        if (!font) {
            std::fprintf(stderr, "dvi_exec_xdvglyphs: font %s not loaded, glyphs dropped\n",
                         slot ? qvl_path_to_native(dvi_xdv_font_slot_file(slot)) : "(none)");
            drop_font(dvi_xdv_font_slot_file(slot), "unloadable");
        } else {
            auto* xy = static_cast<int32_t*>(dvi_scratch_alloc(ctx, &c->scratch, size_t(n) * 2 * sizeof(int32_t)));
            auto* ids = static_cast<uint16_t*>(dvi_scratch_alloc(ctx, &c->scratch, size_t(n) * sizeof(uint16_t)));
            const unsigned char* p = body + xdv::kGlyphArrayHead;
            for (uint32_t i = 0; i < n; i++) {
                xy[2 * i] = decode_sB(p + 8 * i, 4);
                xy[2 * i + 1] = decode_sB(p + 8 * i + 4, 4);
                // The ids follow the whole block of pairs: for n = 3 the pairs fill 24 bytes and
                // the ids lie at 24, 26 and 28.
                ids[i] = uint16_t(decode_uB(p + 8 * size_t(n) + 2 * i, 2));
            }
            const float k = c->dvi_unit * float(e->size);
            const qvl_matrix& m = s->g.matrix;
            float la = m.a * k, lb = m.b * k, lc = m.c * k, ld = m.d * k;
            // Extend and slant are 16.16 fixed point, so 0x10000 is 1. Vertical fonts ignore both.
            if (!(e->flags & xdv::kFlagVertical) && (e->extend != 0x10000 || e->slant != 0)) {
                // The font matrix [extend 0 slant 1] acts before the state's.
                const float ex = float(e->extend) / 65536.0f, sl = float(e->slant) / 65536.0f;
                // Saved first because the slant acts on the unextended values. With a slant of
                // 0x4000 (0.25), a quarter of a0 is added to lc whatever the extend.
                const float a0 = la, b0 = lb;
                la = a0 * ex;
                lb = b0 * ex;
                lc += sl * a0;
                ld += sl * b0;
            }
            for (uint32_t i = 0; i < n; i++) {
                // Each offset counts from the position at the start of the array, not from the
                // previous glyph; the register itself moves once, at the end.
                const int32_t h = int32_t(uint32_t(s->r.h) + uint32_t(xy[2 * i]));
                const int32_t v = int32_t(uint32_t(s->r.v) + uint32_t(xy[2 * i + 1]));
                qvl_point pt = dvi_state_point(c, s, h, v);
                show_glyph(ctx, c, s, e, font, qvl_matrix{la, lb, lc, ld, pt.x, pt.y}, ids[i], 0);
            }
        }
    }
    advance_h(s, width);
}

// Saves the position and spacing registers but not the current font, which in DVI outlives a pop.
void push(dvi_state* s) {
    if (s->stack_top < s->stack_capacity) s->stack[s->stack_top++] = s->r;
}

// With nothing pushed, the registers stay as they are.
void pop(dvi_state* s) {
    if (s->stack_top > 0) s->r = s->stack[--s->stack_top];
}

// Paper size from the environment or dvipdfmx.cfg, computed once.
struct default_paper_cache {
    bool known = false;
    float width = 612, height = 792;
};
// Shared by the whole process and kept until dvi_default_paper_forget.
default_paper_cache the_paper;

// The paper of dvipdfmx.cfg's "p" line; false when it has none.
bool read_dvipdfmx_cfg(float* w, float* h) {
    char path[4096];
    if (!qvl_kpsewhich("dvipdfmx", "other text files", "dvipdfmx.cfg", path)) return false;
    FILE* f = qvl_fopen(path, "r");
    if (!f) return false;
    bool found = false;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        const char* p = line;
        while (*p == ' ' || *p == '\t') p++;
        // The letter must stand alone, so a line starting with a longer word such as "pdf" is not
        // taken for a paper line.
        if (p[0] != 'p' || (p[1] != ' ' && p[1] != '\t')) continue;
        p++;
        while (*p == ' ' || *p == '\t') p++;
        // A later line with a known name overrides an earlier one; an unknown name changes
        // nothing.
        found |= paper_named(p, w, h) == 0;
    }
    std::fclose(f);
    return found;
}

// Without a "p" line, Debian's dvipdfmx takes the system's paper as libpaper names
// it: $PAPERSIZE, else the first word of the file named by $PAPERCONF or of
// /etc/papersize. The pages we draw must have the size its PDF pages have.
void read_system_paper(float* w, float* h) {
    const char* env = std::getenv("PAPERSIZE");
    // A non-empty value ends the search even when its name is unknown; the caller's size then
    // stays.
    if (env && *env) {
        paper_named(env, w, h);
        return;
    }
    const char* conf = std::getenv("PAPERCONF");
    FILE* f = qvl_fopen(conf && *conf ? conf : "/etc/papersize", "r");
    if (!f) return;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        const char* p = line;
        while (*p == ' ' || *p == '\t') p++;
        // Comment and blank lines are passed over; the first other line settles the matter, known
        // name or not.
        if (*p == '#' || *p == '\n' || *p == '\0') continue;
        paper_named(p, w, h);
        break;
    }
    std::fclose(f);
}

}  // namespace

void dvi_set_font_drop_hook(dvi_font_drop_hook hook) { font_drop_hook = hook; }

// Big-endian: bytes 01 02 give 258. k is at most 4 for the value to fit, and k = 0 gives 0.
uint32_t decode_uB(const unsigned char* b, int k) {
    uint32_t v = 0;
    for (int i = 0; i < k; i++) v = (v << 8) | b[i];
    return v;
}

int32_t decode_sB(const unsigned char* b, int k) {
    uint32_t v = decode_uB(b, k);
    // Fills the bits above the value with ones when its top bit is set: one byte 0xFF becomes
    // 0xFFFFFFFF, that is -1. Four bytes need no filling, and shifting by 32 would be undefined.
    if (k < 4 && (b[0] & 0x80)) v |= ~uint32_t(0) << (8 * k);
    return int32_t(v);
}

uint32_t read_uB(const unsigned char** cursor, int k) {
    uint32_t v = decode_uB(*cursor, k);
    *cursor += k;
    return v;
}

// The last parameter is ignored: page and VF instructions are sized alike.
int64_t dvi_instr_size(const unsigned char* bytes, size_t available, uint32_t) {
    return qvcommon::dvi_instr_size(bytes, available, qvcommon::DviSizing::Driver);
}

// Gives -1 when there are no bytes to look at and 0 when the first one does not start a preamble.
int64_t dvi_preamble_size(const unsigned char* bytes, size_t available) {
    if (available == 0) return -1;
    if (bytes[0] != qvcommon::dvi_op::kPre) return 0;
    return qvcommon::dvi_instr_size(bytes, available, qvcommon::DviSizing::Driver);
}

const char* dvi_opname(unsigned char op) {
    static const char* const names[128] = {
        "SET1",      "SET2",      "SET3",      "SET4",      "SET_RULE", "PUT1",      "PUT2",
        "PUT3",      "PUT4",      "PUT_RULE",  "NOP",       "BOP",      "EOP",       "PUSH",
        "POP",       "RIGHT1",    "RIGHT2",    "RIGHT3",    "RIGHT4",   "(unknown bytecode)",
        "W1",        "W2",        "W3",        "W4",        "(unknown bytecode)",    "X1",
        "X2",        "X3",        "X4",        "DOWN1",     "DOWN2",    "DOWN3",     "DOWN4",
        "(unknown bytecode)",     "Y1",        "Y2",        "Y3",       "Y4",        "(unknown bytecode)",
        "Z1",        "Z2",        "Z3",        "Z4",
    };
    if (op < 128) return "SET_CHAR";
    // Must come before the names table, whose filled entries end at opcode 170.
    if (op >= 171 && op <= 234) return "FNT_NUM";
    static const char* const tail[] = {"FNT1",     "FNT2",     "FNT3",      "FNT4",          "XXX1",
                                       "XXX2",     "XXX3",     "XXX4",      "FNT_DEF1",      "FNT_DEF2",
                                       "FNT_DEF3", "FNT_DEF4", "PRE",       "POST",          "POST_POST",
                                       "BEGIN_REFLECT",        "END_REFLECT", "XDV_NATIVE_FONT_DEF",
                                       "XDV_GLYPHS",           "XDV_TEXT_GLYPHS", "PTEXDIR"};
    // The 21 names cover 235 to 255, the rest of a byte's range.
    if (op >= 235) return tail[op - 235];
    return names[op - 128];
}

// Sets the two units that later positions and rule thickness are computed with. The whole preamble
// must be present; its length is not checked here.
int dvi_preamble_parse(qvl_ctx*, dvi_context* c, dvi_state*, const unsigned char* b) {
    if (b[0] != qvcommon::dvi_op::kPre) {
        std::fputs("dvi_parse_preamble: invalid opcode (expecting PRE)\n", stderr);
        return 0;
    }
    const uint32_t num = decode_uB(b + 2, 4), den = decode_uB(b + 6, 4), mag = decode_uB(b + 10, 4);
    std::fprintf(stderr, "pre:\n  i: %u\n  num: %u\n  den: %u\n  mag: %u\n  comment: %.*s\n", b[1], num, den, mag,
                 int(b[14]), reinterpret_cast<const char*>(b + 15));
    // A zero denominator would make every position infinite; such a file has no
    // sensible unit, so it keeps TeX's usual one.
    const double x = den ? double(num) / 254000.0 * 72.27 / double(den) : 1.0 / 65536.0;
    // num/den is in units of 1e-7 m, and 254000 of those make an inch. Times 72.27 gives TeX
    // points, and 800/803 (that is 72/72.27) turns them into PDF points. TeX's 25400000/473628672
    // gives x = 1/65536, so at mag 1000 the unit is about 1.5202e-5.
    c->dvi_unit = float(x * double(mag) / 1000.0 * 800.0 / 803.0);
    c->dvi_unit_unmagnified = x * 800.0 / 803.0;
    return 1;
}

int dvi_interp(qvl_ctx* ctx, dvi_context* c, const unsigned char* bytes) {
    return dvi_interp_sub(ctx, c, &c->state, bytes);
}

// Runs one instruction and returns 1 to go on or 0 to stop. The bytes carry no length, so the
// caller must first make sure with dvi_instr_size that the instruction is complete.
int dvi_interp_sub(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const unsigned char* b) {
    const unsigned op = b[0];
    if (op < 128) {
        exec_char(ctx, c, s, op, true);
        return 1;
    }
    if (op >= 171 && op <= 234) {
        // These opcodes select fonts 0 to 63 without an operand.
        s->font = op - 171;
        return 1;
    }
    switch (op) {
    case 128: case 129: case 130: case 131:
        // op - 127 is the operand's length, one to four bytes; the later groups find theirs the
        // same way.
        exec_char(ctx, c, s, decode_uB(b + 1, int(op - 127)), true);
        return 1;
    case 133: case 134: case 135: case 136:
        exec_char(ctx, c, s, decode_uB(b + 1, int(op - 132)), false);
        return 1;
    case 132:
    case 137: {
        // Height comes before width in the instruction.
        const int32_t a = decode_sB(b + 1, 4), w = decode_sB(b + 5, 4);
        exec_rule(ctx, c, s, a, w);
        // Done even when the rule was not drawn; a negative width moves left.
        if (op == 132) advance_h(s, w);
        return 1;
    }
    case 138:
        return 1;
    case 139:
        // Each page starts from zero registers. Entries left on the stacks by a page that did not
        // balance them are discarded, so they cannot leak into this one.
        s->r = dvi_registers{0, 0, 0, 0, 0, 0};
        if (s->gstack_count > 0) {
            std::fputs("beginning_of_page: transformation stack was not at empty\n", stderr);
            s->gstack_count = 0;
        }
        if (s->stack_top > 0) {
            std::fputs("beginning_of_page: stack was not at empty\n", stderr);
            s->stack_top = 0;
        }
        return 1;
    case 140:
        // Glyphs still pending belong to this page and must reach the device before the caller
        // learns that it ended.
        dvi_context_flush_text(ctx, c, s);
        return 0;
    case 141:
        // Ending the run at push and pop gives text on either side separate fill_text calls.
        dvi_context_flush_text(ctx, c, s);
        push(s);
        return 1;
    case 142:
        dvi_context_flush_text(ctx, c, s);
        pop(s);
        return 1;
    case 143: case 144: case 145: case 146:
        advance_h(s, decode_sB(b + 1, int(op - 142)));
        return 1;
    case 147:
        // w0 repeats the distance last stored by w1 to w4; x, y and z work the same way.
        advance_h(s, s->r.w);
        return 1;
    case 148: case 149: case 150: case 151:
        s->r.w = decode_sB(b + 1, int(op - 147));
        advance_h(s, s->r.w);
        return 1;
    case 152:
        advance_h(s, s->r.x);
        return 1;
    case 153: case 154: case 155: case 156:
        s->r.x = decode_sB(b + 1, int(op - 152));
        advance_h(s, s->r.x);
        return 1;
    case 157: case 158: case 159: case 160:
        // Unsigned for the same reason as in advance_h: an overflowing move wraps.
        s->r.v = int32_t(uint32_t(s->r.v) + uint32_t(decode_sB(b + 1, int(op - 156))));
        return 1;
    case 161:
        s->r.v = int32_t(uint32_t(s->r.v) + uint32_t(s->r.y));
        return 1;
    case 162: case 163: case 164: case 165:
        s->r.y = decode_sB(b + 1, int(op - 161));
        s->r.v = int32_t(uint32_t(s->r.v) + uint32_t(s->r.y));
        return 1;
    case 166:
        s->r.v = int32_t(uint32_t(s->r.v) + uint32_t(s->r.z));
        return 1;
    case 167: case 168: case 169: case 170:
        s->r.z = decode_sB(b + 1, int(op - 166));
        s->r.v = int32_t(uint32_t(s->r.v) + uint32_t(s->r.z));
        return 1;
    case 235: case 236: case 237: case 238: {
        const int k = int(op - 234);
        // Read like the number in exec_fnt_def, so a selection matches its definition. A negative
        // four-byte number is ignored below.
        const int64_t n = k == 4 ? int64_t(decode_sB(b + 1, 4)) : int64_t(decode_uB(b + 1, k));
        // A number the font table cannot hold: the selection is ignored.
        if (n >= 0 && n < DVI_FONT_NUMBER_LIMIT) s->font = uint32_t(n);
        return 1;
    }
    case 239: case 240: case 241: case 242: {
        const int k = int(op - 238);
        const uint32_t length = decode_uB(b + 1, k);
        const char* text = reinterpret_cast<const char*>(b + 1 + k);
        // The handler's result is passed on, so a special can stop the interpreter.
        return dvi_exec_special(ctx, c, s, text, text + length);
    }
    case 243: case 244: case 245: case 246:
        exec_fnt_def(ctx, c, s, b);
        return 1;
    case 247:
        std::fputs("dvi_interp: unexpected preamble\n", stderr);
        return 0;
    case 252:
        exec_xdv_font_def(ctx, c, s, b);
        return 1;
    case 253:
    case 254:
        exec_glyphs(ctx, c, s, b);
        return 1;
    default:  // post, post_post, 250, 251, 255
        return 0;
    }
}

// Hands the special at b to dvi_init_special with the page state. Returns 0 if the bytes do not
// start with a complete special.
int dvi_interp_init(qvl_ctx* ctx, dvi_context* c, const unsigned char* b, size_t available) {
    if (available == 0 || b[0] < 239 || b[0] > 242) return 0;
    const int64_t size = dvi_instr_size(b, available, DVI_KIND_PAGE);
    if (size <= 0 || uint64_t(size) > available) return 0;
    const int k = b[0] - 238;
    const char* text = reinterpret_cast<const char*>(b + 1 + k);
    return dvi_init_special(ctx, c, &c->state, text, reinterpret_cast<const char*>(b) + size);
}

// Reads the specials at the start of a page for its paper size before the page is drawn. Returns
// the offset of the first other instruction, or ~n when n bytes are needed to go on; ~0 is the -1
// for no bytes.
int64_t dvi_interp_bop(const unsigned char* b, size_t available, float* width, float* height, uint8_t* landscape) {
    dvi_default_paper(width, height);
    *landscape = 0;
    if (available == 0) return -1;
    size_t pos = qvcommon::dvi_op::kBopLength;
    while (pos < available) {
        const unsigned op = b[pos];
        // Skipped so that specials wrapped in a group are still seen.
        if (op == 141 || op == 142) {
            pos++;
            continue;
        }
        if (op < 239 || op > 242) return int64_t(pos);
        const int k = int(op - 238);
        if (pos + 1 + size_t(k) > available) return ~int64_t(pos + 1 + size_t(k));
        const uint32_t length = decode_uB(b + pos + 1, k);
        const size_t text = pos + 1 + size_t(k);
        // Example: a one-byte-length special at 45 with 10 bytes of text ends at 57. With 50 bytes
        // available the result is ~57, or -58.
        if (uint64_t(text) + length > available) return ~int64_t(text + length);
        dvi_prescan_special(reinterpret_cast<const char*>(b + text), reinterpret_cast<const char*>(b + text + length),
                            width, height, landscape);
        pos = text + length;
    }
    return int64_t(pos);
}

// Returns 0 when the name is known; otherwise 1, with width and height untouched, so callers can
// preset a default.
int paper_named(const char* text, float* width, float* height) {
    static const struct {
        const char* name;
        float w, h;
    } papers[] = {{"a4", 595.276f, 841.89f},     {"letter", 612, 792},     {"a3", 841.89f, 1190.55f},
                  {"a5", 419.528f, 595.276f},    {"legal", 612, 1008},     {"ledger", 1224, 792},
                  {"tabloid", 792, 1224}};
    for (const auto& p : papers) {
        // A prefix is enough, so "a4paper" or a name followed by a newline matches. Case matters,
        // and the first match in the table wins.
        if (std::strncmp(text, p.name, std::strlen(p.name)) == 0) {
            *width = p.w;
            *height = p.h;
            return 0;
        }
    }
    return 1;
}

// The first of these to apply decides: QUARVELLE_PAPER, the dvipdfmx configuration, the system's
// paper. US letter remains if none names a known size.
void dvi_default_paper(float* width, float* height) {
    if (!the_paper.known) {
        float w = 612, h = 792;
        const char* env = std::getenv("QUARVELLE_PAPER");
        if (env && *env) {
            float a = 0, b = 0;
            // Accepts a size in points such as "500x700"; anything else is tried as a paper name.
            if (std::sscanf(env, "%fx%f", &a, &b) == 2 && a > 0 && b > 0) {
                w = a;
                h = b;
            } else {
                paper_named(env, &w, &h);
            }
        } else if (!read_dvipdfmx_cfg(&w, &h)) {
            read_system_paper(&w, &h);
        }
        the_paper.width = w;
        the_paper.height = h;
        the_paper.known = true;
    }
    *width = the_paper.width;
    *height = the_paper.height;
}

// The next dvi_default_paper call reads the environment and files again.
void dvi_default_paper_forget() { the_paper.known = false; }

void dvi_context_flush_text(qvl_ctx* ctx, dvi_context* c, dvi_state* s) {
    if (!c->text) return;
    qvl_text* run = c->text;
    // Detached before drawing: if the device throws, the run is dropped below and the context
    // keeps no pointer to it.
    c->text = nullptr;
    // The fill is read from s now, so a caller about to change the fill must flush first.
    float colour[3] = {s->g.fill[0], s->g.fill[1], s->g.fill[2]};
    float alpha = s->g.fill_alpha;
    // The packed colour has red in its top byte and alpha in its lowest: 0xFF800040 gives red 1,
    // green about 0.5, blue 0 and alpha about 0.25.
    if (c->text_own_colour) {
        // The font's alpha replaces the state's, as the graphics state xdvipdfmx
        // sets around such text does.
        for (int i = 0; i < 3; i++) colour[i] = float((c->text_rgba >> (24 - 8 * i)) & 0xff) / 255.0f;
        alpha = float(c->text_rgba & 0xff) / 255.0f;
    }
    c->text_own_colour = 0;
    c->text_rgba = 0;
    qvl_try(ctx) {
        // The identity matrix, because each glyph's own matrix already places it on the device.
        if (c->device && c->device->fill_text) c->device->fill_text(ctx, c->device, run, qvl_identity, colour, alpha);
    }
    qvl_catch(ctx) {
        qvl_drop_text(ctx, run);
        qvl_rethrow(ctx);
    }
    qvl_drop_text(ctx, run);
}
