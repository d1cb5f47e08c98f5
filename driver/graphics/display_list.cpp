// Display lists, the list device that records into them, and their replay.
#include "display_list.h"

#include <algorithm>
#include <cstring>

namespace {

// Records a page's drawing calls into a reference-counted array of entries and sends them to
// another device later. The recording operations each build an entry with its page-space bounds
// and hand it to dl_commit, which takes the list's references before raising the count. Open clips
// sit on a stack in the list device, gathering the bounds of what is drawn inside them. A pop
// links the two clip entries by index and writes the gathered bounds into both, so replay can jump
// over a whole clipped group without visiting it.
enum : int32_t { FIRST_ENTRY_CAP = 32, FIRST_CLIP_CAP = 8 };

// The cast relies on super being the first member of qvl_list_device.
qvl_list_device* as_list_device(qvl_device* dev) { return reinterpret_cast<qvl_list_device*>(dev); }

// Makes room for one more entry; the count is raised only once the entry is complete.
void dl_reserve_entry(qvl_ctx* ctx, qvl_display_list* list) {
    // Growth doubles the capacity from 32 to 64 to 128 and so on. It may move the array, so
    // pointers into entries don't survive a commit, while indices do.
    if (list->len < list->cap) return;
    int32_t cap = list->cap ? list->cap * 2 : FIRST_ENTRY_CAP;
    list->entries = static_cast<qvl_display_entry*>(
        qvl_realloc(ctx, list->entries, static_cast<size_t>(cap) * sizeof(qvl_display_entry)));
    list->cap = cap;
}

// Zeroing first leaves the path, stroke, text and image pointers null, so commit and drop can
// treat every kind of entry alike.
qvl_display_entry blank_entry(uint8_t kind, qvl_matrix ctm, qvl_rect bbox) {
    qvl_display_entry e;
    std::memset(&e, 0, sizeof e);
    e.kind = kind;
    e.ctm = ctm;
    e.bbox = bbox;
    e.partner = -1;
    return e;
}

// A null colour leaves the zeroed components, which is black. Clamping happens here, so replay
// hands devices colour and alpha already limited to the unit range.
void set_paint(qvl_display_entry* e, const float* colour, float alpha) {
    if (colour)
        for (int i = 0; i < 3; i++) e->colour[i] = qvl_clamp_unit(colour[i]);
    e->alpha = qvl_clamp_unit(alpha);
}

// Stores the entry, taking the list's own references; on failure the list is
// left as it was.
void dl_commit(qvl_ctx* ctx, qvl_list_device* dev, qvl_display_entry e, const qvl_path* path,
               const qvl_stroke_state* stroke) {
    qvl_display_list* list = dev->list;
    // Growing comes first, because a failure here must find no references taken yet.
    dl_reserve_entry(ctx, list);
    // Paths are copied, so the caller may go on changing or free its own path after the call.
    // Strokes, text and images are shared by reference instead.
    e.path = path ? dl_clone_path(ctx, path) : nullptr;
    if (stroke) {
        qvl_try(ctx) { e.stroke = qvl_keep_stroke_state(ctx, stroke); }
        // The cloned path belongs to nobody but the local entry at this point, so it has to be
        // dropped before the error travels on.
        qvl_catch(ctx) {
            qvl_drop_path(ctx, e.path);
            qvl_rethrow(ctx);
        }
    }
    qvl_keep_text(ctx, e.text);
    qvl_keep_image(ctx, e.image);
    // The struct copy moves the references just taken into the list, and qvl_drop_display_list
    // gives them back.
    list->entries[list->len] = e;
    list->len++;
}

// Only the innermost clip is widened. Outer clips learn of this drawing when the inner one is
// popped and its bounds are passed up.
void dl_note_content(qvl_list_device* dev, qvl_rect bbox) {
    if (dev->clip_len > 0) {
        dl_clip_record* top = &dev->clips[dev->clip_len - 1];
        top->content = qvl_union_rect(top->content, bbox);
    }
}

void dl_fill_path_(qvl_ctx* ctx, qvl_device* d, const qvl_path* path, int even_odd, qvl_matrix ctm,
                   const float* colour, float alpha) {
    auto* dev = as_list_device(d);
    qvl_display_entry e = blank_entry(QVL_DL_FILL_PATH, ctm, dl_bound_path(path, nullptr, ctm));
    e.even_odd = even_odd ? 1 : 0;
    set_paint(&e, colour, alpha);
    dl_commit(ctx, dev, e, path, nullptr);
    dl_note_content(dev, e.bbox);
}

void dl_stroke_path_(qvl_ctx* ctx, qvl_device* d, const qvl_path* path, const qvl_stroke_state* stroke,
                     qvl_matrix ctm, const float* colour, float alpha) {
    auto* dev = as_list_device(d);
    qvl_display_entry e = blank_entry(QVL_DL_STROKE_PATH, ctm, dl_bound_path(path, stroke, ctm));
    set_paint(&e, colour, alpha);
    dl_commit(ctx, dev, e, path, stroke);
    dl_note_content(dev, e.bbox);
}

void dl_clip_path_(qvl_ctx* ctx, qvl_device* d, const qvl_path* path, int even_odd, qvl_matrix ctm, qvl_rect scissor) {
    auto* dev = as_list_device(d);
    // The clip can pass no more than its path, the caller's scissor and the enclosing clip have in
    // common, so nested records only get narrower.
    qvl_rect r = qvl_intersect_rect(dl_bound_path(path, nullptr, ctm), scissor);
    r = qvl_intersect_rect(r, dev->clip_len > 0 ? dev->clips[dev->clip_len - 1].clip : qvl_infinite_rect);
    // The stack grows before the entry is committed. Once the entry is in the list, nothing that
    // can fail stands between it and its clip record.
    if (dev->clip_len == dev->clip_cap) {
        int32_t cap = dev->clip_cap ? dev->clip_cap * 2 : FIRST_CLIP_CAP;
        dev->clips = static_cast<dl_clip_record*>(
            qvl_realloc(ctx, dev->clips, static_cast<size_t>(cap) * sizeof(dl_clip_record)));
        dev->clip_cap = cap;
    }
    // The real bounds are unknown until the pop, so the entry starts with an empty box and no
    // partner.
    qvl_display_entry e = blank_entry(QVL_DL_CLIP_PATH, ctm, qvl_empty_rect);
    e.even_odd = even_odd ? 1 : 0;
    dl_commit(ctx, dev, e, path, nullptr);
    // The record keeps the index of the entry just committed rather than its address, since later
    // entries may move the array.
    dev->clips[dev->clip_len++] = {dev->list->len - 1, r, qvl_empty_rect};
}

void dl_pop_clip_(qvl_ctx* ctx, qvl_device* d) {
    auto* dev = as_list_device(d);
    // A pop without an open clip records nothing, which keeps clip and pop entries paired in the
    // list.
    if (dev->clip_len == 0) return;
    qvl_display_list* list = dev->list;
    // Reserving before the stack is shortened means a failed allocation leaves the clip still open
    // and its record intact.
    dl_reserve_entry(ctx, list);
    dl_clip_record rec = dev->clips[--dev->clip_len];
    // Both limits count: a clip spanning x 0 to 100 around content spanning 50 to 300 yields 50 to
    // 100.
    qvl_rect b = qvl_intersect_rect(rec.content, rec.clip);
    qvl_display_entry e = blank_entry(QVL_DL_POP_CLIP, qvl_matrix{}, b);
    e.partner = rec.entry;
    dl_commit(ctx, dev, e, nullptr, nullptr);
    // The links go both ways, and the clip entry gets its bounds only now. Replay reads them there
    // to decide whether the whole group can be skipped.
    list->entries[rec.entry].partner = list->len - 1;
    list->entries[rec.entry].bbox = b;
    // The stack top is now the enclosing clip, so the inner group's bounds become part of its
    // content.
    dl_note_content(dev, b);
}

void dl_fill_image_(qvl_ctx* ctx, qvl_device* d, qvl_image* image, qvl_matrix ctm, float alpha) {
    auto* dev = as_list_device(d);
    // An image fills the unit square of its matrix, so the transformed square is its bounding box.
    qvl_display_entry e = blank_entry(QVL_DL_FILL_IMAGE, ctm, qvl_transform_rect({0, 0, 1, 1}, ctm));
    e.alpha = qvl_clamp_unit(alpha);
    // The pointer is merely borrowed until dl_commit takes a reference for the list.
    e.image = image;
    dl_commit(ctx, dev, e, nullptr, nullptr);
    dl_note_content(dev, e.bbox);
}

void dl_fill_text_(qvl_ctx* ctx, qvl_device* d, const qvl_text* text, qvl_matrix ctm, const float* colour,
                   float alpha) {
    auto* dev = as_list_device(d);
    qvl_display_entry e = blank_entry(QVL_DL_FILL_TEXT, ctm, qvl_bound_text(ctx, text, ctm));
    set_paint(&e, colour, alpha);
    e.text = const_cast<qvl_text*>(text);
    dl_commit(ctx, dev, e, nullptr, nullptr);
    dl_note_content(dev, e.bbox);
}

// Clips still open lose their records but keep partner -1 in the list, which replay treats as
// unclosed.
void dl_close_(qvl_ctx*, qvl_device* d) { as_list_device(d)->clip_len = 0; }

// Gives up the device's own reference to the list. The list lives on if its creator or someone
// else still holds one.
void dl_drop_(qvl_ctx* ctx, qvl_device* d) {
    auto* dev = as_list_device(d);
    qvl_free(ctx, dev->clips);
    qvl_drop_display_list(ctx, dev->list);
    qvl_free(ctx, dev);
}

}  // namespace

