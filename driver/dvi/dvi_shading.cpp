// Shading resources: PDF shading dictionaries (axial and radial, with
// exponential and stitching functions or one function per component, in the
// device colour spaces) turned into shades, and their registry.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dvi_colorspaces.h"
#include "dvi_context.h"
#include "dvi_pdfparse.h"
#include "dvi_psfunc.h"
#include "dvi_specials.h"
#include "dvi_xobjects.h"
#include "pictures.h"
#include "shade.h"
#include "vstack.h"

namespace {

// The values 2 and 3 equal the dictionary's FunctionType numbers and are compared with them
// directly; FN_COMPONENTS is an internal tag for an array of functions, which has no FunctionType.
enum : int { FN_EXPONENTIAL = 2, FN_STITCHING = 3, FN_COMPONENTS = 100 };
// These limits size the fixed arrays below, so each count read from a document is checked against
// them before anything is stored. Depth starts at 0, so FN_MAX_DEPTH of 4 allows five levels of
// functions.
enum : int { FN_MAX_NODES = 64, FN_MAX_PIECES = 32, FN_MAX_DEPTH = 4, FN_MAX_OUT = 4 };

// A colour function read out of the dictionary, so that sampling it does not go
// back to the value stack.
struct fn_node {
    int type;
    // The function's domain ends as given, possibly reversed; eval orders them before clamping.
    // They stay 0 for a component array, which leaves clamping to its parts.
    double d0, d1;
    int n_out;
    double c0[FN_MAX_OUT], c1[FN_MAX_OUT], exponent;  // exponential
    int subs[FN_MAX_PIECES];                          // stitching and components: node indices
    int sub_count;
    // With k sub-functions, k - 1 bounds are used and k pairs of encode values, the pair for piece
    // j standing at 2j and 2j + 1.
    double bounds[FN_MAX_PIECES], encode[2 * FN_MAX_PIECES];
};

// Nodes refer to one another by index and never move, so a pointer to a node stays good while its
// sub-functions are being read. Whoever allocates the pool must set used to 0; nodes are zeroed
// one by one as they are claimed.
struct fn_pool {
    fn_node nodes[FN_MAX_NODES];
    int used;
};

// Carries what the reading functions share: the value stack the dictionary lives on and the buffer
// that receives the reason for a failure. The buffer belongs to the caller and must outlive the
// reader.
struct reader {
    qvl_ctx* ctx;
    vstack* vs;
    char* why;
    size_t why_size;
    const dvi_context* c;  // for named and ICC-based colour spaces; may be null

