// The PDF code interpreter and the path builder (see dvi_pdfcode.h).
#include "dvi_pdfcode.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "dvi_context.h"
#include "dvi_interp.h"
#include "dvi_pdfparse.h"
#include "dvi_specials.h"
#include "geometry.h"
#include "vstack.h"

// ---- path builder -------------------------------------------------------------

namespace {

// Runs the PDF operators written in special text and draws them on the device. pdf_code loops over
// the text: the tokenizer pushes operands on a value stack made for that call and returns an
// operator, and run_op takes the operands off. The operator then changes the dvi_state, extends
// the context's path through the path builder, or hands that path to the device. An error thrown
// on the way ends the loop, and the caller gets 0. Separately, pattern_tile_coverage reads a
// tile's content with the same tokenizer but draws nothing and only adds up an estimate of its
// ink.
void append(qvl_ctx* ctx, qvl_path* path, uint8_t cmd, const float* coords, int n) {
    // Commands and coordinates have separate capacities because a command brings between 0 and 6
    // floats. Each capacity doubles, so a long path is copied only a few times.
    if (path->cmd_len >= path->cmd_cap) {
        const int32_t cap = path->cmd_cap ? path->cmd_cap * 2 : 16;
        path->cmds = static_cast<uint8_t*>(qvl_realloc(ctx, path->cmds, size_t(cap)));
        path->cmd_cap = cap;
    }
    if (path->coord_len + n > path->coord_cap) {
        // With 30 floats stored and the 6 of a curve coming, 36 exceeds the first capacity of 32
        // and the buffer grows to 64.
        int32_t cap = path->coord_cap ? path->coord_cap * 2 : 32;
        while (cap < path->coord_len + n) cap *= 2;
        path->coords = static_cast<float*>(qvl_realloc(ctx, path->coords, size_t(cap) * sizeof(float)));
        path->coord_cap = cap;
    }
    path->cmds[path->cmd_len++] = cmd;
    // A closepath passes a null coords with n = 0, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (n > 0) std::memcpy(path->coords + path->coord_len, coords, size_t(n) * sizeof(float));
    path->coord_len += n;
}

// An empty path gives -1, which equals no command since commands are stored as unsigned bytes.
int last_cmd(const qvl_path* path) { return path->cmd_len ? path->cmds[path->cmd_len - 1] : -1; }

// The lineto rule without the empty-path check.
void line_to(qvl_ctx* ctx, qvl_path* path, float x, float y) {
    const qvl_point cur = path->current;
    // A line to the current point adds nothing and is dropped, except straight after a moveto:
    // there it is the subpath's only segment, and a stroke with round caps can show it as a dot.
    if (x == cur.x && y == cur.y && last_cmd(path) != QVL_PATH_MOVETO) return;
    const float xy[2] = {x == cur.x ? path->current_written.x : x, y == cur.y ? path->current_written.y : y};
    append(ctx, path, QVL_PATH_LINETO, xy, 2);
    path->current = {x, y};
    path->current_written = {xy[0], xy[1]};
}

}  // namespace

void qvl_moveto(qvl_ctx* ctx, qvl_path* path, float x, float y) {
    // The two floats of a trailing moveto are the last in the array, so they are overwritten in
    // place: "1 1 m 5 5 m" leaves one moveto to 5 5.
    if (last_cmd(path) == QVL_PATH_MOVETO) {
        path->coords[path->coord_len - 2] = x;
        path->coords[path->coord_len - 1] = y;
    } else {
        const float xy[2] = {x, y};
        append(ctx, path, QVL_PATH_MOVETO, xy, 2);
    }
    // The start is kept beside the current point because closepath returns to it.
    path->current = path->start = {x, y};
    path->current_written = path->start_written = {x, y};
}

void qvl_lineto(qvl_ctx* ctx, qvl_path* path, float x, float y) {
    // The check sits here and not in line_to because qvl_curveto makes its own, with its own
    // message, before it falls back to line_to.
    if (path->cmd_len == 0) {
        qvl_warn(ctx, "lineto with no current point");
        return;
    }
    line_to(ctx, path, x, y);
}

