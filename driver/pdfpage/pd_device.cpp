// The PDF content-stream device: the display list of a page replays onto it,
// and it appends content-stream operators to one buffer while registering
// what the page needs (fonts and their glyphs, images, alpha levels).
//
// State: the graphics-state stack mirrors every "q" written (stack[0] is the
// initial state, its depth the number of open "q"); the top is what the
// stream currently has, so colour, alpha and stroke settings are written only
// when they change. A text object is open between "BT" and the next non-text
// operation ("ET"). Device operations never throw: a failure sets the page
// status and the operation returns, so the replay runs to its end.
#include <algorithm>
#include <cstring>
#include <new>

#include <ft2build.h>
#include <freetype/ftfntfmt.h>
#include <freetype/ftcid.h>

#include "pdfium_fence.h"
#include "pdfpage_internal.h"

namespace {

// Matches the state a PDF page starts in: black, width 1, butt caps, miter joins, miter limit 10,
// solid line. Settings equal to these need no operator at the start of a page. The -1 means no /GS
// alpha state has been chosen yet.
constexpr pd_gstate gst_init = {{0, 0, 0}, {0, 0, 0}, -1, 1, 0, 0, 10, 0};

// The cast holds only while the qvl_device part sits at the very start of pd_device.
pd_device* dev_of(qvl_device* d) { return reinterpret_cast<pd_device*>(d); }
pd_gstate& top(pd_device* d) { return d->stack.back(); }

void close_text(pd_device* d) {
    if (!d->text_open) return;
    vb_puts(d->content, "ET\n");
    d->text_open = 0;
    // Forces a new Tf in the next text object. A "Q" may follow this call and bring back an older
    // font in the reader, so the font last written can't be relied on.
    d->cur_font = -1;
}

// PDF does not allow "q" inside a text object, so the text is closed first. The copy is pushed
// before "q" is written, so a failed push leaves both the stream and the stack as they were.
void pd_q(pd_device* d) {
    close_text(d);
    try {
        d->stack.push_back(d->stack.back());
    } catch (const std::bad_alloc&) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return;
    }
    vb_puts(d->content, "q\n");
}

void pd_Q(pd_device* d) {
    close_text(d);
    // The bottom entry has no "q" behind it, so a surplus call writes nothing rather than
    // unbalancing the stream. It also keeps the stack non-empty, which top() relies on.
    if (d->stack.size() <= 1) return;
    d->stack.pop_back();
    vb_puts(d->content, "Q\n");
}

// Values are compared after clamping, so 1.2 following 1.0 writes nothing. Three equal components
// take the shorter gray operator, but the state still records all three, so gray and RGB settings
// compare alike.
void pd_color(pd_device* d, const float* colour, int stroke) {
    float c[3] = {qvl_clamp_unit(colour[0]), qvl_clamp_unit(colour[1]), qvl_clamp_unit(colour[2])};
    float* cur = stroke ? top(d).stroke : top(d).fill;
    if (std::memcmp(c, cur, sizeof c) == 0) return;
    std::memcpy(cur, c, sizeof c);
    vb* b = d->content;
    if (c[0] == c[1] && c[1] == c[2]) {
        vb_num(b, 3, 0, c[0]);
        vb_puts(b, stroke ? " G\n" : " g\n");
    } else {
        vb_num(b, 3, 0, c[0]);
        vb_num(b, 3, 1, c[1]);
        vb_num(b, 3, 1, c[2]);
        vb_puts(b, stroke ? " RG\n" : " rg\n");
    }
}

// Returns the position of alpha in the page's list, appending it when no exactly equal value is
// there, or -1 when memory runs out. The position becomes the number in the /GS name, so entries
// must not be moved once used.
int alpha_index(pd_device* d, float alpha) {
    auto& list = d->page->alphas;
    for (size_t i = 0; i < list.size(); i++)
        if (list[i] == alpha) return int(i);
    try {
        list.push_back(alpha);
    } catch (const std::bad_alloc&) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return -1;
    }
    return int(list.size()) - 1;
}