    // Writes the reason, cut to the buffer, with the value after it unless that is NaN, the mark
    // for no value. The false result lets callers leave in one expression, as in "return
    // r.fail(...), -1".
    bool fail(const char* text, double value = NAN) {
        if (std::isnan(value))
            std::snprintf(why, why_size, "%s", text);
        else
            std::snprintf(why, why_size, "%s %g", text, value);
        return false;
    }
    // The value under /key in dict, or false.
    bool get(vstack_val dict, const char* key, vstack_val* out) const {
        // A value that is not a dictionary simply has no keys, so callers may look into nested
        // values without testing their kind first. With duplicate keys the first one wins.
        if (val_kind(dict) != VAL_DICT) return false;
        const int n = int(val_length(dict) / 2);  // the length counts keys and values
        for (int i = 0; i < n; i++) {
            const vstack_val k = val_dict_get_key(ctx, vs, dict, i);
            if (val_kind(k) == VAL_NAME && std::strcmp(val_as_name(ctx, vs, k), key) == 0) {
                *out = val_dict_get_value(ctx, vs, dict, i);
                return true;
            }
        }
        return false;
    }
    bool number(vstack_val v, double* out) const {
        if (val_kind(v) != VAL_NUMBER) return false;
        *out = val_number(ctx, vs, v);
        // An infinite or NaN number counts as unreadable, which keeps such values out of the
        // geometry and colour arithmetic.
        return std::isfinite(*out);
    }
    // Exactly n numbers (any count up to n when n_out is given: the count read).
    bool numbers(vstack_val array, double* out, int n, int* n_out = nullptr) const {
        if (val_kind(array) != VAL_ARRAY) return false;
        const int len = int(val_length(array));
        // Without n_out the length must match exactly; with it a shorter array passes, even an
        // empty one, so callers that need at least one value test the count themselves. On
        // failure, out may already hold some of the new numbers.
        if (n_out ? len > n : len != n) return false;
        for (int i = 0; i < len; i++)
            if (!number(val_array_get(ctx, vs, array, i), &out[i])) return false;
        if (n_out) *n_out = len;
        return true;
    }
};

int read_function(reader& r, fn_pool* pool, vstack_val v, int depth);

// Reads the sub-functions of a stitching function or of a component array into the pool and
// records their node indices in f. It and read_function call each other, with depth growing by one
// per level, so nesting ends at FN_MAX_DEPTH.
bool read_pieces(reader& r, fn_pool* pool, vstack_val array, fn_node* f, int depth) {
    if (val_kind(array) != VAL_ARRAY) return r.fail("functions are not an array");
    const int n = int(val_length(array));
    // At least one piece is required because the stitching code reads subs[0] without a further
    // test.
    if (n < 1 || n > FN_MAX_PIECES) return r.fail("function count", n);
    for (int i = 0; i < n; i++) {
        const int sub = read_function(r, pool, val_array_get(r.ctx, r.vs, array, i), depth + 1);
        if (sub < 0) return false;
        f->subs[i] = sub;
    }
    f->sub_count = n;
    return true;
}

// The node index of the function, or -1 with the reason written.
int read_function(reader& r, fn_pool* pool, vstack_val v, int depth) {
    // Checked before a slot is claimed, so a deeply nested or very wide dictionary ends with a
    // message instead of running off the stack or the pool.
    if (depth > FN_MAX_DEPTH) return r.fail("functions nested too deep"), -1;
    if (pool->used >= FN_MAX_NODES) return r.fail("too many functions"), -1;
    // The slot is claimed before the sub-functions are read, so a parent has a lower index than
    // its parts. A failed read does not give its slots back; the callers drop the whole attempt.
    const int index = pool->used++;
    fn_node* f = &pool->nodes[index];
    std::memset(f, 0, sizeof *f);
    if (val_kind(v) == VAL_ARRAY) {
        // One single-output function per colour component.
        f->type = FN_COMPONENTS;
        if (!read_pieces(r, pool, v, f, depth)) return -1;
        // read_pieces lets through up to 32 functions, but a colour has at most FN_MAX_OUT
        // components, and eval writes one output per function into an array of that size.
        if (f->sub_count > FN_MAX_OUT) return r.fail("component functions", f->sub_count), -1;
        for (int i = 0; i < f->sub_count; i++)
            if (pool->nodes[f->subs[i]].n_out != 1) return r.fail("a component function gives several values"), -1;
        f->n_out = f->sub_count;
        return index;
    }
    if (val_kind(v) != VAL_DICT) return r.fail("the function is not a dictionary"), -1;
    vstack_val x;
    double type = -1;
    if (!r.get(v, "FunctionType", &x) || !r.number(x, &type)) return r.fail("no FunctionType"), -1;
    // A missing Domain means 0 to 1, while one that is present but malformed is an error. The same
    // pattern, default first and then an optional overwrite, serves C0, C1 and N below.
    double domain[2] = {0, 1};
    if (r.get(v, "Domain", &x) && !r.numbers(x, domain, 2)) return r.fail("bad function Domain"), -1;
    f->d0 = domain[0];
    f->d1 = domain[1];
    if (type == double(FN_EXPONENTIAL)) {
        f->type = FN_EXPONENTIAL;
        // The defaults are one output running from 0 to 1. Giving just one end with three values
        // therefore fails below: C1 [1 0 0] without C0 has lengths 3 and 1.
        int n0 = 1, n1 = 1;
        f->c0[0] = 0;
        f->c1[0] = 1;
        if (r.get(v, "C0", &x) && !r.numbers(x, f->c0, FN_MAX_OUT, &n0)) return r.fail("bad C0"), -1;
        if (r.get(v, "C1", &x) && !r.numbers(x, f->c1, FN_MAX_OUT, &n1)) return r.fail("bad C1"), -1;
        if (n0 != n1 || n0 < 1) return r.fail("C0 and C1 differ in length"), -1;
        f->n_out = n0;
        f->exponent = 1;
        if (r.get(v, "N", &x) && !r.number(x, &f->exponent)) return r.fail("bad N"), -1;
        return index;
    }
    if (type == double(FN_STITCHING)) {
        f->type = FN_STITCHING;
        if (!r.get(v, "Functions", &x) || !read_pieces(r, pool, x, f, depth)) return -1;
        const int k = f->sub_count;
        // The first piece sets the number of outputs, and the others must agree, since eval may
        // hand the same output array to whichever piece x falls in.
        f->n_out = pool->nodes[f->subs[0]].n_out;
        for (int i = 1; i < k; i++)
            if (pool->nodes[f->subs[i]].n_out != f->n_out) return r.fail("stitched functions differ in outputs"), -1;
        // A single piece has no inner bounds, so Bounds is not asked for when k is 1. Three pieces
        // need exactly two bounds and six Encode numbers.
        if (k > 1 && (!r.get(v, "Bounds", &x) || !r.numbers(x, f->bounds, k - 1))) return r.fail("bad Bounds"), -1;
        if (!r.get(v, "Encode", &x) || !r.numbers(x, f->encode, 2 * k)) return r.fail("bad Encode"), -1;
        // eval takes the first piece whose upper bound x has not passed, which relies on bounds
        // that never decrease. Equal neighbours are allowed and give a piece of no width.
        for (int i = 1; i < k - 1; i++)
            if (f->bounds[i] < f->bounds[i - 1]) return r.fail("Bounds out of order"), -1;
        return index;
    }
    // Other function types end here with their number in the message. Calculator functions come in
    // by name instead and are used by function_shading.
    return r.fail("function type", type), -1;
}

// The function's values at x; `left` takes the limit from below at a bound of
// a stitching function (where the colour may jump).
void eval(const fn_pool* pool, int index, double x, bool left, double out[FN_MAX_OUT]) {
    // Recursion follows the node kind: a component array asks every part for one value at the same
    // x, a stitching function passes a remapped x to one piece, and an exponential function
    // computes the values itself.
    const fn_node& f = pool->nodes[index];
    if (f.type == FN_COMPONENTS) {
        for (int i = 0; i < f.sub_count; i++) {
            // A part writes through the full-size array type, so it gets its own scratch array and
            // its first value is copied out; read_function has made sure that it gives just one.
            double one[FN_MAX_OUT];
            eval(pool, f.subs[i], x, left, one);
            out[i] = one[0];
        }
        return;
    }
    // The ends are ordered first because a reversed domain is accepted when the function is read;
    // clamping straight to d0 and d1 would then send every x to a wrong end.
    const double lo_d = std::fmin(f.d0, f.d1), hi_d = std::fmax(f.d0, f.d1);
    x = x < lo_d ? lo_d : x > hi_d ? hi_d : x;
    if (f.type == FN_EXPONENTIAL) {
        // An exponent of 1 skips pow, which keeps straight ramps exact. pow can give infinity (0
        // to a negative power) or NaN (a negative x with a fractional exponent); such a result
        // counts as 0 and yields C0.
        double t = f.exponent == 1 ? x : std::pow(x, f.exponent);
        if (!std::isfinite(t)) t = 0;
        for (int i = 0; i < f.n_out; i++) out[i] = f.c0[i] + t * (f.c1[i] - f.c0[i]);
        return;
    }
    const int k = f.sub_count;
    // Finds the piece that holds x. With one bound at 0.5 and x = 0.5, the left limit stops at
    // piece 0, while the ordinary value moves on to piece 1, as x < 0.5 is false.
    int j = 0;
    while (j < k - 1 && !(left ? x <= f.bounds[j] : x < f.bounds[j])) j++;
    const double lo = j == 0 ? f.d0 : f.bounds[j - 1];
    const double hi = j == k - 1 ? f.d1 : f.bounds[j];
    const double e0 = f.encode[2 * j], e1 = f.encode[2 * j + 1];
    // Maps the piece's interval onto its Encode pair: for a piece from 0.5 to 1 with Encode 0 1, x
    // = 0.75 becomes 0.5. A piece of no width would divide by zero, so it takes e0.
    const double inner = hi > lo ? e0 + (x - lo) * (e1 - e0) / (hi - lo) : e0;
    // A reversed Encode pair (1 0) turns the direction round: coming from below in x means coming
    // from above in the inner variable, so the side flips for the nested call.
    eval(pool, f.subs[j], inner, left != (e1 < e0), out);
}

// Straight in its input: colour stops at the ends of each piece are exact.
bool linear(const fn_pool* pool, int index) {
    const fn_node& f = pool->nodes[index];
    // With exponent 1 the values are C0 + x (C1 - C0), a straight line. Stitching and component
    // functions pass when all their parts do.
    if (f.type == FN_EXPONENTIAL) return f.exponent == 1;
    for (int i = 0; i < f.sub_count; i++)
        if (!linear(pool, f.subs[i])) return false;
    return true;
}

void to_rgb(const double* v, int components, float rgb[3]) {
    if (components == 1) {
        rgb[0] = rgb[1] = rgb[2] = float(v[0]);
    } else if (components == 3) {
        for (int i = 0; i < 3; i++) rgb[i] = float(v[i]);
    } else {
        for (int i = 0; i < 3; i++) rgb[i] = float((1 - v[i]) * (1 - v[3]));
    }
}

// A shading's colour values in its space (a named space when space > 0, else a device one) as RGB.
void shading_rgb(const dvi_context* c, int32_t space, const double* v, int components, float rgb[3]) {
    if (space > 0) {
        float f[FN_MAX_OUT];
        for (int i = 0; i < components; i++) f[i] = float(v[i]);
        dvi_colour_space_rgb(c, space, f, components, rgb);
    } else {
        to_rgb(v, components, rgb);
    }
}

// Components of the shading's colour space, 0 for one not drawn; *space gets
// the registered space colours go through (0 for device colours).
int space_components(reader& r, vstack_val v, int32_t* space) {
    *space = 0;
    if (val_kind(v) == VAL_ARRAY && val_length(v) == 2 && r.c) {
        // The ICC profile must be given as a name, looked up among the registered spaces for its
        // component count. *space stays 0 on this path, so the values are then converted as device
        // colours of that count.
        const vstack_val family = val_array_get(r.ctx, r.vs, v, 0);
        const vstack_val stream = val_array_get(r.ctx, r.vs, v, 1);
        if (val_kind(family) == VAL_NAME && !std::strcmp(val_as_name(r.ctx, r.vs, family), "ICCBased") &&
            val_kind(stream) == VAL_NAME)
            return dvi_colour_space_components(r.c, dvi_colour_space_find(r.c, val_as_name(r.ctx, r.vs, stream)));
        return 0;
    }
    if (val_kind(v) != VAL_NAME) return 0;
    const char* name = val_as_name(r.ctx, r.vs, v);
    // Device names are tried first, so a registered space cannot replace one of them. Without a
    // context, only device names are known.
    if (const int k = dvi_device_components(name)) return k;
    if (!r.c) return 0;
    *space = dvi_colour_space_find(r.c, name);
    return dvi_colour_space_components(r.c, *space);
}

constexpr int kSamplesPerPiece = 24;

// Reads and checks the whole dictionary before any shade is made, so the early failures have
// nothing to release. The result is a new shade owned by the caller, or null with the reason
// written.
qvl_shade* build(reader& r, vstack_val dict, fn_pool* pool) {
    vstack_val x;
    double type = 0;
    if (!r.get(dict, "ShadingType", &x) || !r.number(x, &type)) return r.fail("no ShadingType"), nullptr;
    if (type != double(QVL_SHADE_AXIAL) && type != double(QVL_SHADE_RADIAL))
        return r.fail("shading type", type), nullptr;
    if (!r.get(dict, "ColorSpace", &x)) return r.fail("no ColorSpace"), nullptr;
    int32_t space = 0;
    const int components = space_components(r, x, &space);
    if (!components) return r.fail("colour space not known (device, ICC-based or named)"), nullptr;
    double coords[6];
    // An axial shading gives two points (x0 y0 x1 y1), a radial one two circles with their radii
    // (x0 y0 r0 x1 y1 r1).
    const int ncoords = type == double(QVL_SHADE_AXIAL) ? 4 : 6;
    if (!r.get(dict, "Coords", &x) || !r.numbers(x, coords, ncoords)) return r.fail("bad Coords"), nullptr;
    double domain[2] = {0, 1};
    if (r.get(dict, "Domain", &x) && !r.numbers(x, domain, 2)) return r.fail("bad Domain"), nullptr;
    bool extend[2] = {false, false};
    if (r.get(dict, "Extend", &x)) {
        if (val_kind(x) != VAL_ARRAY || val_length(x) != 2) return r.fail("bad Extend"), nullptr;
        for (int i = 0; i < 2; i++) {
            const vstack_val b = val_array_get(r.ctx, r.vs, x, i);
            if (val_kind(b) != VAL_BOOL) return r.fail("bad Extend"), nullptr;
            extend[i] = val_bool(r.ctx, b);
        }
    }
    if (!r.get(dict, "Function", &x)) return r.fail("no Function"), nullptr;
    const int fn = read_function(r, pool, x, 0);
    if (fn < 0) return nullptr;
    // A function has at most FN_MAX_OUT outputs, so this match also bounds the component count to
    // the size of the v array sampled below.
    if (pool->nodes[fn].n_out != components) return r.fail("function outputs", pool->nodes[fn].n_out), nullptr;

    // Pieces between the bounds of a stitching function, each sampled unless
    // it is straight.
    const double t0 = domain[0], t1 = domain[1];
    // Written as a negated comparison so that equal ends are refused too; stop offsets are divided
    // by t1 - t0 further down.
    if (!(t1 > t0)) return r.fail("empty or reversed Domain"), nullptr;
    // Up to 31 inner bounds and the two domain ends need 33 places, which fits.
    double cuts[FN_MAX_PIECES + 2];
    int ncuts = 0;
    cuts[ncuts++] = t0;
    const fn_node& top = pool->nodes[fn];
    if (top.type == FN_STITCHING)
        for (int i = 0; i < top.sub_count - 1; i++)
            if (top.bounds[i] > t0 && top.bounds[i] < t1) cuts[ncuts++] = top.bounds[i];
    cuts[ncuts++] = t1;
    // CMYK turns into RGB by products: straight in CMYK is not straight in RGB.
    const int steps = linear(pool, fn) && components != 4 && space == 0 ? 1 : kSamplesPerPiece;
    // Each piece brings its own first and last stop, so a cut gets two stops at the same offset
    // and a jump in colour stays sharp. One inner bound with a straight function makes 2 * (1 + 1)
    // = 4 stops.
    qvl_shade* shade = qvl_new_shade(r.ctx, (ncuts - 1) * (steps + 1));
    shade->type = int32_t(type);
    for (int i = 0; i < ncoords; i++) shade->coords[i] = float(coords[i]);
    shade->extend_start = extend[0];
    shade->extend_end = extend[1];
    for (int p = 0; p + 1 < ncuts; p++) {
        for (int s = 0; s <= steps; s++) {
            const double t = cuts[p] + (cuts[p + 1] - cuts[p]) * s / steps;
            double v[FN_MAX_OUT];
            // The end of a piece takes the colour from inside that piece.
            eval(pool, fn, t, s == steps, v);
            float rgb[3];
            shading_rgb(r.c, space, v, components, rgb);
            // Offsets run from 0 to 1 over the shading's Domain: with Domain 2 to 4, t = 3 lands
            // at 0.5.
            qvl_shade_add_stop(shade, float((t - t0) / (t1 - t0)), rgb);
        }
    }
    // The shade is checked once its geometry and stops are in place; a refused one has to be
    // dropped here because the caller sees just null.
    if (!qvl_shade_valid(shade)) {
        qvl_drop_shade(r.ctx, shade);
        return r.fail("degenerate geometry"), nullptr;
    }
    return shade;
}

// Strictly less than the limit leaves room for the NUL in a buffer of DVI_NAME_MAX bytes. Names
// that do not fit are refused rather than cut, since two long names could otherwise become the
// same.
bool name_fits(size_t length) { return length > 0 && length < size_t(DVI_NAME_MAX); }

// Registers the entry under its name; the registry takes over its shade and
// image references (dropped when the entry cannot be kept).
void register_entry(qvl_ctx* ctx, dvi_context* c, const dvi_shading& entry) {
    // A name already present is replaced in place, its old references being released first. This
    // comes before the limit test, so a full registry still accepts new definitions of known
    // names, and an entry keeps its position.
    for (int32_t i = 0; i < c->shading_count; i++) {
        if (std::strcmp(c->shadings[i].name, entry.name) != 0) continue;
        qvl_drop_shade(ctx, c->shadings[i].shade);
        qvl_drop_image(ctx, c->shadings[i].image);
        c->shadings[i] = entry;
        return;
    }
    auto drop = [&] {
        qvl_drop_shade(ctx, entry.shade);
        qvl_drop_image(ctx, entry.image);
    };
    if (c->shading_count >= DVI_SHADINGS_MAX) {
        std::fprintf(stderr, "[shading] /%s not kept: %d shadings already\n", entry.name, int(DVI_SHADINGS_MAX));
        drop();
        return;
    }
    // Room grows 16, 32, 64 and so on. The capacity is raised after the reallocation has
    // succeeded, so a failure leaves the count and capacity as they were. The array may move here,
    // so pointers to entries do not survive a registration.
    if (c->shading_count == c->shading_capacity) {
        const int32_t cap = c->shading_capacity ? c->shading_capacity * 2 : 16;
        qvl_try(ctx) {
            c->shadings = static_cast<dvi_shading*>(qvl_realloc(ctx, c->shadings, size_t(cap) * sizeof(dvi_shading)));
        }
        // The entry's references were handed over by the caller, who will not release them, so
        // they are dropped before the error goes on.
        qvl_catch(ctx) {
            drop();
            qvl_rethrow(ctx);
        }
        c->shading_capacity = cap;
    }
    c->shadings[c->shading_count++] = entry;
}

// Zeroing gives null shade and image pointers, an empty target and no pattern mark. The matrices
// need the identity, because a zero matrix would collapse everything to a point.
dvi_shading shading_entry(const char* name) {
    dvi_shading e;
    std::memset(&e, 0, sizeof e);
    std::snprintf(e.name, sizeof e.name, "%s", name);
    e.place = e.pattern_matrix = qvl_identity;
    return e;
}

// Hands the references to shade and image over to the registry; the caller must not drop them
// afterwards. Axial and radial shadings pass a shade, sampled ones an image with the matrix that
// places it.
void register_shading(qvl_ctx* ctx, dvi_context* c, const char* name, qvl_shade* shade, qvl_image* image = nullptr,
                      qvl_matrix place = qvl_identity) {
    dvi_shading e = shading_entry(name);
    e.shade = shade;
    e.image = image;
    e.place = place;
    register_entry(ctx, c, e);
}

// The pointer is borrowed from the context. Registering the same name again deletes the function
// it points to, so it should not be kept beyond the current use.
const ps_function* find_function(const dvi_context* c, const char* name) {
    for (int32_t i = 0; i < c->function_count; i++)
        if (!std::strcmp(c->functions[i].name, name)) return c->functions[i].fn;
    return nullptr;
}

// FNV-1a: xor the byte in, then multiply. Passing one result in as the next h hashes several
// pieces as one run of bytes, with no separators: "ab" then "c" gives the same value as "a" then
// "bc".
uint64_t fnv(uint64_t h, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;

// The image of a sampled pixmap, which it takes over (the pixmap is released
// whether or not the image can be made).
qvl_image* image_of_sampled(qvl_ctx* ctx, qvl_pixmap* pixmap) {
    qvl_image* image = nullptr;
    qvl_try(ctx) { image = qvl_new_image_from_pixmap(ctx, pixmap); }
    // The rethrow leaves the function, so the pixmap has to be dropped on this path as well as on
    // the normal one.
    qvl_catch(ctx) {
        qvl_drop_pixmap(ctx, pixmap);
        qvl_rethrow(ctx);
    }
    qvl_drop_pixmap(ctx, pixmap);
    return image;
}

// The image made for `key` before, or the one `make` gives now (kept for the
// next time); null when make fails.
template <class Make>
qvl_image* sampled_image(qvl_ctx* ctx, dvi_context* c, uint64_t key, qvl_matrix* place, Make make) {
    // Key 0 is moved to 1, so no stored image carries the key 0.
    if (key == 0) key = 1;
    for (const dvi_sampled& e : c->sampled)
        if (e.key == key && e.image) {
            *place = e.place;
            // The caller gets a reference of its own and drops it, or hands it on to the registry,
            // independently of the cache. The stored matrix is returned too, since make does not
            // run on a hit.
            return qvl_keep_image(ctx, e.image);
        }
    qvl_image* image = make(place);
    // A failure is not remembered: the next request with this key calls make again, which also
    // writes the reason anew.
    if (!image) return nullptr;
    // Slots are reused in a circle, so a new image overwrites the oldest stored one, however often
    // that one was hit. After index DVI_SAMPLED_MAX - 1 comes 0 again.
    dvi_sampled& slot = c->sampled[c->sampled_next];
    c->sampled_next = (c->sampled_next + 1) % DVI_SAMPLED_MAX;
    // The displaced image loses the cache's reference alone; registry entries that still use it
    // hold their own. The new image is kept once more, so the cache and the caller each own a
    // reference.
    qvl_drop_image(ctx, slot.image);
    slot = {key, qvl_keep_image(ctx, image), *place};
    return image;
}

// The digest of the calculator function a dictionary's /Function names, 0 for none.
uint64_t function_digest(reader& r, vstack_val dict) {
    // Mixed into the cache key of function-based shadings: their text merely names the function,
    // so without the digest a redefined function would go on showing the old image.
    vstack_val x;
    if (!r.c || !r.get(dict, "Function", &x) || val_kind(x) != VAL_NAME) return 0;
    const char* name = val_as_name(r.ctx, r.vs, x);
    for (int32_t i = 0; i < r.c->function_count; i++)
        if (!std::strcmp(r.c->functions[i].name, name)) return r.c->functions[i].digest;
    return 0;
}

// A function-based shading (type 1): its function sampled over its /Domain
// into an image of DVI_FUNCTION_SAMPLES square, and the matrix that lays the
// image's unit square on the domain in shading space (/Matrix applied).
qvl_image* function_shading(reader& r, vstack_val dict, qvl_matrix* place) {
    vstack_val x;
    if (!r.get(dict, "ColorSpace", &x)) return r.fail("no ColorSpace"), nullptr;
    int32_t space = 0;
    const int components = space_components(r, x, &space);
    if (!components) return r.fail("colour space not known (device, ICC-based or named)"), nullptr;
    // Two intervals, x0 x1 y0 y1, unlike the single one of axial and radial shadings.
    double domain[4] = {0, 1, 0, 1};
    if (r.get(dict, "Domain", &x) && !r.numbers(x, domain, 4)) return r.fail("bad Domain"), nullptr;
    if (!(domain[1] > domain[0]) || !(domain[3] > domain[2])) return r.fail("empty or reversed Domain"), nullptr;
    double m[6] = {1, 0, 0, 1, 0, 0};
    if (r.get(dict, "Matrix", &x) && !r.numbers(x, m, 6)) return r.fail("bad Matrix"), nullptr;
    if (!r.get(dict, "Function", &x)) return r.fail("no Function"), nullptr;
    // The function must be a name that was registered earlier in this context. A function
    // dictionary or array written in place is not accepted for this shading type.
    const ps_function* fn = val_kind(x) == VAL_NAME && r.c ? find_function(r.c, val_as_name(r.ctx, r.vs, x)) : nullptr;
    if (!fn) return r.fail("function not a calculator function given by pdf:stream"), nullptr;
    if (fn->inputs != 2) return r.fail("function inputs", fn->inputs), nullptr;
    if (fn->outputs != components) return r.fail("function outputs", fn->outputs), nullptr;
    const int n = DVI_FUNCTION_SAMPLES;
    qvl_pixmap* pixmap = qvl_new_pixmap(r.ctx, n, n, 0);
    int failed = 0;
    for (int row = 0; row < n; row++) {
        unsigned char* px = pixmap->samples + ptrdiff_t(row) * pixmap->stride;
        // Samples are taken at pixel centres. With a domain of 0 to 1 and n = 4, the rows would
        // lie at 0.125, 0.375, 0.625 and 0.875; row 0 belongs to the low end of y.
        const double y = domain[2] + (domain[3] - domain[2]) * (row + 0.5) / n;
        for (int col = 0; col < n; col++, px += pixmap->n) {
            const double in[2] = {domain[0] + (domain[1] - domain[0]) * (col + 0.5) / n, y};
            double out[FN_MAX_OUT] = {0, 0, 0, 0};
            // A point where the function fails is still coloured from out, which starts as zeros.
            // The image is refused only when every sample failed.
            if (!ps_function_eval(*fn, in, out)) failed++;
            float rgb[3];
            shading_rgb(r.c, space, out, components, rgb);
            // Values are limited to the unit range before scaling, so an out-of-range colour
            // cannot wrap round in the byte. 0.5 becomes 127.5 and is stored as 128.
            for (int i = 0; i < 3; i++) px[i] = static_cast<unsigned char>(std::lround(qvl_clamp_unit(rgb[i]) * 255));
        }
    }
    if (failed == n * n) {
        // The pixmap has not been handed to image_of_sampled yet, so it is still this function's
        // to release.
        qvl_drop_pixmap(r.ctx, pixmap);
        return r.fail("the function fails everywhere"), nullptr;
    }
    qvl_image* image = image_of_sampled(r.ctx, pixmap);
    // Scales and shifts the unit square onto the domain before Matrix applies. For Domain 0 2 0 4
    // the square's centre (0.5, 0.5) goes to (1, 2).
    const qvl_matrix unit = {
        float(domain[1] - domain[0]), 0, 0, float(domain[3] - domain[2]), float(domain[0]), float(domain[2])};
    *place = qvl_concat(unit, {float(m[0]), float(m[1]), float(m[2]), float(m[3]), float(m[4]), float(m[5])});
    return image;
}

// Reads "/Key [n ...]" after text into out (at most max numbers); the count.
int dict_numbers(const char* p, const char* end, const char* key, double* out, int max) {
    // Scans the raw text without the dictionary parser. The key must be followed by spaces at most
    // and then a bracket, so looking for Domain passes over "/DomainX [" and a later match can
    // still be found.
    const size_t k = std::strlen(key);
    for (; p + k + 1 < end; p++) {
        if (*p != '/' || std::memcmp(p + 1, key, k) != 0) continue;
        const char* q = p + 1 + k;
        while (q < end && *q == ' ') q++;
        if (q >= end || *q != '[') continue;
        q++;
        int n = 0;
        for (;;) {
            while (q < end && *q == ' ') q++;
            float v;
            // Reading stops at the first thing that is not a number, normally the closing bracket,
            // or once out is full; numbers beyond max are ignored without an error.
            if (n >= max || !scan_number(&q, end, &v)) break;
            out[n++] = v;
        }
        return n;
    }
    return 0;
}

// Big-endian bit fields of a mesh shading's data.
struct bit_reader {
    const uint8_t* data;
    size_t size;
    size_t bit = 0;
    bool read(int bits, uint32_t* out) {
        // A read that would pass the end fails and leaves the position where it was. Widths
        // outside 1 to 32 are refused, which keeps the result within 32 bits.
        if (bits < 1 || bits > 32 || bit + size_t(bits) > size * 8) return false;
        uint64_t v = 0;
        // The highest bit of a byte comes first: two reads of 4 bits from the byte A5 give 10 and
        // then 5.
        for (int i = 0; i < bits; i++, bit++) v = v << 1 | ((data[bit / 8] >> (7 - bit % 8)) & 1);
        *out = uint32_t(v);
        return true;
    }
    // Moves to the next byte boundary and stays put when already on one: bit 13 becomes 16, and 16
    // remains 16.
    void align() { bit = (bit + 7) / 8 * 8; }
};

// A point in shading space with its raw values: one parametric value when the shading has a
// Function, else the colour components. The unused places of c stay 0.
struct mesh_vertex {
    double x, y;
    double c[FN_MAX_OUT];
};

// Coons (type 6) and tensor-product (type 7) patches, each cut into a grid of
// triangles whose corners lie on the patch surface, its colour bilinear between
// the patch's four corner colours. Points p[i][j] are the Bezier control points
// of S(u, v) = sum p[i][j] B_i(u) B_j(v); a patch with an edge flag takes its
// first edge (four points, two colours) from the one before it. False on a bad flag.
template <class Point, class Colour>
bool patches(int type, bit_reader& bits, double bpf, Point point, Colour colour, int values,
             std::vector<mesh_vertex>* verts, std::vector<int32_t>* tris) {
    // Each patch becomes 17 by 17 points and 16 * 16 * 2 = 512 triangles. Together with the patch
    // limit this makes at most about 19 million vertices, which fits the 32-bit indices.
    constexpr int kGrid = 16;
    constexpr size_t kMaxPatches = 1 << 16;
    // The boundary order of the data, as (i, j), then the tensor's inner points.
    static const int order[16][2] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}, {3, 2},
                                     {3, 1}, {3, 0}, {2, 0}, {1, 0}, {1, 1}, {1, 2}, {2, 2}, {2, 1}};
    mesh_vertex p[4][4]{}, c[4]{};  // c: colours at p00, p03, p33, p30
    bool have_previous = false;
    for (size_t n = 0; n < kMaxPatches; n++) {
        uint32_t flag;
        // Running out of data at a flag is the normal end of the mesh, not an error.
        if (!bits.read(int(bpf), &flag)) break;
        mesh_vertex q[4][4]{}, k[4]{};
        int first = 0, first_colour = 0;
        if (flag != 0) {
            // A patch that shares an edge needs a complete one before it, so the first patch must
            // have flag 0.
            if (flag > 3 || !have_previous) return false;
            // The previous patch's edge in the order the new patch starts on.
            static const int edges[3][4] = {{3, 4, 5, 6}, {6, 7, 8, 9}, {9, 10, 11, 0}};
            static const int edge_colours[3][2] = {{1, 2}, {2, 3}, {3, 0}};
            // Flag 1 picks positions 3, 4, 5, 6 of the order table, the points p03, p13, p23, p33,
            // and makes them p00, p01, p02, p03 of the new patch; the colours at p03 and p33
            // become its first two.
            for (int e = 0; e < 4; e++) {
                const int* at = order[edges[flag - 1][e]];
                q[order[e][0]][order[e][1]] = p[at[0]][at[1]];
            }
            k[0] = c[edge_colours[flag - 1][0]];
            k[1] = c[edge_colours[flag - 1][1]];
            first = 4;
            first_colour = 2;
        }
        // A Coons patch stores its 12 boundary points, a tensor patch the 4 inner ones as well.
        // With a shared edge, four points and two colours fewer are read.
        const int points = type == 6 ? 12 : 16;
        bool complete = true;
        for (int e = first; e < points && complete; e++) complete = point(&q[order[e][0]][order[e][1]]);
        for (int e = first_colour; e < 4 && complete; e++) complete = colour(&k[e]);
        // Patches start on byte boundaries, so the padding bits are skipped before the next flag.
        bits.align();
        // A patch cut off by the end of the data is left out, while those already added are kept.
        if (!complete) break;
        if (type == 6) {
            // The inner points a Coons patch implies.
            auto inner = [&](int i, int j) {
                mesh_vertex& m = q[i][j];
                const auto at = [&](int a, int b) { return std::make_pair(q[a][b].x, q[a][b].y); };
                double x = 0, y = 0;
                auto add = [&](double w, int a, int b) {
                    x += w * at(a, b).first;
                    y += w * at(a, b).second;
                };
                // Corner nearest (i, j) is (i ? 3 : 0, j ? 3 : 0).
                const int ci = i == 1 ? 0 : 3, cj = j == 1 ? 0 : 3, oi = 3 - ci, oj = 3 - cj;
                add(-4, ci, cj);
                add(6, ci, j), add(6, i, cj);
                add(-2, ci, oj), add(-2, oi, cj);
                add(3, oi, j), add(3, i, oj);
                add(-1, oi, oj);
                m.x = x / 9;
                m.y = y / 9;
            };
            inner(1, 1), inner(1, 2), inner(2, 1), inner(2, 2);
        }
        // p and c now hold this patch. The grid below reads them, and the next patch may take its
        // first edge from them, so they are replaced after the new patch is complete.
        std::memcpy(p, q, sizeof p);
        std::memcpy(c, k, sizeof c);
        have_previous = true;
        // The grid of the surface.
        const size_t base = verts->size();
        for (int a = 0; a <= kGrid; a++) {
            const double u = double(a) / kGrid;
            // The cubic Bernstein weights. At u = 0 they are 1, 0, 0, 0 and at u = 1 they are 0,
            // 0, 0, 1, so the grid's outer points lie exactly on the boundary curves.
            const double bu[4] = {(1 - u) * (1 - u) * (1 - u), 3 * u * (1 - u) * (1 - u), 3 * u * u * (1 - u),
                                  u * u * u};
            for (int b = 0; b <= kGrid; b++) {
                const double v = double(b) / kGrid;
                const double bv[4] = {(1 - v) * (1 - v) * (1 - v), 3 * v * (1 - v) * (1 - v), 3 * v * v * (1 - v),
                                      v * v * v};
                mesh_vertex g{};
                for (int i = 0; i < 4; i++)
                    for (int j = 0; j < 4; j++) {
                        g.x += p[i][j].x * bu[i] * bv[j];
                        g.y += p[i][j].y * bu[i] * bv[j];
                    }
                // Corners: c[0] at (u 0, v 0), c[1] at (0, 1), c[2] at (1, 1), c[3] at (1, 0).
                for (int m = 0; m < values; m++)
                    g.c[m] = (1 - u) * (1 - v) * c[0].c[m] + (1 - u) * v * c[1].c[m] + u * v * c[2].c[m] +
                             u * (1 - v) * c[3].c[m];
                verts->push_back(g);
            }
        }
        for (int a = 0; a < kGrid; a++)
            for (int b = 0; b < kGrid; b++) {
                // Points are stored with v running fastest, 17 to a row. Cell (0, 0) of the first
                // patch uses 0, 1, 17 and 18, split into the triangles 0 1 17 and 1 18 17.
                const int32_t i0 = int32_t(base + size_t(a) * (kGrid + 1) + size_t(b)), i1 = i0 + 1;
                const int32_t i2 = i0 + kGrid + 1, i3 = i2 + 1;
                tris->insert(tris->end(), {i0, i1, i2, i1, i3, i2});
            }
    }
    return true;
}