void qvl_curveto(qvl_ctx* ctx, qvl_path* path, float x1, float y1, float x2, float y2, float x3, float y3) {
    if (path->cmd_len == 0) {
        qvl_warn(ctx, "curveto with no current point");
        return;
    }
    const qvl_point cur = path->current;
    // A control point counts as lying on the line only when it equals one of the two ends. From 0
    // 0, "0 0 9 9 9 9 c" becomes a lineto to 9 9, while "3 3 6 6 9 9 c" stays a curve although it
    // is straight too.
    const bool p1_on = (x1 == cur.x && y1 == cur.y) || (x1 == x3 && y1 == y3);
    const bool p2_on = (x2 == cur.x && y2 == cur.y) || (x2 == x3 && y2 == y3);
    if (p1_on && p2_on) {
        line_to(ctx, path, x3, y3);
        return;
    }
    float xy[6] = {x1, y1, x2, y2, x3, y3};
    if (x1 == cur.x && y1 == cur.y) {
        xy[0] = path->current_written.x;
        xy[1] = path->current_written.y;
    }
    append(ctx, path, QVL_PATH_CURVETO, xy, 6);
    path->current = path->current_written = {x3, y3};
}

void qvl_closepath(qvl_ctx* ctx, qvl_path* path) {
    if (path->cmd_len == 0) {
        qvl_warn(ctx, "closepath with no current point");
        return;
    }
    const int last = last_cmd(path);
    // A rectangle is closed already, so an h after re, like a second h in a row, adds no command.
    if (last == QVL_PATH_CLOSEPATH || last == QVL_PATH_RECT) return;
    append(ctx, path, QVL_PATH_CLOSEPATH, nullptr, 0);
    // Drawing may go on after a close without a new moveto: in "0 0 m 5 0 l 5 5 l h 9 9 l" the
    // last line starts at 0 0.
    path->current = path->start;
    path->current_written = path->start_written;
}

void qvl_rectto(qvl_ctx* ctx, qvl_path* path, float x, float y, float w, float h) {
    if (last_cmd(path) == QVL_PATH_MOVETO) {
        // Taking the moveto back only shortens the two lengths; the append below reuses its place.
        path->cmd_len--;
        path->coord_len -= 2;
    }
    // The rectangle is stored as two opposite corners, not as a corner and a size: "10 20 30 40
    // re" becomes 10 20 40 60. With a negative size the second corner lies left of or below the
    // first.
    const float r[4] = {x, y, x + w, y + h};
    append(ctx, path, QVL_PATH_RECT, r, 4);
    path->current = path->start = {x, y};
    path->current_written = path->start_written = {x, y};
}

// ---- interpreter --------------------------------------------------------------