void pd_alpha(pd_device* d, float alpha) {
    if (!(alpha > 0)) alpha = 0;  // NaN too
    int want;
    if (alpha >= 0.999f) {
        // No alpha state has been set at this level, so the reader is still at its opaque default.
        if (top(d).gs < 0) return;
        // Leaving a translucent state needs an explicit opaque one.
        want = alpha_index(d, 1.0f);
    } else {
        want = alpha_index(d, alpha);
    }
    // Example from the initial state: 0.5 writes /GS0, a following 1.0 writes /GS1, and a second
    // 1.0 stops here. A negative index means the list could not grow, and the alpha stays as it
    // was.
    if (want < 0 || want == top(d).gs) return;
    top(d).gs = want;
    vb_printf(d->content, "/GS%d gs\n", want);
}

// Compares each setting with the top of the stack and writes the ones that differ. It must run
// before path construction begins, since PDF allows no state operators between a path's first
// point and its painting operator.
void pd_stroke_state(pd_device* d, const qvl_stroke_state* s) {
    pd_gstate& g = top(d);
    vb* b = d->content;
    if (s->linewidth != g.line_width) {
        g.line_width = s->linewidth;
        vb_num(b, 4, 0, s->linewidth);
        vb_puts(b, " w\n");
    }
    // PDF defines cap styles 0 to 2; other values fall back to butt caps. Joins below are treated
    // the same way and fall back to miter.
    const int cap = s->start_cap >= 0 && s->start_cap <= 2 ? s->start_cap : 0;
    if (cap != g.cap) {
        g.cap = cap;
        vb_printf(b, "%d J\n", cap);
    }
    const int join = s->linejoin >= 0 && s->linejoin <= 2 ? s->linejoin : 0;
    if (join != g.join) {
        g.join = join;
        vb_printf(b, "%d j\n", join);
    }
    // PDF miter limits start at 1. A NaN fails the comparison and becomes 1 as well.
    const float miter = s->miterlimit >= 1 ? s->miterlimit : 1;
    if (miter != g.miter) {
        g.miter = miter;
        vb_num(b, 3, 0, miter);
        vb_puts(b, " M\n");
    }
    int n = s->dash_len < 0 ? 0 : s->dash_len > QVL_MAX_DASHES ? QVL_MAX_DASHES : s->dash_len;
    // A dash array of nothing but zeros is invalid in PDF, so a pattern needs at least one
    // positive length; otherwise the line is treated as solid.
    bool any = false;
    for (int i = 0; i < n; i++) any = any || s->dash_list[i] > 0;
    uint64_t key = 0;
    if (any) {
        key = fnv1a(FNV_BASIS, s->dash_list, sizeof(float) * size_t(n));
        // The low bit is forced on so that a dashed pattern can't hash to 0, the key that stands
        // for a solid line.
        key = fnv1a(key, &s->dash_phase, sizeof(float)) | 1;
    } else {
        n = 0;
    }
    if (key == g.dash_key) return;
    g.dash_key = key;
    vb_puts(b, "[");
    // Negative lengths are written as 0, as PDF requires non-negative dashes. For a solid line n
    // is 0, which gives an empty array with phase 0.
    for (int i = 0; i < n; i++) vb_num(b, 3, i > 0, s->dash_list[i] > 0 ? s->dash_list[i] : 0);
    vb_puts(b, "]");
    vb_num(b, 3, 1, n ? s->dash_phase : 0);
    vb_puts(b, " d\n");
}

void put_point(vb* b, float x, float y) {
    vb_num(b, 3, 0, x);
    vb_num(b, 3, 1, y);
}

void put_matrix(vb* b, qvl_matrix m) {
    vb_num(b, 5, 0, m.a);
    vb_num(b, 5, 1, m.b);
    vb_num(b, 5, 1, m.c);
    vb_num(b, 5, 1, m.d);
    vb_num(b, 3, 1, m.e);
    vb_num(b, 3, 1, m.f);
}

bool is_identity(qvl_matrix m) { return m.a == 1 && m.b == 0 && m.c == 0 && m.d == 1 && m.e == 0 && m.f == 0; }