// A mesh shading (free-form triangles, type 4, or a lattice, type 5) drawn
// into an image of its triangles over their bounding box, transparent
// elsewhere; the parametric value (with a /Function) or the colour is
// interpolated across each triangle. *place lays the image's unit square on
// that box in shading space.
qvl_image* mesh_shading(reader& r, vstack_val dict, int type, const std::string& data, fn_pool* pool,
                        qvl_matrix* place) {
    vstack_val x;
    if (!r.get(dict, "ColorSpace", &x)) return r.fail("no ColorSpace"), nullptr;
    int32_t space = 0;
    const int components = space_components(r, x, &space);
    if (!components) return r.fail("colour space not known (device, ICC-based or named)"), nullptr;
    // -1 stands for no Function, in which case the vertices carry colours directly.
    int fn = -1;
    if (r.get(dict, "Function", &x)) {
        fn = read_function(r, pool, x, 0);
        if (fn < 0) return nullptr;
        if (pool->nodes[fn].n_out != components) return r.fail("function outputs", pool->nodes[fn].n_out), nullptr;
    }
    // With a Function each vertex has a single parameter, whatever the colour space; this count
    // drives the Decode length, the vertex reading and the interpolation.
    const int values = fn >= 0 ? 1 : components;
    double bpc = 0, bpcomp = 0, bpf = 0, per_row = 0;
    if (!r.get(dict, "BitsPerCoordinate", &x) || !r.number(x, &bpc) || !(bpc >= 1 && bpc <= 32))
        return r.fail("bad BitsPerCoordinate"), nullptr;
    if (!r.get(dict, "BitsPerComponent", &x) || !r.number(x, &bpcomp) || !(bpcomp >= 1 && bpcomp <= 16))
        return r.fail("bad BitsPerComponent"), nullptr;
    // Lattice meshes have no edge flags; they need the row length instead, and at least two
    // vertices per row to form a cell.
    if (type != 5 && (!r.get(dict, "BitsPerFlag", &x) || !r.number(x, &bpf) || !(bpf >= 2 && bpf <= 8)))
        return r.fail("bad BitsPerFlag"), nullptr;
    if (type == 5 && (!r.get(dict, "VerticesPerRow", &x) || !r.number(x, &per_row) || !(per_row >= 2)))
        return r.fail("bad VerticesPerRow"), nullptr;
    double decode[4 + 2 * FN_MAX_OUT];
    // Decode holds a range for x, one for y and one per value: an RGB mesh without a Function
    // needs 4 + 2 * 3 = 10 numbers, one with a Function 6.
    if (!r.get(dict, "Decode", &x) || !r.numbers(x, decode, 4 + 2 * values)) return r.fail("bad Decode"), nullptr;

    bit_reader bits{reinterpret_cast<const uint8_t*>(data.data()), data.size()};
    // Maps the raw integer linearly so that 0 gives lo and the largest n-bit number gives hi. With
    // 8 bits and a range of 0 to 10, a raw 51 becomes 51 * 10 / 255 = 2.
    auto scale = [](uint32_t v, int n, double lo, double hi) {
        return lo + double(v) * (hi - lo) / (n == 32 ? 4294967295.0 : double((uint64_t(1) << n) - 1));
    };
    auto point = [&](mesh_vertex* v) {
        uint32_t raw;
        if (!bits.read(int(bpc), &raw)) return false;
        v->x = scale(raw, int(bpc), decode[0], decode[1]);
        if (!bits.read(int(bpc), &raw)) return false;
        v->y = scale(raw, int(bpc), decode[2], decode[3]);
        return true;
    };
    auto colour = [&](mesh_vertex* v) {
        uint32_t raw;
        for (int i = 0; i < values; i++) {
            if (!bits.read(int(bpcomp), &raw)) return false;
            v->c[i] = scale(raw, int(bpcomp), decode[4 + 2 * i], decode[5 + 2 * i]);
        }
        return true;
    };
    // Reads a vertex of a type 4 or 5 mesh and skips its padding bits, as each vertex starts on a
    // byte boundary. Patches use point and colour directly, since their padding comes after the
    // whole patch.
    auto vertex = [&](uint32_t* flag, mesh_vertex* v) {
        if (type == 4 && !bits.read(int(bpf), flag)) return false;
        if (!point(v) || !colour(v)) return false;
        bits.align();
        return true;
    };
    constexpr size_t kMaxVertices = 1 << 20;
    std::vector<mesh_vertex> verts;
    std::vector<int32_t> tris;  // three vertex indices each
    mesh_vertex v{};
    uint32_t flag = 0;
    if (type == 4) {
        while (verts.size() < kMaxVertices && vertex(&flag, &v)) {
            const size_t n = verts.size();
            verts.push_back(v);
            // Flag 0 starts a separate triangle and needs two more vertices, whose own flags are
            // read to keep the position right but have no effect.
            if (flag == 0) {
                mesh_vertex b{}, c{};
                uint32_t ignored;
                // When the data ends inside a triangle, the first vertex stays in verts without
                // belonging to a triangle; the bounding box goes by tris, so it has no influence.
                if (!vertex(&ignored, &b) || !vertex(&ignored, &c)) break;
                verts.push_back(b);
                verts.push_back(c);
                tris.insert(tris.end(), {int32_t(n), int32_t(n + 1), int32_t(n + 2)});
            } else if (tris.size() >= 3 && (flag == 1 || flag == 2)) {
                // A new vertex extends the previous triangle over one of its edges. After triangle
                // 0 1 2, vertex 3 gives 1 2 3 for flag 1 and 0 2 3 for flag 2. The indices are
                // copied out before the insert, which may move the array that last points into.
                const int32_t* last = &tris[tris.size() - 3];
                const int32_t a = flag == 1 ? last[1] : last[0], b = last[2];
                tris.insert(tris.end(), {a, b, int32_t(n)});
            } else {
                return r.fail("bad edge flag", flag), nullptr;
            }
        }
    } else if (type == 6 || type == 7) {
        if (!patches(type, bits, bpf, point, colour, values, &verts, &tris)) return r.fail("bad edge flag"), nullptr;
    } else {
        while (verts.size() < kMaxVertices && vertex(&flag, &v)) verts.push_back(v);
        // An incomplete last row is dropped by the division: 10 vertices at 4 per row give 2 rows,
        // with 2 vertices unused.
        const size_t row = size_t(per_row), rows = verts.size() / row;
        for (size_t i = 0; i + 1 < rows; i++)
            for (size_t j = 0; j + 1 < row; j++) {
                // a and b are neighbours in one row, c and d those below them in the next; the
                // cell is split along the edge from b to c.
                const int32_t a = int32_t(i * row + j), b = a + 1, c = int32_t((i + 1) * row + j), d = c + 1;
                tris.insert(tris.end(), {a, b, c, b, d, c});
            }
    }
    if (tris.empty()) return r.fail("no triangles in the data"), nullptr;
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (int32_t i : tris) {
        x0 = std::fmin(x0, verts[size_t(i)].x), x1 = std::fmax(x1, verts[size_t(i)].x);
        y0 = std::fmin(y0, verts[size_t(i)].y), y1 = std::fmax(y1, verts[size_t(i)].y);
    }
    // The negated tests refuse a box without width or height, by which the scaling divides, and
    // the finite tests catch extents that overflow.
    if (!(x1 > x0) || !(y1 > y0) || !std::isfinite(x1 - x0) || !std::isfinite(y1 - y0))
        return r.fail("degenerate geometry"), nullptr;
    // The longer side gets DVI_MESH_SAMPLES pixels and the other follows the proportions, with at
    // least one pixel. A box of 4 by 1 gets a quarter as many rows as columns.
    const double longest = std::fmax(x1 - x0, y1 - y0);
    const int w = std::max(1, int(std::lround(double(DVI_MESH_SAMPLES) * (x1 - x0) / longest)));
    const int h = std::max(1, int(std::lround(double(DVI_MESH_SAMPLES) * (y1 - y0) / longest)));
    const double sx = w / (x1 - x0), sy = h / (y1 - y0);
    // This pixmap has an alpha channel, unlike that of function_shading, so a pixel takes 4 bytes.
    // Clearing makes it transparent, and only pixels inside a triangle are written.
    qvl_pixmap* pixmap = qvl_new_pixmap(r.ctx, w, h, 1);
    qvl_clear_pixmap(r.ctx, pixmap);
    for (size_t t = 0; t + 2 < tris.size(); t += 3) {
        const mesh_vertex& A = verts[size_t(tris[t])];
        const mesh_vertex& B = verts[size_t(tris[t + 1])];
        const mesh_vertex& C = verts[size_t(tris[t + 2])];
        // Image space: columns from x0, rows from y0.
        const double ax = (A.x - x0) * sx, ay = (A.y - y0) * sy, bx = (B.x - x0) * sx, by = (B.y - y0) * sy;
        const double cx = (C.x - x0) * sx, cy = (C.y - y0) * sy;
        const double det = (by - cy) * (ax - cx) + (cx - bx) * (ay - cy);
        // det is twice the signed area in pixels. A triangle without area covers nothing and would
        // make the divisions below fail.
        if (!(std::fabs(det) > 1e-12)) continue;
        // Limits the loops to the triangle's own bounding box, clamped to the image, because
        // rounding up can point one past the last row or column.
        const int c0 = std::max(0, int(std::floor(std::fmin(ax, std::fmin(bx, cx)))));
        const int c1 = std::min(w - 1, int(std::ceil(std::fmax(ax, std::fmax(bx, cx)))));
        const int r0 = std::max(0, int(std::floor(std::fmin(ay, std::fmin(by, cy)))));
        const int r1 = std::min(h - 1, int(std::ceil(std::fmax(ay, std::fmax(by, cy)))));
        constexpr double kEdge = -1e-6;  // pixels on a shared edge belong to both triangles
        for (int row = r0; row <= r1; row++) {
            unsigned char* px = pixmap->samples + ptrdiff_t(row) * pixmap->stride + ptrdiff_t(c0) * 4;
            for (int col = c0; col <= c1; col++, px += 4) {
                const double x = col + 0.5, y = row + 0.5;
                // l0, l1 and l2 are the weights of A, B and C at the pixel centre; at C itself
                // they are 0, 0 and 1. Dividing by the signed det makes the test work for either
                // winding.
                const double l0 = ((by - cy) * (x - cx) + (cx - bx) * (y - cy)) / det;
                const double l1 = ((cy - ay) * (x - cx) + (ax - cx) * (y - cy)) / det;
                const double l2 = 1 - l0 - l1;
                // Where triangles overlap, the later one in the list overwrites the earlier.
                if (l0 < kEdge || l1 < kEdge || l2 < kEdge) continue;
                double out[FN_MAX_OUT];
                for (int i = 0; i < values; i++) out[i] = l0 * A.c[i] + l1 * B.c[i] + l2 * C.c[i];
                if (fn >= 0) {
                    // The parameter is copied first because eval writes its results into the same
                    // array. Running the function per pixel, after the interpolation, keeps its
                    // bends and jumps where they belong inside a triangle.
                    const double tv = out[0];
                    eval(pool, fn, tv, false, out);
                }
                float rgb[3];
                shading_rgb(r.c, space, out, components, rgb);
                for (int i = 0; i < 3; i++)
                    px[i] = static_cast<unsigned char>(std::lround(qvl_clamp_unit(rgb[i]) * 255));
                px[3] = 255;
            }
        }
    }
    qvl_image* image = image_of_sampled(r.ctx, pixmap);
    *place = {float(x1 - x0), 0, 0, float(y1 - y0), float(x0), float(y0)};
    return image;
}