namespace {

// These are the widest bounds that still fit a 32-bit integer. Floats just below 2147483648 are
// 128 apart, so 2147483520 is the last one under it.
constexpr qvl_rect unbounded = {-2147483648.0f, -2147483648.0f, 2147483520.0f, 2147483520.0f};

// The context's path, made on first need.
qvl_path* context_path(qvl_ctx* ctx, dvi_context* c) {
    if (!c->pdf_path) c->pdf_path = qvl_new_path(ctx);
    return c->pdf_path;
}

void release_path(qvl_ctx* ctx, dvi_context* c) {
    // The pointer must be cleared with the drop, so that the next construction operator makes a
    // new path instead of extending the one given up.
    qvl_drop_path(ctx, c->pdf_path);
    c->pdf_path = nullptr;
}

// The state's matrix with its translation moved to the current DVI position.
qvl_matrix drawing_matrix(const dvi_context* c, const dvi_state* s) {
    // Path points are stored as the operands gave them, so this matrix alone places them. It is
    // built when the path is painted or clipped: a path begun in one special and painted in a
    // later one lands at the DVI position of the later one, and a cm in between moves all of it.
    qvl_matrix m = s->g.matrix;
    const qvl_point p = dvi_state_point(c, s, s->r.h, s->r.v);
    m.e = p.x;
    m.f = p.y;
    return m;
}

qvl_stroke_state stroke_of(const dvi_state* s) {
    qvl_stroke_state st = qvl_default_stroke_state;
    // PDF has one cap setting, which serves the two ends of a line and the ends of its dashes
    // alike.
    st.start_cap = st.dash_cap = st.end_cap = s->g.line_cap;
    st.linejoin = s->g.line_join;
    st.linewidth = s->g.line_width;
    st.miterlimit = s->g.miter_limit;
    st.dash_phase = s->g.dash_phase;
    // The count is held to 0..4, so the loop below reads no more entries than dash() can have
    // written.
    st.dash_len = s->g.dash_count < 0 ? 0 : s->g.dash_count > 4 ? 4 : s->g.dash_count;
    for (int i = 0; i < st.dash_len; i++) st.dash_list[i] = s->g.dash[i];
    return st;
}

// These are bits to be combined: b* closes, fills, strokes and uses the even-odd rule, 1 + 2 + 4 +
// 8 = 15.
enum : int { PAINT_FILL = 1, PAINT_STROKE = 2, PAINT_CLOSE = 4, PAINT_EVEN_ODD = 8 };

void paint(qvl_ctx* ctx, dvi_context* c, dvi_state* s, int how) {
    qvl_device* dev = c->device;
    // Without a device the path must still end here, or its points would become part of the next
    // path.
    if (!dev) {
        release_path(ctx, c);
        return;
    }
    qvl_path* path = context_path(ctx, c);
    if (how & PAINT_CLOSE) qvl_closepath(ctx, path);
    const qvl_matrix m = drawing_matrix(c, s);
    // The fill goes first, so that for B and b the stroke lies on top of it. A device may leave
    // out either callback, and that half of the painting is then skipped.
    if ((how & PAINT_FILL) && dev->fill_path)
        dev->fill_path(ctx, dev, path, (how & PAINT_EVEN_ODD) ? 1 : 0, m, s->g.fill, s->g.fill_alpha);
    if ((how & PAINT_STROKE) && dev->stroke_path) {
        const qvl_stroke_state st = stroke_of(s);
        dev->stroke_path(ctx, dev, path, &st, m, s->g.stroke, s->g.stroke_alpha);
    }
    release_path(ctx, c);
}

void clip(qvl_ctx* ctx, dvi_context* c, dvi_state* s, int even_odd) {
    qvl_device* dev = c->device;
    // Without a device no clip is made, so none is counted either.
    if (!dev) return;
    qvl_path* path = context_path(ctx, c);
    if (dev->clip_path) dev->clip_path(ctx, dev, path, even_odd, drawing_matrix(c, s), unbounded);
    // The depth goes up even when the device has no clip_path callback. It belongs to the graphics
    // state, next to the settings that q and Q save and restore.
    s->g.clip_depth++;
}

void unhandled(qvl_ctx* ctx, vstack* vs, int op, const char* command, const char* after) {
    // Operands left behind would be taken for those of the next operator. Nothing is thrown, so
    // the code goes on after the unknown operator.
    vstack_reset(vs);
    // The text does not end in a zero byte after the operator, so the precision, the distance from
    // the first operand to the end of the operator, limits what is printed.
    std::fprintf(stderr, "pdf unhandled op %s in:\n%.*s\n", pdf_op_name(op), int(after - command), command);
    (void)ctx;
}

// All values of a stack at its top level, or false (the stack emptied either way).
bool all_values(qvl_ctx* ctx, vstack* vs, vstack_val* all) {
    if (!vstack_at_top_level(vs)) {
        vstack_reset(vs);
        return false;
    }
    *all = vstack_get_values(ctx, vs);
    return true;
}

// The name that ends the values, or NULL.
const char* last_name(qvl_ctx* ctx, vstack* vs, vstack_val all) {
    const uint32_t n = val_length(all);
    // The length is unsigned, so zero has to be ruled out before 1 is taken from it.
    if (n == 0) return nullptr;
    return val_as_name(ctx, vs, val_array_get(ctx, vs, all, int(n - 1)));
}

void cmyk_to_rgb(const float k4[4], float rgb[3]) {
    // Each channel is darkened by its own ink and then by black: 0.2 0 0 0.5 gives red 0.8 * 0.5 =
    // 0.4, and green and blue 0.5.
    for (int i = 0; i < 3; i++) rgb[i] = (1 - k4[i]) * (1 - k4[3]);
}

void extgstate(qvl_ctx* ctx, dvi_context* c, dvi_state* s, vstack* vs) {
    vstack_val all;
    if (!all_values(ctx, vs, &all)) return;
    const char* name = last_name(ctx, vs, all);
    if (!name) return;
    // A negative value means that no alpha was given, so a state that sets just one of the two
    // leaves the other as it is.
    float ca = -1, CA = -1;
    if (!dvi_extgs_lookup(c, name, &ca, &CA)) {
        const size_t n = std::strlen(name);
        // The prefix is 6 characters long, so a name must be longer than that to have a number
        // after it.
        if (n <= 6) return;
        const float v = pfloat(name + 6, name + n);
        if (std::strncmp(name, "pgf@CA", 6) == 0) {
            CA = v;
        } else if (std::strncmp(name, "pgf@ca", 6) == 0) {
            ca = v;
        } else {
            return;
        }
    }
    // Pending text is drawn with the alpha the state holds when it is flushed, so it has to go out
    // before the new values are stored.
    dvi_context_flush_text(ctx, c, s);
    if (ca >= 0) s->g.fill_alpha = ca;
    if (CA >= 0) s->g.stroke_alpha = CA;
}

// SCN / scn with a pattern name: a flat colour standing for the tiling.
bool pattern_colour(qvl_ctx* ctx, dvi_context* c, dvi_state* s, vstack* vs, bool fill) {
    vstack_val all;
    if (!all_values(ctx, vs, &all)) return false;
    const char* name = last_name(ctx, vs, all);
    if (!name) return false;
    const int n = int(val_length(all)) - 1;
    float numbers[4];
    int count = 0;
    // Counts the numbers directly before the name, from the back and at most 4. The loop after it
    // reads them again in their written order: for "0.2 0.4 0.6 /P scn" n is 3 and count is 3, so
    // indexes 0 to 2 are read.
    for (int i = n - 1; i >= 0 && count < 4; i--) {
        const vstack_val v = val_array_get(ctx, vs, all, i);
        if (val_kind(v) != VAL_NUMBER) break;
        count++;
    }
    for (int i = 0; i < count; i++) numbers[i] = float(val_number(ctx, vs, val_array_get(ctx, vs, all, n - count + i)));
    // The middle grey stays when the numbers fit no colour model here, which is the case for none
    // or two.
    float base[3] = {0.5f, 0.5f, 0.5f};
    if (count == 4) {
        cmyk_to_rgb(numbers, base);
    } else if (count == 3) {
        std::memcpy(base, numbers, sizeof base);
    } else if (count == 1) {
        base[0] = base[1] = base[2] = numbers[0];
    }
    const dvi_pattern* pattern = dvi_pattern_lookup(c, name);
    const float coverage = pattern ? pattern->coverage : 0.15f;
    // A pattern with paint type 1 brings its own colour, which replaces the one given by the
    // operands.
    if (pattern && pattern->paint_type == 1) std::memcpy(base, pattern->colour, sizeof base);
    float* target = fill ? s->g.fill : s->g.stroke;
    // Mixes the colour with white by the share of the tile it covers: coverage 0.15 with base 0.5
    // gives 1 - 0.15 * 0.5 = 0.925.
    for (int i = 0; i < 3; i++) target[i] = 1 - coverage * (1 - base[i]);
    std::fprintf(
        stderr, "[pattern] approximated: /%s %s coverage %.3f base %.3f %.3f %.3f -> flat %s rgb %.3f %.3f %.3f\n",
        name, pattern ? (pattern->paint_type == 1 ? "(colored)" : "(uncolored)") : "(UNREGISTERED, default coverage)",
        double(coverage), double(base[0]), double(base[1]), double(base[2]), fill ? "fill" : "stroke",
        double(target[0]), double(target[1]), double(target[2]));
    return true;
}

void dash(qvl_ctx* ctx, dvi_state* s, vstack* vs) {
    vstack_val args[2];
    vstack_get_arguments(ctx, vs, args, 2);
    // Both kinds are checked before the state is touched, so a malformed d stops the code with the
    // old dash pattern intact.
    if (val_kind(args[0]) != VAL_ARRAY)
        qvl_throw(ctx, QVL_ERR_MALFORMED, "%s: value is not a %s", "val_array_length", "array");
    if (val_kind(args[1]) != VAL_NUMBER)
        qvl_throw(ctx, QVL_ERR_MALFORMED, "%s: value is not a %s", "val_number", "number");
    // The state holds 4 dash lengths; further entries of the array are left out. An empty array
    // gives count 0, which is a solid line.
    const int count = val_length(args[0]) < 4 ? int(val_length(args[0])) : 4;
    float values[4];
    for (int i = 0; i < count; i++) values[i] = float(val_number(ctx, vs, val_array_get(ctx, vs, args[0], i)));
    s->g.dash_count = count;
    std::memcpy(s->g.dash, values, sizeof(float) * size_t(count));
    s->g.dash_phase = float(val_number(ctx, vs, args[1]));
}

// Cap and join numbers: truncated, with what no integer holds read as 0.
int32_t truncated(float v) { return v >= 0 && v < 2147483647.0f ? int32_t(v) : 0; }

// Makes the current DVI position the origin of the matrix before concatenating, so that a scale or
// rotation turns about that point and not about the page's origin. The point must be taken first,
// while the state still holds the old matrix and origin.
void concat_here(dvi_context* c, dvi_state* s, const float m[6]) {
    const qvl_point p = dvi_state_point(c, s, s->r.h, s->r.v);
    s->g.matrix.e = p.x;
    s->g.matrix.f = p.y;
    s->g.origin_h = s->r.h;
    s->g.origin_v = s->r.v;
    dvi_concat(s, m);
}

// One operator whose operands are on the stack.
void run_op(qvl_ctx* ctx, dvi_context* c, dvi_state* s, vstack* vs, int op, const char* command, const char* after) {
    float v[6];
    switch (op) {
        case PDF_w:
            vstack_get_floats(ctx, vs, v, 1);
            s->g.line_width = v[0];
            break;
        case PDF_J:
            vstack_get_floats(ctx, vs, v, 1);
            s->g.line_cap = truncated(v[0]);
            break;
        case PDF_j:
            vstack_get_floats(ctx, vs, v, 1);
            s->g.line_join = truncated(v[0]);
            break;
        case PDF_M:
            vstack_get_floats(ctx, vs, v, 1);
            s->g.miter_limit = v[0];
            break;
        case PDF_d:
            dash(ctx, s, vs);
            break;
        case PDF_gs:
            extgstate(ctx, c, s, vs);
            break;
        case PDF_q:
            vstack_get_floats(ctx, vs, v, 0);
            // A throw here or at Q reaches the catch in pdf_code: the rest of that code is not
            // run, and changes made before it stay.
            if (!gs_save(s)) qvl_throw(ctx, QVL_ERR_MALFORMED, "PDF q: stack overflow");
            break;
        case PDF_Q:
            vstack_get_floats(ctx, vs, v, 0);
            if (!gs_restore(ctx, c, s)) qvl_throw(ctx, QVL_ERR_MALFORMED, "PDF Q: stack underflow");
            break;
        case PDF_cm:
            vstack_get_floats(ctx, vs, v, 6);
            concat_here(c, s, v);
            break;
        case PDF_m:
            vstack_get_floats(ctx, vs, v, 2);
            qvl_moveto(ctx, context_path(ctx, c), v[0], v[1]);
            // The point goes into the path untransformed, as with the other construction
            // operators.
            break;
        case PDF_l:
            vstack_get_floats(ctx, vs, v, 2);
            qvl_lineto(ctx, context_path(ctx, c), v[0], v[1]);
            break;
        case PDF_c:
            vstack_get_floats(ctx, vs, v, 6);
            qvl_curveto(ctx, context_path(ctx, c), v[0], v[1], v[2], v[3], v[4], v[5]);
            break;
        case PDF_h:
            vstack_get_floats(ctx, vs, v, 0);
            qvl_closepath(ctx, context_path(ctx, c));
            break;
        case PDF_re:
            vstack_get_floats(ctx, vs, v, 4);
            qvl_rectto(ctx, context_path(ctx, c), v[0], v[1], v[2], v[3]);
            break;
        case PDF_S:
            vstack_get_floats(ctx, vs, v, 0);
            paint(ctx, c, s, PAINT_STROKE);
            break;
        case PDF_s:
            vstack_get_floats(ctx, vs, v, 0);
            paint(ctx, c, s, PAINT_CLOSE | PAINT_STROKE);
            break;
        case PDF_f:
        case PDF_F:
            vstack_get_floats(ctx, vs, v, 0);
            paint(ctx, c, s, PAINT_FILL);
            break;
        case PDF_f_star:
            vstack_get_floats(ctx, vs, v, 0);
            paint(ctx, c, s, PAINT_FILL | PAINT_EVEN_ODD);
            break;
        case PDF_B:
            vstack_get_floats(ctx, vs, v, 0);
            paint(ctx, c, s, PAINT_FILL | PAINT_STROKE);
            break;
        case PDF_B_star:
            vstack_get_floats(ctx, vs, v, 0);
            paint(ctx, c, s, PAINT_FILL | PAINT_STROKE | PAINT_EVEN_ODD);
            break;
        case PDF_b:
            vstack_get_floats(ctx, vs, v, 0);
            paint(ctx, c, s, PAINT_CLOSE | PAINT_FILL | PAINT_STROKE);
            break;
        case PDF_b_star:
            vstack_get_floats(ctx, vs, v, 0);
            paint(ctx, c, s, PAINT_CLOSE | PAINT_FILL | PAINT_STROKE | PAINT_EVEN_ODD);
            break;
        case PDF_n:
            vstack_get_floats(ctx, vs, v, 0);
            // Ends the path without painting. After W it is what keeps the clip outline out of the
            // next path.
            release_path(ctx, c);
            break;
        case PDF_W:
            vstack_get_floats(ctx, vs, v, 0);
            clip(ctx, c, s, 0);
            break;
        case PDF_W_star:
            vstack_get_floats(ctx, vs, v, 0);
            clip(ctx, c, s, 1);
            break;
        case PDF_CS:
        case PDF_cs: {
            vstack_val all;
            const char* name = nullptr;
            if (all_values(ctx, vs, &all) && val_length(all) > 0)
                name = val_as_name(ctx, vs, val_array_get(ctx, vs, all, int(val_length(all) - 1)));
            // Selecting one of these two colour spaces needs no change of state, since SCN and scn
            // work from their own operands. Another name is reported, as is a missing one.
            if (!name || (std::strcmp(name, "Pattern") != 0 && std::strcmp(name, "pgfprgb") != 0))
                unhandled(ctx, vs, op, command, after);
            break;
        }
        case PDF_SCN:
        case PDF_scn:
            // Only the form with a pattern name at the end is handled; pattern_colour returns
            // false for the rest before it has changed a colour.
            if (!pattern_colour(ctx, c, s, vs, op == PDF_scn)) unhandled(ctx, vs, op, command, after);
            break;
        case PDF_G:
            vstack_get_floats(ctx, vs, v, 1);
            s->g.stroke[0] = s->g.stroke[1] = s->g.stroke[2] = v[0];
            break;
        case PDF_g:
            vstack_get_floats(ctx, vs, v, 1);
            s->g.fill[0] = s->g.fill[1] = s->g.fill[2] = v[0];
            break;
        case PDF_RG:
            vstack_get_floats(ctx, vs, v, 3);
            std::memcpy(s->g.stroke, v, 3 * sizeof(float));
            break;
        case PDF_rg:
            vstack_get_floats(ctx, vs, v, 3);
            std::memcpy(s->g.fill, v, 3 * sizeof(float));
            break;
        case PDF_K:
            vstack_get_floats(ctx, vs, v, 4);
            cmyk_to_rgb(v, s->g.stroke);
            break;
        case PDF_k:
            vstack_get_floats(ctx, vs, v, 4);
            cmyk_to_rgb(v, s->g.fill);
            break;
        default:
            // The tokenizer knows more operators than are drawn here, such as Tj, Do and sh. They
            // are reported and skipped together with their operands.
            unhandled(ctx, vs, op, command, after);
            break;
    }
}

// pdf_content sends its implicit q and Q through pdf_code as text, so they follow the same
// overflow and underflow checks as written ones.
const char q_op[] = "q";
const char Q_op[] = "Q";

}  // namespace