// With no rotation or skew, "re" takes one corner and a signed size. Under {1, 0, 0, -1, 0, 792}
// the rectangle 10,20 to 110,70 gives corner 10,772 with width 100 and height -50; PDF accepts the
// negative height. Other matrices, quarter turns included, write the four corners as a closed
// polygon.
void pw_rect(vb* b, qvl_matrix m, float x0, float y0, float x1, float y1) {
    if (m.b == 0 && m.c == 0) {
        const qvl_point p = qvl_transform_point({x0, y0}, m);
        const qvl_point q = qvl_transform_point({x1, y1}, m);
        put_point(b, p.x, p.y);
        vb_num(b, 3, 1, double(q.x) - p.x);
        vb_num(b, 3, 1, double(q.y) - p.y);
        vb_puts(b, " re\n");
        return;
    }
    const qvl_point c[4] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (int i = 0; i < 4; i++) {
        const qvl_point p = qvl_transform_point(c[i], m);
        put_point(b, p.x, p.y);
        vb_puts(b, i == 0 ? " m\n" : " l\n");
    }
    vb_puts(b, "h\n");
}

// Writes the path's commands, every point under m.
void walk_path(vb* b, const qvl_path* path, qvl_matrix m) {
    const float* c = path->coords;
    int at = 0;
    for (int i = 0; i < path->cmd_len; i++) {
        const uint8_t cmd = path->cmds[i];
        const int need = qvl_path_cmd_coords(cmd);
        // An unknown command, or one needing more coordinates than are left, ends the walk. What
        // was written before it stays, and the caller still adds its painting operator.
        if (need < 0 || at + need > path->coord_len) return;
        switch (cmd) {
        case QVL_PATH_MOVETO:
        case QVL_PATH_LINETO: {
            const qvl_point p = qvl_transform_point({c[at], c[at + 1]}, m);
            put_point(b, p.x, p.y);
            vb_puts(b, cmd == QVL_PATH_MOVETO ? " m\n" : " l\n");
            break;
        }
        case QVL_PATH_CURVETO:
            for (int k = 0; k < 3; k++) {
                const qvl_point p = qvl_transform_point({c[at + 2 * k], c[at + 2 * k + 1]}, m);
                vb_num(b, 3, k > 0, p.x);
                vb_num(b, 3, 1, p.y);
            }
            vb_puts(b, " c\n");
            break;
        case QVL_PATH_CLOSEPATH: vb_puts(b, "h\n"); break;
        case QVL_PATH_RECT: pw_rect(b, m, c[at], c[at + 1], c[at + 2], c[at + 3]); break;
        }
        at += need;
    }
}

// A thin rule recorded as one rectangle, drawn as a stroked line: viewers
// never let a stroked line vanish at small zoom the way they drop thin fills.
bool thin_rule(pd_device* d, const qvl_path* path, qvl_matrix m) {
    // Returning false here writes nothing, so pd_fill_path goes on with an ordinary fill.
    if (path->rule_mark == QVL_RULE_NONE || path->cmd_len != 1 || path->cmds[0] != QVL_PATH_RECT ||
        path->coord_len < 4)
        return false;
    // The corners are sorted so that the thickness computed below can't come out negative.
    float x0 = path->coords[0], y0 = path->coords[1], x1 = path->coords[2], y1 = path->coords[3];
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    qvl_point p, q;
    float thickness;
    if (path->rule_mark == QVL_RULE_TALL) {
        p = {(x0 + x1) / 2, y0};
        q = {(x0 + x1) / 2, y1};
        thickness = x1 - x0;
    } else {
        // The line runs along the middle of the rectangle. For 10,20 to 210,20.5 it goes from
        // 10,20.25 to 210,20.25 with thickness 0.5.
        p = {x0, (y0 + y1) / 2};
        q = {x1, (y0 + y1) / 2};
        thickness = y1 - y0;
    }
    qvl_stroke_state s = qvl_default_stroke_state;
    // Butt caps end the line exactly at the rectangle's edges; the other cap styles would lengthen
    // it.
    s.start_cap = s.end_cap = s.dash_cap = QVL_CAP_BUTT;
    s.linejoin = QVL_JOIN_MITER;
    s.miterlimit = 10;
    s.dash_len = 0;
    vb* b = d->content;
    const bool axis = m.b == 0 && m.c == 0;
    if (axis) {
        // The width is scaled by the axis that crosses the line: x for a tall rule, y for a wide
        // one. The absolute value covers matrices that flip the page.
        s.linewidth = thickness * std::fabs(path->rule_mark == QVL_RULE_TALL ? m.a : m.d);
        p = qvl_transform_point(p, m);
        q = qvl_transform_point(q, m);
    } else {
        // Under rotation or skew one scale factor can't give the width, so the matrix goes into
        // the stream and the reader applies it to the line as a whole. The "q" comes before the
        // colour and stroke settings, so the closing pd_Q undoes them in the stream and in the
        // stack together.
        pd_q(d);
        put_matrix(b, m);
        vb_puts(b, " cm\n");
        s.linewidth = thickness;
    }
    // Colour and alpha come from the path's rule fields, not from the fill call's arguments.
    pd_color(d, path->rule_colour, 1);
    pd_alpha(d, path->rule_alpha);
    pd_stroke_state(d, &s);
    put_point(b, p.x, p.y);
    vb_puts(b, " m ");
    put_point(b, q.x, q.y);
    vb_puts(b, " l S\n");
    if (!axis) pd_Q(d);
    return true;
}