// A stream's data: ASCIIHex-decoded when its filter says so, else as written.
bool stream_data(reader& r, vstack_val dict, const char* data, size_t size, std::string* out) {
    vstack_val x;
    std::string filter;
    if (r.get(dict, "Filter", &x)) {
        // A filter array is accepted when it has one element. A longer one remains an array and is
        // refused by the next test, as chained filters are not decoded.
        if (val_kind(x) == VAL_ARRAY && val_length(x) == 1) x = val_array_get(r.ctx, r.vs, x, 0);
        if (val_kind(x) != VAL_NAME) return r.fail("filter not supported");
        filter = val_as_name(r.ctx, r.vs, x);
    }
    if (filter.empty()) {
        out->assign(data, size);
        return true;
    }
    if (filter != "ASCIIHexDecode" && filter != "AHx") return r.fail(("filter /" + filter + " not supported").c_str());
    int high = -1;
    // The character > ends the data, even when more bytes follow.
    for (size_t i = 0; i < size && data[i] != '>'; i++) {
        const char ch = data[i];
        const int v = ch >= '0' && ch <= '9'   ? ch - '0'
                      : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                      : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                               : -1;
        // Characters that are not hex digits, such as spaces and line ends, are passed over
        // without disturbing a half-read pair.
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out->push_back(char(high * 16 + v));
            high = -1;
        }
    }
    // An odd last digit counts as if a 0 followed: "4A7" gives the bytes 4A and 70.
    if (high >= 0) out->push_back(char(high * 16));
    return true;
}

}  // namespace