int pdf_code(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const char* start, const char* end) {
    // The stack is made before the try, so the one free after the catch serves both the normal end
    // and an error. Operands with no operator after them are dropped with it.
    vstack* vs = vstack_new(ctx);
    bool ok = true;
    qvl_try(ctx) {
        const char* cursor = start;
        for (;;) {
            while (cursor < end &&
                   (*cursor == ' ' || *cursor == '\t' || *cursor == '\n' || *cursor == '\r' || *cursor == '\f'))
                cursor++;
            // Kept from before the parse, because the parse moves the cursor past the operator.
            // For "1 0 0 sc" it points at the 1, so a report shows the operands too.
            const char* command = cursor;
            const int op = pdf_parse_command(ctx, vs, &cursor, end);
            if (op == PDF_NONE) break;
            run_op(ctx, c, s, vs, op, command, cursor);
        }
    }
    qvl_catch(ctx) { ok = false; }
    vstack_free(ctx, vs);
    return ok ? 1 : 0;
}

int pdf_content(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const char* start, const char* end) {
    // When the q itself fails nothing was saved, so neither the body nor the Q may run.
    if (!pdf_code(ctx, c, s, q_op, q_op + 1)) return 0;
    const int body = pdf_code(ctx, c, s, start, end);
    // The Q runs even when the body failed, so an error inside does not leave the saved level
    // behind. The result is 1 only if both succeeded.
    const int close = pdf_code(ctx, c, s, Q_op, Q_op + 1);
    return body && close ? 1 : 0;
}

