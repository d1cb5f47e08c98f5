// Forms and transparency groups (see dvi_xobjects.h).
#include "dvi_xobjects.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "display_list.h"
#include "dvi_context.h"
#include "dvi_interp.h"
#include "dvi_pdfcode.h"
#include "dvi_psfunc.h"
#include "dvi_specials.h"
#include "shade.h"

namespace {

// Only the space character counts here, so a tab or line break ends the run and is left for the
// caller to judge.
const char* skip_spaces(const char* p, const char* end) {
    while (p < end && *p == ' ') p++;
    return p;
}

// "@name": the name up to the next space; false when there is none or it is
// too long for the registry.
bool scan_name(const char** p, const char* end, char name[DVI_NAME_MAX]) {
    // The scan runs on a copy, and the caller's pointer moves only on success, to the space after
    // the name or to the end.
    const char* q = skip_spaces(*p, end);
    if (q >= end || *q != '@') return false;
    const char* n = ++q;
    while (q < end && *q != ' ') q++;
    const size_t len = size_t(q - n);
    // The buffer also holds the closing zero, so the longest name accepted is DVI_NAME_MAX - 1
    // bytes. A longer one is refused rather than cut, since two cut names could collide in the
    // registry.
    if (len == 0 || len >= size_t(DVI_NAME_MAX)) return false;
    std::memcpy(name, n, len);
    name[len] = 0;
    *p = q;
    return true;
}

// Inverts an affine matrix, working in double and rounding to float at the end. For {2, 0, 0, 4,
// 10, 20} the determinant is 8 and the result is {0.5, 0, 0, 0.25, -5, -5}. On false the output is
// left unwritten.
bool invert(qvl_matrix m, qvl_matrix* out) {
    const double det = double(m.a) * m.d - double(m.b) * m.c;
    // Zero fails the first test. NaN compares unequal to zero and passes it, so the finite test
    // has to catch NaN as well as infinity.
    if (!(det != 0) || !std::isfinite(det)) return false;
    const double a = m.d / det, b = -m.b / det, c = -m.c / det, d = m.a / det;
    *out = {float(a), float(b), float(c), float(d), float(-(m.e * a + m.f * c)), float(-(m.e * b + m.f * d))};
    return true;
}

// The form's box from pdf:bxobj options: bbox when given, else width, height
// and depth from the reference point; infinite when neither says enough.
qvl_rect form_box(const special_xform& x) {
    if (x.bbox_given) return {x.bbox[0], x.bbox[1], x.bbox[2], x.bbox[3]};
    if (std::isnan(x.width) || std::isnan(x.height)) return qvl_infinite_rect;
    const float depth = std::isnan(x.depth) ? 0 : x.depth;
    // Depth is measured downwards from the reference point, hence the sign: width 100, height 20
    // and depth 5 give {0, -5, 100, 20}.
    return {0, -depth, x.width, x.height};
}

// Frees what a build still holds, the recorder before the list it records into. It also serves
// builds that are only half made, and dvi_form_end clears the list pointer first when the list is
// to survive.
void release_build(qvl_ctx* ctx, dvi_form_build* b) {
    if (b->recorder) b->recorder->drop(ctx, b->recorder);
    b->recorder = nullptr;
    qvl_drop_display_list(ctx, b->form.list);
    b->form.list = nullptr;
}

// Takes over form.list on every path: it is stored, or dropped when the registry is full or cannot
// grow. The caller must not touch the list afterwards, even after an error.
void register_form(qvl_ctx* ctx, dvi_context* c, const dvi_form& form) {
    for (int32_t i = 0; i < c->form_count; i++) {
        if (std::strcmp(c->forms[i].name, form.name) != 0) continue;
        // The old list goes before its slot is overwritten, as the slot holds the registry's
        // pointer to it.
        qvl_drop_display_list(ctx, c->forms[i].list);
        c->forms[i] = form;
        return;
    }
    // Tested after the name search, so a full registry still accepts a new definition of a name it
    // already holds.
    if (c->form_count >= DVI_FORMS_MAX) {
        std::fprintf(stderr, "[xobj] form @%s not kept: %d forms already\n", form.name, int(DVI_FORMS_MAX));
        qvl_drop_display_list(ctx, form.list);
        return;
    }
    if (c->form_count == c->form_capacity) {
        // Capacity runs 16, 32, 64 and so on, and reaches DVI_FORMS_MAX (4096) exactly.
        const int32_t cap = c->form_capacity ? c->form_capacity * 2 : 16;
        qvl_try(ctx) {
            c->forms = static_cast<dvi_form*>(qvl_realloc(ctx, c->forms, size_t(cap) * sizeof(dvi_form)));
        }
        qvl_catch(ctx) {
            qvl_drop_display_list(ctx, form.list);
            qvl_rethrow(ctx);
        }
        // Raised only once the reallocation has succeeded, so the capacity never claims more room
        // than the array has.
        c->form_capacity = cap;
    }
    c->forms[c->form_count++] = form;
}

// The result points into the registry array, which register_form may move or overwrite. Use it
// before another form is registered.
const dvi_form* find_form(const dvi_context* c, const char* name) {
    for (int32_t i = 0; i < c->form_count; i++)
        if (std::strcmp(c->forms[i].name, name) == 0) return &c->forms[i];
    return nullptr;
}

// Draws the form on the device, its space mapped by `use`: clipped to its box,
// and composed on its own with the alpha when it is a group or the alpha is below 1.
void place_form(qvl_ctx* ctx, qvl_device* dev, const dvi_form* form, qvl_matrix use, float alpha) {
    const qvl_rect box = form->bbox;
    // The list holds coordinates as mapped when recording began. to_form takes them back to form
    // space, then `use` places them. Recorded under a shift of (100, 200), form point (5, 5) is
    // stored as (105, 205); used under a shift of (300, 400) it lands at (305, 405).
    const qvl_matrix replay = qvl_concat(form->to_form, use);
    // Both hooks of a pair are required before either is called, so a begin is never left without
    // its end.
    const bool grouped = (form->group || alpha < 1) && dev->begin_group && dev->end_group;
    const bool clipped = !qvl_is_infinite_rect(box) && dev->clip_path && dev->pop_clip;
    qvl_path* clip = nullptr;
    qvl_try(ctx) {
        if (clipped) {
            clip = qvl_new_path(ctx);
            qvl_rectto(ctx, clip, box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
            // The box is in form space, so it is mapped by `use` alone, not by the replay matrix.
            dev->clip_path(ctx, dev, clip, 0, use, qvl_infinite_rect);
        }
        // The group opens inside the clip and so must close before the clip is popped. The alpha
        // is handed over only at the end, when the group is laid down as a whole.
        if (grouped) dev->begin_group(ctx, dev, box, use);
        qvl_run_display_list(ctx, form->list, dev, replay, qvl_infinite_rect);
        if (grouped) dev->end_group(ctx, dev, alpha);
        if (clipped) dev->pop_clip(ctx, dev);
    }
    qvl_catch(ctx) {
        qvl_drop_path(ctx, clip);
        qvl_rethrow(ctx);
    }
    qvl_drop_path(ctx, clip);
}

}  // namespace

// Starts recording a form by putting a list device in place of the current one. Every test that
// can refuse the special comes before the flush, so a return of 0 leaves the context and state as
// they were.
int dvi_form_begin(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const char* p, const char* end) {
    if (c->build_depth >= DVI_FORM_DEPTH) {
        std::fprintf(stderr, "[xobj] forms nested deeper than %d: %.*s\n", int(DVI_FORM_DEPTH), int(end - p), p);
        return 0;
    }
    char name[DVI_NAME_MAX];
    if (!scan_name(&p, end, name)) return 0;
    p = skip_spaces(p, end);
    special_xform options;
    // Options must be understood to the last byte here, whereas dvi_form_use still draws when some
    // are not.
    if (p < end && parse_xform_or_dim(&options, p, end) != end) return 0;
    qvl_matrix to_form;
    // A matrix without an inverse is refused, because place_form could not bring the recorded
    // coordinates back to form space.
    if (!invert(dvi_drawing_matrix(c, s), &to_form)) return 0;
    // Must run while the outer device is still current, or glyphs set before the form would be
    // recorded into it.
    dvi_context_flush_text(ctx, c, s);
    dvi_form_build* b = &c->builds[c->build_depth];
    // Null pointers from here on let release_build cope with a failure between making the list and
    // making the recorder.
    std::memset(b, 0, sizeof *b);
    std::memcpy(b->form.name, name, sizeof name);
    b->form.to_form = to_form;
    b->form.bbox = form_box(options);
    qvl_try(ctx) {
        // The list gets the widest bounds, not the form's box. The box is applied as a clip each
        // time the form is placed.
        b->form.list = qvl_new_display_list(ctx, QVL_RECT_MIN, QVL_RECT_MIN, QVL_RECT_MAX, QVL_RECT_MAX);
        b->recorder = qvl_new_list_device(ctx, b->form.list);
    }
    qvl_catch(ctx) {
        release_build(ctx, b);
        qvl_rethrow(ctx);
    }
    // The outer device may be null on a page interpreted only for its definitions. The form is
    // recorded all the same.
    b->outer = c->device;
    b->saved = s->g;
    b->gstack_count = s->gstack_count;
    // The depth rises only after the list and recorder exist, so a failed start is never counted
    // as an open form.
    c->build_depth++;
    c->device = b->recorder;
    // The alpha in force where the form is used applies to all of it.
    s->g.fill_alpha = s->g.stroke_alpha = 1.0f;
    return 1;
}

int dvi_form_end(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const char* p, const char* end) {
    if (c->build_depth <= 0) return 0;
    // The recorder is still the current device, so the last glyphs of the form go into its list.
    dvi_context_flush_text(ctx, c, s);
    dvi_form_build* b = &c->builds[c->build_depth - 1];
    static const char group[] = "/Group";
    // A plain byte search over the closing text, not a parse of the dictionary. sizeof counts the
    // final zero, so 6 bytes are compared.
    for (const char* q = p; q + sizeof group - 1 <= end; q++)
        if (std::memcmp(q, group, sizeof group - 1) == 0) b->form.group = 1;
    // Clips the form's code left open end with it.
    auto* recorder = reinterpret_cast<qvl_list_device*>(b->recorder);
    while (recorder->clip_len > 0) b->recorder->pop_clip(ctx, b->recorder);
    // Depth, device and graphics state are given back before registration, which can throw. An
    // error there still leaves the context out of the form.
    c->build_depth--;
    c->device = b->outer;
    s->g = b->saved;
    s->gstack_count = b->gstack_count;
    const dvi_form form = b->form;
    b->form.list = nullptr;  // the registry owns it now
    release_build(ctx, b);
    register_form(ctx, c, form);
    return 1;
}

int dvi_form_use(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const char* p, const char* end) {
    char name[DVI_NAME_MAX];
    if (!scan_name(&p, end, name)) return 0;
    p = skip_spaces(p, end);
    special_xform options;
    const bool understood = p >= end || parse_xform_or_dim(&options, p, end) == end;
    // Without a device nothing is drawn (a page interpreted only for what it
    // defines), so a form not made yet is no fault there.
    qvl_device* dev = c->device;
    // Options are parsed before this point so that unknown ones are reported in the result even
    // when nothing is drawn.
    if (!dev) return understood ? 1 : 0;
    const dvi_form* form = find_form(c, name);
    if (!form) {
        std::fprintf(stderr, "[xobj] form @%s is not defined\n", name);
        return 0;
    }
    // Text set before the form must reach the device first, to keep the painting order.
    dvi_context_flush_text(ctx, c, s);
    // Options act on the form before it is placed: a width or height asked for
    // scales its box to that size.
    qvl_matrix place = {options.matrix[0], options.matrix[1], options.matrix[2],
                        options.matrix[3], options.matrix[4], options.matrix[5]};
    const qvl_rect box = form->bbox;
    if (!qvl_is_infinite_rect(box)) {
        const float w = box.x1 - box.x0, h = box.y1 - box.y0;
        // The size tests avoid dividing by zero for an empty box. With only one dimension asked
        // for, the other follows in proportion: a 200 by 100 box with width 50 gets 0.25 both
        // ways.
        float sx = !std::isnan(options.width) && w > 0 ? options.width / w : 1;
        float sy = !std::isnan(options.height) && h > 0 ? options.height / h : 1;
        if (std::isnan(options.width) && sy != 1) sx = sy;
        if (std::isnan(options.height) && sx != 1) sy = sx;
        place = qvl_concat({sx, 0, 0, sy, 0, 0}, place);
    }
    place_form(ctx, dev, form, qvl_concat(place, dvi_drawing_matrix(c, s)), s->g.fill_alpha);
    return understood ? 1 : 0;
}

int dvi_soft_mask_set(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const char* name, float backdrop, bool alpha) {
    qvl_device* dev = c->device;
    if (!dev) return 1;
    const dvi_form* form = find_form(c, name);
    if (!form) {
        std::fprintf(stderr, "[smask] form @%s is not defined\n", name);
        return 0;
    }
    // Checked after the lookup, so an undefined form is reported even on a device that cannot
    // mask.
    if (!dev->clip_mask) return 1;
    dvi_context_flush_text(ctx, c, s);
    // The mask's content is the form drawn where the mask is set, in the
    // device space the page is drawn in.
    const qvl_matrix use = dvi_drawing_matrix(c, s);
    const qvl_rect area = qvl_transform_rect(form->bbox, use);
    qvl_display_list* content = qvl_new_display_list(ctx, area.x0, area.y0, area.x1, area.y1);
    qvl_device* recorder = nullptr;
    qvl_softmask* mask = nullptr;
    qvl_try(ctx) {
        recorder = qvl_new_list_device(ctx, content);
        // The content is already recorded in device space, which is why the mask is set below with
        // the identity matrix.
        place_form(ctx, recorder, form, use, 1.0f);
        recorder->close(ctx, recorder);
        mask = qvl_new_softmask(ctx, content, area, backdrop);
        mask->alpha = alpha ? 1 : 0;
        dev->clip_mask(ctx, dev, mask, qvl_identity, qvl_infinite_rect);
        // Counted only after the device has taken the mask, so that the clip count matches what
        // has to be popped on restore.
        s->g.clip_depth++;
    }
    qvl_catch(ctx) {
        if (recorder) recorder->drop(ctx, recorder);
        qvl_drop_display_list(ctx, content);
        qvl_drop_softmask(ctx, mask);
        qvl_rethrow(ctx);
    }
    recorder->drop(ctx, recorder);
    qvl_drop_display_list(ctx, content);
    qvl_drop_softmask(ctx, mask);
    return 1;
}

qvl_matrix dvi_pattern_space(const dvi_context* c) {
    qvl_matrix m;
    // to_form maps device to form space, so its inverse is the form's own space on the device.
    if (c->build_depth > 0 && invert(c->builds[c->build_depth - 1].form.to_form, &m)) return m;
    const float height = qvl_is_infinite_rect(c->page_box) ? 0 : c->page_box.y1;
    // Turns PDF's upward y into the device's downward y: with a height of 792, y = 0 maps to 792
    // and y = 792 to 0.
    return {1, 0, 0, -1, 0, height};
}

// Unwinds from the innermost form outwards, so the device left at the end is the one in force
// before the outermost form began.
void dvi_forms_abandon(qvl_ctx* ctx, dvi_context* c) {
    while (c->build_depth > 0) {
        dvi_form_build* b = &c->builds[--c->build_depth];
        c->device = b->outer;
        release_build(ctx, b);
    }
}

void dvi_xobjects_free(qvl_ctx* ctx, dvi_context* c) {
    // Open recordings own lists that are not in the registry, so they have to be released
    // separately.
    dvi_forms_abandon(ctx, c);
    for (int32_t i = 0; i < c->form_count; i++) qvl_drop_display_list(ctx, c->forms[i].list);
    qvl_free(ctx, c->forms);
    c->forms = nullptr;
    c->form_count = c->form_capacity = 0;
    for (int32_t i = 0; i < c->shading_count; i++) {
        qvl_drop_shade(ctx, c->shadings[i].shade);
        qvl_drop_image(ctx, c->shadings[i].image);
    }
    qvl_free(ctx, c->shadings);
    c->shadings = nullptr;
    c->shading_count = c->shading_capacity = 0;
    for (dvi_sampled& e : c->sampled) qvl_drop_image(ctx, e.image);
    // The sampled entries sit in the context itself, so they are cleared in place while the other
    // registries are freed.
    std::memset(c->sampled, 0, sizeof c->sampled);
    for (int32_t i = 0; i < c->function_count; i++) delete c->functions[i].fn;
    qvl_free(ctx, c->functions);
    c->functions = nullptr;
    c->function_count = c->function_capacity = 0;
}