qvl_rect dl_bound_path(const qvl_path* path, const qvl_stroke_state* stroke, qvl_matrix ctm) {
    return qvl_bound_path(nullptr, path, stroke, ctm);
}

qvl_path* dl_clone_path(qvl_ctx* ctx, const qvl_path* path) {
    auto* copy = static_cast<qvl_path*>(qvl_malloc(ctx, sizeof(qvl_path)));
    // Copying the struct brings over the remaining fields, but also the source's array pointers.
    // These are cleared before anything can fail, otherwise dropping a half-made copy would free
    // arrays that belong to the source.
    std::memcpy(copy, path, sizeof(qvl_path));
    copy->refs = 1;
    copy->cmds = nullptr;
    copy->coords = nullptr;
    copy->cmd_cap = copy->cmd_len = 0;
    copy->coord_cap = copy->coord_len = 0;
    qvl_try(ctx) {
        if (path->cmd_len > 0) {
            copy->cmds = static_cast<uint8_t*>(qvl_malloc(ctx, static_cast<size_t>(path->cmd_len)));
            std::memcpy(copy->cmds, path->cmds, static_cast<size_t>(path->cmd_len));
            // Count and capacity are set only after the array exists and is filled, so the copy is
            // consistent at each point where an allocation may fail.
            copy->cmd_len = copy->cmd_cap = path->cmd_len;
        }
        if (path->coord_len > 0) {
            size_t n = static_cast<size_t>(path->coord_len) * sizeof(float);
            copy->coords = static_cast<float*>(qvl_malloc(ctx, n));
            std::memcpy(copy->coords, path->coords, n);
            copy->coord_len = copy->coord_cap = path->coord_len;
        }
    }
    qvl_catch(ctx) {
        qvl_drop_path(ctx, copy);
        qvl_rethrow(ctx);
    }
    return copy;
}