int vstack_tail_floats(qvl_ctx* ctx, vstack* vs, float* out, int n) {
    const bool top = vstack_at_top_level(vs);
    if (!top) {
        vstack_reset(vs);
        return 0;
    }
    const vstack_val all = vstack_get_values(ctx, vs);
    const int count = int(val_length(all));
    // The values are already taken at this point, so a failing operator leaves no operands for the
    // next one.
    if (count < n) return 0;
    for (int i = 0; i < n; i++) {
        // Counts from the end: with 5 values and n = 2, indexes 3 and 4 are read. If a later one
        // is not a number, out may already hold the earlier ones, so it counts only when the
        // result is 1.
        const vstack_val v = val_array_get(ctx, vs, all, count - n + i);
        if (val_kind(v) != VAL_NUMBER) return 0;
        out[i] = float(val_number(ctx, vs, v));
    }
    return 1;
}

// ---- pattern coverage -----------------------------------------------------------

namespace {

// The sums for one path, from its first operator to the one that paints it. Rectangles add to area
// directly and are left out of points and box, so filled() does not count them twice.
struct coverage_path {
    float length = 0, area = 0;
    int points = 0;
    bool curved = false;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // bounding box of the points, when points > 0
    // The current point and the start of the subpath; h measures its closing line between them.
    float px = 0, py = 0, sx = 0, sy = 0;