void pd_fill_path(qvl_ctx*, qvl_device* dv, const qvl_path* path, int even_odd, qvl_matrix m, const float* colour,
                  float alpha) {
    pd_device* d = dev_of(dv);
    // Counts the path commands plus one for the operator that paints or clips; the stroke and clip
    // operations count the same way.
    d->page->operators += uint64_t(path->cmd_len) + 1;
    close_text(d);
    if (thin_rule(d, path, m)) return;
    // Colour and alpha go out before the path, because PDF permits no such operators while a path
    // is being built.
    pd_color(d, colour, 0);
    pd_alpha(d, alpha);
    walk_path(d->content, path, m);
    vb_puts(d->content, even_odd ? "f*\n" : "f\n");
}

void pd_stroke_path(qvl_ctx*, qvl_device* dv, const qvl_path* path, const qvl_stroke_state* stroke, qvl_matrix m,
                    const float* colour, float alpha) {
    pd_device* d = dev_of(dv);
    d->page->operators += uint64_t(path->cmd_len) + 1;
    close_text(d);
    // Under "cm" line widths and dashes stay in user space.
    const bool cm = !is_identity(m);
    if (cm) {
        // "cm" can be undone only by restoring the state, so it gets its own "q". The settings
        // written below are then dropped by pd_Q; with an identity matrix they stay in force for
        // later strokes.
        pd_q(d);
        put_matrix(d->content, m);
        vb_puts(d->content, " cm\n");
    }
    pd_color(d, colour, 1);
    pd_alpha(d, alpha);
    pd_stroke_state(d, stroke ? stroke : &qvl_default_stroke_state);
    // The stream's matrix already applies m, so the points go out untransformed; using m here
    // would apply it twice.
    walk_path(d->content, path, qvl_identity);
    vb_puts(d->content, "S\n");
    if (cm) pd_Q(d);
}

// A PDF clip can be shrunk but not widened again except by restoring the state, so each clip opens
// a "q" that pd_pop_clip closes. "n" ends the path without painting it.
void pd_clip_path(qvl_ctx*, qvl_device* dv, const qvl_path* path, int even_odd, qvl_matrix m, qvl_rect) {
    pd_device* d = dev_of(dv);
    d->page->operators += uint64_t(path->cmd_len) + 1;
    pd_q(d);
    walk_path(d->content, path, m);
    vb_puts(d->content, even_odd ? "W* n\n" : "W n\n");
}

void pd_pop_clip(qvl_ctx*, qvl_device* dv) { pd_Q(dev_of(dv)); }

// Returns the index that names the image in the stream as /Im, adding an entry at first use;
// images are matched by pointer. The reference is taken after the entry is stored, so a failed
// append holds none, and pd_page_free drops one for each entry.
int page_img(pd_device* d, qvl_image* image) {
    auto& list = d->page->images;
    for (size_t i = 0; i < list.size(); i++)
        if (list[i].image == image) return int(i);
    try {
        pd_image e;
        e.image = image;
        e.nat_w = image->w;
        e.nat_h = image->h;
        list.push_back(e);
    } catch (const std::bad_alloc&) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return -1;
    }
    qvl_keep_image(d->ctx, image);
    return int(list.size()) - 1;
}