qvl_display_list* qvl_new_display_list(qvl_ctx* ctx, float x0, float y0, float x1, float y1) {
    // Zeroed memory means a null array with length and capacity 0, from which dl_reserve_entry
    // starts.
    auto* list = static_cast<qvl_display_list*>(qvl_calloc(ctx, 1, sizeof(qvl_display_list)));
    list->refs = 1;
    list->page = {x0, y0, x1, y1};
    return list;
}

qvl_display_list* qvl_keep_display_list(qvl_ctx*, qvl_display_list* list) {
    if (list) list->refs++;
    return list;
}

void qvl_drop_display_list(qvl_ctx* ctx, qvl_display_list* list) {
    // A null list is ignored, and entries are released only when the last reference goes.
    if (!list || --list->refs > 0) return;
    for (int32_t i = 0; i < list->len; i++) {
        qvl_display_entry* e = &list->entries[i];
        qvl_drop_path(ctx, e->path);
        qvl_drop_stroke_state(ctx, e->stroke);
        qvl_drop_text(ctx, e->text);
        qvl_drop_image(ctx, e->image);
    }
    qvl_free(ctx, list->entries);
    qvl_free(ctx, list);
}

qvl_rect qvl_bound_display_list(qvl_ctx*, const qvl_display_list* list) { return list->page; }