// Runs build with a temporary function pool. Null means a refused dictionary, with the reason in
// why, while errors raised by the library are passed on to the caller after the pool is freed. A
// shade returned belongs to the caller.
qvl_shade* dvi_shade_from_dict(qvl_ctx* ctx, vstack* vs, uint64_t dict, char* why, size_t why_size,
                               const dvi_context* context) {
    reader r{ctx, vs, why, why_size, context};
    if (why_size) why[0] = 0;
    // The pool takes about 64 KB, so it lives on the heap; it is needed only while stops are
    // sampled, as the shade keeps colours and not functions.
    auto* pool = static_cast<fn_pool*>(qvl_malloc(ctx, sizeof(fn_pool)));
    pool->used = 0;
    qvl_shade* shade = nullptr;
    qvl_try(ctx) { shade = build(r, dict, pool); }
    qvl_catch(ctx) {
        qvl_free(ctx, pool);
        qvl_rethrow(ctx);
    }
    qvl_free(ctx, pool);
    return shade;
}

void dvi_shadings_put(qvl_ctx* ctx, dvi_context* c, const char* start, const char* end) {
    const std::string_view put(start, size_t(end - start));
    // A cheap text test that spares the many puts without shadings or patterns the parsing below.
    if (put.find("/Shading") == put.npos && put.find("/Pattern") == put.npos) return;
    // The put's object: "@name" then the dictionary.
    const char* dict = start;
    while (dict + 1 < end && !(dict[0] == '<' && dict[1] == '<')) dict++;
    if (dict + 1 >= end) return;
    const std::string text = dvi_refs_as_names(dict, end);
    vstack* vs = vstack_new(ctx);
    qvl_try(ctx) {
        vstack_val put;
        if (!dvi_parse_put_value(ctx, vs, text, &put)) return;
        char why[160];
        reader r{ctx, vs, why, sizeof why, c};
        // Pattern resource names standing for pattern objects ("@name").
        vstack_val patterns;
        if (r.get(put, "Pattern", &patterns) && val_kind(patterns) == VAL_DICT) {
            for (int i = 0; i < int(val_length(patterns) / 2); i++) {
                const vstack_val k = val_dict_get_key(ctx, vs, patterns, i);
                const vstack_val v = val_dict_get_value(ctx, vs, patterns, i);
                if (val_kind(k) != VAL_NAME || val_kind(v) != VAL_NAME) continue;
                const char* alias = val_as_name(ctx, vs, k);
                const char* target = val_as_name(ctx, vs, v);
                // The target must begin with @, the form under which dvi_object_put registers its
                // objects. The length tests keep both names from being cut when they are copied.
                if (target[0] != '@' || !name_fits(std::strlen(alias)) || !name_fits(std::strlen(target))) continue;
                // An alias has no shade or image, just the target's name. It is resolved when
                // looked up by dvi_shading_pattern, so the pattern object may be registered after
                // it.
                dvi_shading e = shading_entry(alias);
                std::snprintf(e.target, sizeof e.target, "%s", target);
                register_entry(ctx, c, e);
            }
        }
        vstack_val shadings;
        if (!r.get(put, "Shading", &shadings) || val_kind(shadings) != VAL_DICT) return;
        const int n = int(val_length(shadings) / 2);
        for (int i = 0; i < n; i++) {
            const vstack_val k = val_dict_get_key(ctx, vs, shadings, i);
            if (val_kind(k) != VAL_NAME) continue;
            const char* name = val_as_name(ctx, vs, k);
            if (!name_fits(std::strlen(name))) continue;
            const vstack_val dict = val_dict_get_value(ctx, vs, shadings, i);
            vstack_val type;
            double type_number = 0;
            // Function-based shadings become sampled images; everything else goes to
            // dvi_shade_from_dict, which accepts axial and radial ones. A mesh needs stream data
            // and so arrives through dvi_object_put.
            if (r.get(dict, "ShadingType", &type) && r.number(type, &type_number) && type_number == 1) {
                qvl_matrix place;
                // One put may define several shadings, so the name is hashed along with the whole
                // text to keep their images apart. The function's digest covers what the text
                // merely names.
                const uint64_t key = fnv(
                    fnv(fnv(kFnvBasis, name, std::strlen(name)), start, size_t(end - start)) ^ function_digest(r, dict),
                    "1", 1);
                qvl_image* image =
                    sampled_image(ctx, c, key, &place, [&](qvl_matrix* pl) { return function_shading(r, dict, pl); });
                // A shading that cannot be drawn is reported and skipped, and the remaining ones
                // of the same put are still registered.
                if (!image) {
                    std::fprintf(stderr, "[shading] /%s not drawn: %s\n", name, why);
                    continue;
                }
                register_shading(ctx, c, name, nullptr, image, place);
                continue;
            }
            qvl_shade* shade = dvi_shade_from_dict(ctx, vs, dict, why, sizeof why, c);
            if (!shade) {
                std::fprintf(stderr, "[shading] /%s not drawn: %s\n", name, why);
                continue;
            }
            register_shading(ctx, c, name, shade);
        }
    }
    qvl_catch(ctx) {
        // A put that does not parse defines nothing; the page goes on.
    }
    vstack_free(ctx, vs);
}