// A PDF figure: one page figure per distinct figure (content hash, length,
// page), one placement per drawing, and a placeholder the page writer later
// replaces with the figure's form or its flattened render.
void place_figure(pd_device* d, qvl_image* image, const fence_figure_info& info, qvl_matrix m, float alpha) {
    auto& figures = d->page->figures;
    size_t index = 0;
    while (index < figures.size() && !(figures[index].content_hash == info.hash &&
                                       figures[index].file_length == info.length &&
                                       figures[index].page_index == info.page_index))
        index++;
    try {
        // The search above leaves index equal to the list's size when there is no match, which is
        // also the position the new figure takes.
        if (index < figures.size()) {
            figures[index].uses++;
        } else {
            pd_figure f;
            f.document = info.document;
            f.content_hash = info.hash;
            f.file_length = info.length;
            f.page_index = info.page_index;
            f.kept_index = int(index);
            figures.push_back(f);
        }
        pd_placement p;
        p.figure = int(index);
        const qvl_matrix fm = {info.matrix[0], info.matrix[1], info.matrix[2],
                               info.matrix[3], info.matrix[4], info.matrix[5]};
        p.figure_matrix = qvl_concat(fm, d->page_transform);
        p.page_box = {info.page_box[0], info.page_box[1], info.page_box[2], info.page_box[3]};
        p.rotation = info.rotation & 3;
        p.device = m;
        p.image = image;
        d->page->placements.push_back(p);
    } catch (const std::bad_alloc&) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return;
    }
    // Each placement holds its own reference, even when the same image is placed twice;
    // pd_page_free drops them one by one.
    qvl_keep_image(d->ctx, image);
    pd_q(d);
    pd_alpha(d, alpha);
    // The number is the index of the placement just appended, so the third one on a page writes 2
    // between the two marker bytes. The surrounding "q" and "Q" keep the alpha from reaching later
    // operators.
    vb_printf(d->content, "\001%zu\001\n", d->page->placements.size() - 1);
    pd_Q(d);
}

void pd_fill_image(qvl_ctx*, qvl_device* dv, qvl_image* image, qvl_matrix m, float alpha) {
    pd_device* d = dev_of(dv);
    close_text(d);
    fence_figure_info info;
    // Figures are tested for first, so they go to the placements and don't enter the page's image
    // list.
    if (image && pdfium_fence_figure_of(d->ctx, image, &info)) {
        place_figure(d, image, info, m, alpha);
        return;
    }
    // An image with no file bytes, pixmap or lazy operations has no source of pixels; the page
    // status is set and nothing is drawn.
    if (!image || (!image->file_bytes && !image->pixmap && !image->lazy_ops)) {
        pd_set_status(PDFPAGE_IMAGE);
        return;
    }
    const int index = page_img(d, image);
    if (index < 0) return;
    pd_image& e = d->page->images[size_t(index)];
    // The lengths of the matrix's two axes are the drawn width and height, even under rotation.
    // The largest over all drawings is kept, since one entry serves them all: drawn 100 and then
    // 200 wide, it records 200.
    e.drawn_w = std::max(e.drawn_w, std::hypot(m.a, m.b));
    e.drawn_h = std::max(e.drawn_h, std::hypot(m.c, m.d));
    pd_q(d);
    pd_alpha(d, alpha);
    put_matrix(d->content, m);
    // PDF puts the top row of an image at y = 1 of the unit square, while m expects it at y = 0.
    // The second "cm" acts on points before m and maps y to 1 - y.
    vb_printf(d->content, " cm 1 0 0 -1 0 1 cm /Im%d Do\n", index);
    pd_Q(d);
}