    void take(float x, float y) {
        // The first point sets all four bounds. Without that the box would reach to 0 0 even for a
        // shape far from it.
        if (!box_started) {
            x0 = x1 = x;
            y0 = y1 = y;
            box_started = true;
        } else {
            x0 = std::fmin(x0, x);
            x1 = std::fmax(x1, x);
            y0 = std::fmin(y0, y);
            y1 = std::fmax(y1, y);
        }
    }
    // Ink of the path filled: rectangles exactly, other shapes by a share of their box.
    float filled() const {
        if (points == 0) return area;
        // A box of 10 by 10 counts 78.5 when the path has a curve, close to a circle's area, and
        // 50 when it has straight lines only, as for a triangle.
        return area + (curved ? 0.785f : 0.5f) * (x1 - x0) * (y1 - y0);
    }
    bool box_started = false;
};

float dist(float ax, float ay, float bx, float by) { return std::hypot(bx - ax, by - ay); }

}  // namespace

float pattern_tile_coverage(qvl_ctx* ctx, const char* content, size_t length, float colour[3], int* colour_set,
                            float xstep, float ystep) {
    colour[0] = colour[1] = colour[2] = 0;
    *colour_set = 0;
    vstack* vs = vstack_new(ctx);
    double ink = 0;
    // PDF starts with a line width of 1. k is the length scale built up by the cm operators, and
    // both outlast the individual paths.
    float w = 1, k = 1;
    bool failed = false;
    qvl_try(ctx) {
        coverage_path p;
        const char* cursor = content;
        const char* end = content + length;
        for (;;) {
            // Unlike in run_op, an operator with too few or wrong operands is skipped and the
            // count goes on; only a tokenizer or stack error makes the whole estimate fail.
            const int op = pdf_parse_command(ctx, vs, &cursor, end);
            if (op == PDF_NONE) break;
            float v[6];
            switch (op) {
                case PDF_w:
                    if (vstack_tail_floats(ctx, vs, v, 1)) w = v[0];
                    break;
                case PDF_cm:
                    // The root of the determinant is the mean length scale: "2 0 0 3 0 0 cm" has
                    // determinant 6 and multiplies k by about 2.449, which enters the ink squared,
                    // as 6.
                    if (vstack_tail_floats(ctx, vs, v, 6)) k *= std::sqrt(std::fabs(v[0] * v[3] - v[1] * v[2]));
                    break;
                case PDF_m:
                    if (!vstack_tail_floats(ctx, vs, v, 2)) break;
                    p.px = p.sx = v[0];
                    p.py = p.sy = v[1];
                    p.take(v[0], v[1]);
                    p.points++;
                    break;
                case PDF_l:
                    if (!vstack_tail_floats(ctx, vs, v, 2)) break;
                    p.length += dist(p.px, p.py, v[0], v[1]);
                    p.take(v[0], v[1]);
                    p.px = v[0];
                    p.py = v[1];
                    p.points++;
                    break;
                case PDF_c:
                    if (!vstack_tail_floats(ctx, vs, v, 6)) break;
                    // The curve's length is guessed as three quarters of the way along its control
                    // points: legs of 4, 4 and 4 give 9.
                    p.length += 0.75f * (dist(p.px, p.py, v[0], v[1]) + dist(v[0], v[1], v[2], v[3]) +
                                         dist(v[2], v[3], v[4], v[5]));
                    // A curve stays within the hull of its end and control points, so taking these
                    // points gives a box that surely holds it.
                    for (int i = 0; i < 6; i += 2) p.take(v[i], v[i + 1]);
                    p.px = v[4];
                    p.py = v[5];
                    p.points += 3;
                    p.curved = true;
                    break;
                case PDF_v:
                case PDF_y:
                    if (!vstack_tail_floats(ctx, vs, v, 4)) break;
                    // v repeats the current point and y the end point as a control point. That leg
                    // has length 0, so the same two legs serve both operators.
                    p.length += 0.75f * (dist(p.px, p.py, v[0], v[1]) + dist(v[0], v[1], v[2], v[3]));
                    p.take(v[0], v[1]);
                    p.take(v[2], v[3]);
                    p.px = v[2];
                    p.py = v[3];
                    p.points += 2;
                    p.curved = true;
                    break;
                case PDF_h:
                    vstack_reset(vs);
                    p.length += dist(p.px, p.py, p.sx, p.sy);
                    p.px = p.sx;
                    p.py = p.sy;
                    break;
                case PDF_re:
                    if (!vstack_tail_floats(ctx, vs, v, 4)) break;
                    // Sizes may be negative, so absolute values are used: "0 0 4 -3 re" adds 14 to
                    // the length and 12 to the area.
                    p.length += 2 * (std::fabs(v[2]) + std::fabs(v[3]));
                    p.area += std::fabs(v[2] * v[3]);
                    p.px = p.sx = v[0];
                    p.py = p.sy = v[1];
                    break;
                case PDF_S:
                case PDF_s:
                    vstack_reset(vs);
                    // Length and line width both grow with the scale, hence k twice: length 10 and
                    // width 1 at k = 2 give 40. The sums then start afresh for the next path.
                    ink += double(k) * k * p.length * w;
                    p = coverage_path();
                    break;
                case PDF_f:
                case PDF_F:
                case PDF_f_star:
                    vstack_reset(vs);
                    ink += double(k) * k * p.filled();
                    p = coverage_path();
                    break;
                case PDF_B:
                case PDF_B_star:
                case PDF_b:
                case PDF_b_star:
                    vstack_reset(vs);
                    // Fill and stroke are added without taking off their overlap; the limit of 1
                    // at the end bounds the result.
                    ink += double(k) * k * (p.filled() + p.length * w);
                    p = coverage_path();
                    break;
                case PDF_n:
                    vstack_reset(vs);
                    p = coverage_path();
                    break;
                case PDF_G:
                case PDF_g:
                    if (!vstack_tail_floats(ctx, vs, v, 1)) break;
                    // Stroke and fill colours share this one result, so the last operator of
                    // either kind wins.
                    colour[0] = colour[1] = colour[2] = v[0];
                    *colour_set = 1;
                    break;
                case PDF_RG:
                case PDF_rg:
                    if (!vstack_tail_floats(ctx, vs, v, 3)) break;
                    std::memcpy(colour, v, 3 * sizeof(float));
                    *colour_set = 1;
                    break;
                case PDF_K:
                case PDF_k:
                    if (!vstack_tail_floats(ctx, vs, v, 4)) break;
                    cmyk_to_rgb(v, colour);
                    *colour_set = 1;
                    break;
                default:
                    // The operands are dropped, so that they are not read as part of the next
                    // operator's.
                    vstack_reset(vs);
                    break;
            }
        }
    }
    qvl_catch(ctx) { failed = true; }
    vstack_free(ctx, vs);
    // Written as negated comparisons so that a NaN is turned away as well. A tile that painted
    // nothing gives -1 too, while colour keeps what was set.
    if (failed || !(xstep > 0) || !(ystep > 0) || !(ink > 0)) return -1;
    const double share = ink / (double(xstep) * ystep);
    // On a tile of 10 by 10, ink 0.5 is a share of 0.005 and is raised to 0.01, while ink 250 is
    // 2.5 and is cut to 1.
    return float(share < 0.01 ? 0.01 : share > 1 ? 1 : share);
}