// The pointer leads into the registry's array and is good until the next registration, which may
// move the array or overwrite the entry.
const dvi_shading* dvi_shading_entry(const dvi_context* c, const char* name) {
    for (int32_t i = 0; i < c->shading_count; i++)
        if (std::strcmp(c->shadings[i].name, name) == 0) return &c->shadings[i];
    return nullptr;
}

// Compiles a calculator function and stores it under its name. Returns 1 when kept and 0 when
// refused; the context owns the stored function, and a refused one is deleted here.
int dvi_function_register(qvl_ctx* ctx, dvi_context* c, const char* name, size_t name_length,
                          const std::string& program, const char* dict, const char* end) {
    if (!name_fits(name_length)) return 0;
    const std::string key(name, name_length);
    auto* fn = new ps_function();
    std::string why;
    // Room for 4 input and 8 output ranges, two numbers each.
    double domain[8], range[16];
    const int nd = dict_numbers(dict, end, "Domain", domain, 8);
    const int nr = dict_numbers(dict, end, "Range", range, 16);
    // A non-empty why is the mark of failure tested below; the "program: " prefix makes sure of
    // that even if the compiler gave no text.
    if (!ps_function_compile(program.data(), program.size(), fn, &why)) {
        why = "program: " + why;
    } else if (nd < 2 || nd % 2 || nr < 2 || nr % 2) {
        why = "no /Domain or /Range";
    } else {
        // The sizes follow from the pairs: Domain [0 1 0 1] means 2 inputs, Range [0 1 0 1 0 1]
        // means 3 outputs. function_shading compares them with what it needs.
        fn->inputs = nd / 2;
        fn->outputs = nr / 2;
        std::memcpy(fn->domain, domain, size_t(nd) * sizeof(double));
        std::memcpy(fn->range, range, size_t(nr) * sizeof(double));
    }
    if (!why.empty()) {
        std::fprintf(stderr, "[function] %s not kept: %s\n", key.c_str(), why.c_str());
        delete fn;
        return 0;
    }
    // The dictionary is part of the digest, so a changed Domain or Range also leads to new
    // samples, not just a changed program.
    const uint64_t digest = fnv(fnv(kFnvBasis, program.data(), program.size()), dict, size_t(end - dict));
    for (int32_t i = 0; i < c->function_count; i++)
        if (key == c->functions[i].name) {
            // Redefinition deletes the old function and keeps the slot, so it works at the limit
            // too. Images sampled from the old one stay valid, as they hold pixels.
            delete c->functions[i].fn;
            c->functions[i].fn = fn;
            c->functions[i].digest = digest;
            return 1;
        }
    if (c->function_count >= DVI_FUNCTIONS_MAX) {
        delete fn;
        return 0;
    }
    if (c->function_count == c->function_capacity) {
        const int32_t cap = c->function_capacity ? c->function_capacity * 2 : 8;
        qvl_try(ctx) {
            c->functions =
                static_cast<dvi_function*>(qvl_realloc(ctx, c->functions, size_t(cap) * sizeof(dvi_function)));
        }
        // The new function is not in the registry yet, so it would be lost if the error went on
        // without this delete.
        qvl_catch(ctx) {
            delete fn;
            qvl_rethrow(ctx);
        }
        c->function_capacity = cap;
    }
    dvi_function& e = c->functions[c->function_count++];
    std::snprintf(e.name, sizeof e.name, "%s", key.c_str());
    e.fn = fn;
    e.digest = digest;
    return 1;
}