// The page font entry of a held font, appended on first use; -1 on failure.
int page_font(pd_device* d, int held) {
    auto& fonts = d->page->fonts;
    for (size_t i = 0; i < fonts.size(); i++)
        if (fonts[i].vf_index == held) return int(i);
    try {
        pd_font f;
        f.vf_index = held;
        const size_t n = size_t(vf[size_t(held)].glyph_count) + 1;
        f.used.assign(n, 0);
        // Type 1 fonts are written with one-byte codes assigned as glyphs turn up; a 0 in this
        // table means the glyph has no code yet.
        if (vf[size_t(held)].kind == VF_TYPE1) f.code_of.assign(n, 0);
        fonts.push_back(std::move(f));
    } catch (const std::bad_alloc&) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return -1;
    }
    return int(fonts.size()) - 1;
}

// Does nothing when no array is open, so exits from the glyph loop can call it without checking.
void close_array(pd_device* d, bool& open) {
    if (open) vb_puts(d->content, ">]TJ\n");
    open = false;
}

// Draws one span; false when the rest of the text must be skipped.
bool fill_span(pd_device* d, const qvl_text_span* span, qvl_matrix m, const float* colour, float alpha) {
    const int held = vf_find_or_add(span->font);
    if (held < 0) return false;
    vf_font* f = &vf[size_t(held)];
    f->serial = page_serial;
    // A font of another kind, or one without a loaded face, can't be written; the page status is
    // set before any text operator goes out.
    if (f->kind == VF_OTHER || !f->face) {
        pd_set_status(PDFPAGE_FONT_UNSUPPORTED);
        return false;
    }
    const int pf_index = page_font(d, held);
    if (pf_index < 0) return false;
    pd_font& pf = d->page->fonts[size_t(pf_index)];
    vb* b = d->content;
    if (!d->text_open) {
        vb_puts(b, "BT\n");
        d->text_open = 1;
        d->cur_font = -1;
    }
    // PDF allows colour and /GS operators inside a text object, so changing them needs no "ET".
    pd_color(d, colour, 0);
    pd_alpha(d, alpha);
    if (pf_index != d->cur_font) {
        // The font is set at size 1; the real size is carried by the text matrix.
        vb_printf(b, "/F%d 1 Tf\n", pf_index);
        d->cur_font = pf_index;
    }
    // The translation is left at zero because each glyph brings its own position, transformed
    // separately below.
    qvl_matrix tm = {span->a, span->b, span->c, span->d, 0, 0};
    const bool transform = !is_identity(m);
    if (transform) tm = qvl_concat(tm, {m.a, m.b, m.c, m.d, 0, 0});
    // TJ adjustments move the pen along the text's x axis, so glyphs are chained only when that
    // axis is level on the page. A nonzero tm.a is also needed as the divisor below.
    const bool horizontal = tm.a != 0 && tm.b == 0;
    bool open = false;
    double advance = 0;
    float ox = 0, oy = 0;
    for (int i = 0; i < span->len; i++) {
        const qvl_text_item& it = span->items[i];
        if (it.gid < 0) continue;
        // An index past the end of the font is drawn as glyph 0.
        const int gid = it.gid < f->glyph_count ? it.gid : 0;
        int code;
        if (f->kind == VF_TYPE1) {
            code = pf.code_of[size_t(gid)];
            if (!code) {
                // One byte leaves codes 1 to 255, with 0 kept for "none". A 256th distinct glyph
                // of this font on the page ends the text with a status.
                if (pf.last_code >= 255) {
                    close_array(d, open);
                    pd_set_status(PDFPAGE_TYPE1_CODES);
                    return false;
                }
                code = ++pf.last_code;
                pf.code_of[size_t(gid)] = code;
                pf.code_glyph[code] = gid;
            }
        } else if (f->cid_keyed) {
            // In a CID-keyed font the glyph index and the CID can differ, and the stream needs the
            // CID.
            FT_UInt cid = 0;
            if (FT_Get_CID_From_Glyph_Index(f->face, FT_UInt(gid), &cid) != 0 || int(cid) < 0) {
                close_array(d, open);
                pd_set_status(PDFPAGE_FONT_UNSUPPORTED);
                return false;
            }
            code = int(cid);
        } else {
            code = gid;
        }
        if (!pf.used[size_t(gid)]) {
            try {
                // The glyph is listed before it is marked as used, so a failed append can't leave
                // a marked glyph missing from the list.
                pf.glyphs.push_back(gid);
            } catch (const std::bad_alloc&) {
                close_array(d, open);
                pd_set_status(PDFPAGE_WRITER_ERROR);
                return false;
            }
            pf.used[size_t(gid)] = 1;
        }
        qvl_point pos = {it.x, it.y};
        if (transform) pos = qvl_transform_point(pos, m);
        bool continues = false;
        if (horizontal && open && std::fabs(double(pos.y) - oy) < 0.001) {
            continues = true;
            // TJ numbers are thousandths of the text size and are subtracted from the pen
            // position. With tm.a 10, advance 0.5, ox 100 and the glyph at 105.2, the sum is (0.5
            // - 0.52) * 1000 = -20, which moves the pen right by 0.2.
            double adj = (advance - (double(pos.x) - ox) / tm.a) * 1000;
            adj = std::round(adj * 10) / 10;
            if (std::fabs(adj) >= 0.05) {
                vb_puts(b, ">");
                vb_num(b, 1, 0, adj);
                vb_puts(b, "<");
                // The rounded adjustment is what the reader applies, so that is what is tracked;
                // rounding errors then don't add up along the line.
                advance -= adj / 1000;
            }
        }
        if (!continues) {
            close_array(d, open);
            // Starts a new run at the glyph's own position; advance is measured from here, in
            // units of the text size.
            put_matrix(b, {tm.a, tm.b, tm.c, tm.d, pos.x, pos.y});
            vb_puts(b, " Tm\n[<");
            open = true;
            advance = 0;
            ox = pos.x;
            oy = pos.y;
        }
        if (f->kind == VF_TYPE1) vb_printf(b, "%02X", code & 0xFF);
        else vb_printf(b, "%04X", code & 0xFFFF);
        // Follows the reader's pen, which moves by the glyph's width after each code. The next
        // adjustment is worked out from this value.
        advance += glyph_w1000(f, gid) / 1000.0;
        // Without a level baseline each glyph gets its own matrix and array.
        if (!horizontal) close_array(d, open);
    }
    close_array(d, open);
    return true;
}