qvl_device* qvl_new_list_device(qvl_ctx* ctx, qvl_display_list* list) {
    auto* dev = static_cast<qvl_list_device*>(qvl_calloc(ctx, 1, sizeof(qvl_list_device)));
    dev->super = {dl_fill_path_,  dl_stroke_path_, dl_clip_path_, dl_pop_clip_,
                  dl_fill_image_, dl_fill_text_,   dl_close_,     dl_drop_};
    dev->list = qvl_keep_display_list(ctx, list);
    return &dev->super;
}

// The list must not grow while it is replayed: the loop holds a pointer into the array and reads
// the length afresh on each turn.
void qvl_run_display_list(qvl_ctx* ctx, qvl_display_list* list, qvl_device* dev, qvl_matrix ctm, qvl_rect scissor) {
    int32_t i = 0;
    while (i < list->len) {
        qvl_display_entry* e = &list->entries[i];
        qvl_rect t = qvl_transform_rect(e->bbox, ctm);
        float ix0 = std::max(t.x0, scissor.x0), iy0 = std::max(t.y0, scissor.y0);
        float ix1 = std::min(t.x1, scissor.x1), iy1 = std::min(t.y1, scissor.y1);
        // A horizontal line at y = 50 has bounds of zero height: inside a scissor from 0 to 100
        // both limits are 50, so outside is false and no_area is true.
        bool outside = ix0 > ix1 || iy0 > iy1;            // a zero-width overlap still draws
        bool no_area = ix0 >= ix1 || iy0 >= iy1;          // images and clips need an area
        // The entry's own matrix applies first and then the replay's, which takes recorded
        // coordinates through page space into the device's.
        qvl_matrix m = qvl_concat(e->ctm, ctm);
        switch (e->kind) {
        case QVL_DL_FILL_PATH:
            if (!outside && dev->fill_path) dev->fill_path(ctx, dev, e->path, e->even_odd, m, e->colour, e->alpha);
            break;
        case QVL_DL_STROKE_PATH:
            if (!outside && dev->stroke_path) dev->stroke_path(ctx, dev, e->path, e->stroke, m, e->colour, e->alpha);
            break;
        case QVL_DL_FILL_TEXT:
            if (!outside && dev->fill_text) dev->fill_text(ctx, dev, e->text, m, e->colour, e->alpha);
            break;
        case QVL_DL_FILL_IMAGE:
            if (!no_area && dev->fill_image) dev->fill_image(ctx, dev, e->image, m, e->alpha);
            break;
        case QVL_DL_CLIP_PATH:
            if (no_area) {
                // Skip the clip, everything it encloses and its pop; an unclosed
                // clip ends the replay.
                if (e->partner <= i) return;
                // With a clip at entry 3 and its pop at 7, replay resumes at 8. Passing over the
                // pop too keeps the device's clip stack balanced.
                i = e->partner + 1;
                continue;
            }
            // The scissor argument is the transformed box of what the clip shows, not cut down to
            // the replay's scissor.
            if (dev->clip_path) dev->clip_path(ctx, dev, e->path, e->even_odd, m, t);
            break;
        case QVL_DL_POP_CLIP:
            // No culling test here: a pop is reached only if its clip was replayed, because
            // skipped clips jump past their pops.
            if (dev->pop_clip) dev->pop_clip(ctx, dev);
            break;
        default: break;
        }
        i++;
    }
}