// Null has two meanings here: the name is unknown, or its entry has no shade because it is a
// sampled image or an alias. dvi_shading_entry tells them apart.
const qvl_shade* dvi_shading_lookup(const dvi_context* c, const char* name) {
    for (int32_t i = 0; i < c->shading_count; i++)
        if (std::strcmp(c->shadings[i].name, name) == 0) return c->shadings[i].shade;
    return nullptr;
}

// Takes an object put, "@name" followed by a dictionary and perhaps a stream, and registers it if
// it is a shading or a shading pattern. The @ stays part of the name, which is how patterns and
// aliases refer to it.
void dvi_object_put(qvl_ctx* ctx, dvi_context* c, const char* p, const char* end) {
    while (p < end && *p == ' ') p++;
    if (p >= end || *p != '@') return;
    const char* name = p;
    while (p < end && *p != ' ' && *p != '<') p++;
    if (!name_fits(size_t(p - name))) return;
    const std::string key(name, p);
    // The dictionary, then for a stream its data between "stream" and "endstream".
    const char* data = nullptr;
    const char* data_end = end;
    const char* dict_end = end;
    // Looks for a >> that is followed by the word stream after optional white space; the ends of
    // nested dictionaries do not qualify and are passed over. Without a match the object is a
    // plain dictionary reaching to the end.
    for (const char* q = p; q + 2 <= end && !data; q++) {
        if (q[0] != '>' || q[1] != '>') continue;
        const char* k = q + 2;
        while (k < end && (*k == ' ' || *k == '\r' || *k == '\n')) k++;
        if (end - k < 6 || std::memcmp(k, "stream", 6) != 0) continue;
        dict_end = q + 2;
        data = k + 6;
        // One line end after the word stream is skipped, as CR, LF or both; further bytes belong
        // to the data.
        if (data < end && *data == '\r') data++;
        if (data < end && *data == '\n') data++;
        // Searched from the back, so the same word occurring inside the data does not cut it
        // short. If it is missing, the data runs to the end of the put.
        for (const char* e = end - 9; e >= data; e--)
            if (std::memcmp(e, "endstream", 9) == 0) {
                data_end = e;
                break;
            }
    }
    if (data && data > data_end) data = data_end;
    const std::string text = dvi_refs_as_names(p, dict_end);
    if (text.find("/ShadingType") == std::string::npos && text.find("/PatternType") == std::string::npos) return;
    vstack* vs = vstack_new(ctx);
    auto* pool = static_cast<fn_pool*>(qvl_malloc(ctx, sizeof(fn_pool)));
    pool->used = 0;
    qvl_try(ctx) {
        vstack_val dict;
        if (!dvi_parse_put_value(ctx, vs, text, &dict)) return;
        char why[160] = "";
        reader r{ctx, vs, why, sizeof why, c};
        vstack_val x;
        double type = 0;
        if (r.get(dict, "PatternType", &x)) {
            vstack_val shading;
            const dvi_shading* target = nullptr;
            // A shading pattern has PatternType 2 and names a shading that must be registered by
            // now, since it is looked up at once and not when the pattern is used.
            if (r.number(x, &type) && type == 2 && r.get(dict, "Shading", &shading) && val_kind(shading) == VAL_NAME)
                target = dvi_shading_entry(c, val_as_name(ctx, vs, shading));
            if (!target || (!target->image && !target->shade)) {
                std::fprintf(stderr, "[shading] pattern %s not drawn: %s\n", key.c_str(),
                             type == 2 ? "its shading is not defined" : "not a shading pattern");
                return;
            }
            double m[6] = {1, 0, 0, 1, 0, 0};
            if (r.get(dict, "Matrix", &x) && !r.numbers(x, m, 6))
                return (void)std::fprintf(stderr, "[shading] pattern %s not drawn: bad Matrix\n", key.c_str());
            // Copied by value: the pattern has its own name and matrix, and register_entry may
            // move the array that target points into.
            dvi_shading e = *target;
            std::snprintf(e.name, sizeof e.name, "%s", key.c_str());
            e.pattern = 1;
            e.pattern_matrix = {float(m[0]), float(m[1]), float(m[2]), float(m[3]), float(m[4]), float(m[5])};
            e.target[0] = 0;
            // The copy shares its shade or image with the original entry, and the registry
            // releases references per entry, so the pattern needs its own.
            qvl_keep_shade(ctx, e.shade);
            qvl_keep_image(ctx, e.image);
            register_entry(ctx, c, e);
            return;
        }
        if (!r.get(dict, "ShadingType", &x) || !r.number(x, &type)) return;
        // Types 4 to 7 are the meshes: free-form triangles, lattice, Coons and tensor patches.
        // Their geometry is in the stream, so a dictionary alone is reported as having no data.
        if (type >= 4 && type <= 7) {
            // Filled inside the callback, so the stream is decoded only when the cache has no
            // image. The cache key hashes the object's text after its name, stream included, so
            // equal objects under different names share one image.
            std::string bytes;
            qvl_matrix place;
            qvl_image* image = nullptr;
            if (!data)
                r.fail("no stream data");
            else
                image = sampled_image(ctx, c, fnv(kFnvBasis, p, size_t(end - p)), &place, [&](qvl_matrix* pl) {
                    return stream_data(r, dict, data, size_t(data_end - data), &bytes)
                               ? mesh_shading(r, dict, int(type), bytes, pool, pl)
                               : nullptr;
                });
            if (!image) return (void)std::fprintf(stderr, "[shading] %s not drawn: %s\n", key.c_str(), why);
            register_shading(ctx, c, key.c_str(), nullptr, image, place);
        } else if (type == 1) {
            qvl_matrix place;
            // Built as for a shading in a resource put but without the name, because the text
            // hashed here holds a single shading.
            const uint64_t digest = fnv(fnv(kFnvBasis, p, size_t(end - p)) ^ function_digest(r, dict), "1", 1);
            qvl_image* image =
                sampled_image(ctx, c, digest, &place, [&](qvl_matrix* pl) { return function_shading(r, dict, pl); });
            if (!image) return (void)std::fprintf(stderr, "[shading] %s not drawn: %s\n", key.c_str(), why);
            register_shading(ctx, c, key.c_str(), nullptr, image, place);
        } else {
            qvl_shade* shade = dvi_shade_from_dict(ctx, vs, dict, why, sizeof why, c);
            if (!shade) return (void)std::fprintf(stderr, "[shading] %s not drawn: %s\n", key.c_str(), why);
            register_shading(ctx, c, key.c_str(), shade);
        }
    }
    qvl_catch(ctx) {
        // An object that does not parse defines nothing; the page goes on.
    }
    qvl_free(ctx, pool);
    vstack_free(ctx, vs);
}

// Follows at most one alias: the first round may find an alias and the second its pattern. An
// alias of an alias yields null, which also rules out endless loops.
const dvi_shading* dvi_shading_pattern(const dvi_context* c, const char* name, int32_t* index) {
    for (int hops = 0; hops < 2; hops++) {
        int32_t i = 0;
        while (i < c->shading_count && std::strcmp(c->shadings[i].name, name) != 0) i++;
        if (i == c->shading_count) return nullptr;
        const dvi_shading& e = c->shadings[i];
        if (e.pattern) {
            // The index is counted from 1 and is written only when a pattern is found, so a
            // caller's preset value survives a failed lookup.
            if (index) *index = i + 1;
            return &e;
        }
        // An entry that is neither a pattern nor an alias is a plain shading, which cannot be used
        // as a pattern by name.
        if (!e.target[0]) return nullptr;
        name = e.target;
    }
    return nullptr;
}