// The text object is left open on return, so a following text call can go on in it. When a span
// fails, the remaining spans of this text are skipped.
void pd_fill_text(qvl_ctx*, qvl_device* dv, const qvl_text* text, qvl_matrix m, const float* colour, float alpha) {
    pd_device* d = dev_of(dv);
    for (const qvl_text_span* s = text ? text->head : nullptr; s; s = s->next) {
        if (!s->font || s->len < 1) continue;
        if (!fill_span(d, s, m, colour, alpha)) return;
    }
}

void pd_noop(qvl_ctx*, qvl_device*) {}

}  // namespace

void pd_device_init(pd_device* d, qvl_ctx* ctx, vb* content, pd_page* page, qvl_matrix page_transform) {
    // The entries are positional and must follow the order of the function members in qvl_device;
    // the last two slots write nothing.
    d->super = {pd_fill_path, pd_stroke_path, pd_clip_path, pd_pop_clip, pd_fill_image, pd_fill_text, pd_noop, pd_noop};
    d->ctx = ctx;
    d->content = content;
    d->page = page;
    d->page_transform = page_transform;
    d->text_open = 0;
    d->cur_font = -1;
    d->stack.clear();
    d->stack.reserve(16);
    // top() reads the last entry without checking, so this one must exist before any operation
    // runs.
    d->stack.push_back(gst_init);
}

// Must run once the replay has ended: it closes open text and writes a "Q" for each "q" still
// open, so the content stream ends balanced.
void pd_device_close(pd_device* d) {
    close_text(d);
    while (d->stack.size() > 1) pd_Q(d);
}

// Drops the references taken by page_img and place_figure, then resets the page to empty so that a
// second call finds nothing to release.
void pd_page_free(qvl_ctx* ctx, pd_page* page) {
    for (pd_image& im : page->images) qvl_drop_image(ctx, im.image);
    for (pd_placement& p : page->placements) qvl_drop_image(ctx, p.image);
    *page = pd_page{};
}
