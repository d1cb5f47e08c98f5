// Figures and images: records with file identities, the figure epoch, the image cache.
#include "dvi_figures.h"

#include <cstdio>
#include <cstring>

#include "dvi_resmanager.h"
#include "dvi_resolve.h"
#include "pdfium_fence.h"
#include "pictures.h"
#include "providers_link.h"

// One cached image of a manager's singly linked list, keyed by the path without its leading "./".
// The entry owns both the path copy and the image reference, so whatever unlinks an entry must
// release these two before the entry itself.
struct dvi_image_entry {
    char* path;
    qvl_image* image;
    dvi_image_entry* next;
};

namespace {

struct requested_figure {
    char* path;
    char* tree_name;  // base name of a figure found in the TeX tree, else NULL
    file_identity identity;
    requested_figure* next;
};

// The list belongs to no manager, and its records are never unlinked, so a record's path stays
// valid while a check passes it on to dvi_resmanager_forget_figure.
requested_figure* requested_figures = nullptr;
int64_t figure_epoch = 0;

// Turns ".//./a.pdf" into "a.pdf": one dot and the slashes after it go in each round. "../a.pdf"
// is left alone because its second character is not a slash. The result points into the argument,
// so it lives no longer than that.
const char* strip_dot_slash(const char* p) {
    while (p[0] == '.' && p[1] == '/') {
        p++;
        while (*p == '/') p++;
    }
    return p;
}

// A tree figure is resolved by base name again at each call, so a different file that now answers
// to the name is the one examined, not the path first recorded.
void figure_identity(const requested_figure* f, file_identity* id) {
    char buffer[RESOLVE_PATH_MAX];
    const char* path = f->tree_name ? resolve_named("figure", f->tree_name, buffer) : f->path;
    file_identity_of(path, id);
}

int figure_check(qvl_ctx* ctx, dvi_resmanager* m, requested_figure* f) {
    file_identity now;
    figure_identity(f, &now);
    if (file_identity_same(now, f->identity)) return 0;
    // The new identity is stored before anything is dropped, so the same change is not reported
    // again at the next check.
    f->identity = now;
    std::fprintf(stderr, "[dvi] figure %s: the file is not the one cached\n", f->path);
    dvi_resmanager_forget_figure(ctx, m, f->path);
    return 1;
}

}  // namespace

int dvi_figure_epoch() { return int(figure_epoch); }
void dvi_figure_epoch_raise() { figure_epoch++; }
void dvi_figure_epoch_set(int epoch) { figure_epoch = epoch; }

// The hook may throw, as open_by_name does when a file it found will not open. The throw ends
// here, so callers test for NULL only.
qvl_stream* dvi_resmanager_open_stream(qvl_ctx* ctx, dvi_resmanager* m, int kind, const char* name) {
    if (!m || !m->hooks.open_file) return nullptr;
    qvl_stream* stream = nullptr;
    qvl_try(ctx) { stream = m->hooks.open_file(ctx, m->hooks.env, kind, name); }
    qvl_catch(ctx) { stream = nullptr; }
    return stream;
}

int dvi_same_resource(const char* a, const char* b) {
    a = strip_dot_slash(a);
    b = strip_dot_slash(b);
    const size_t la = std::strlen(a), lb = std::strlen(b);
    // Paths of equal length can match only as whole strings. Past this line the lengths differ,
    // which keeps the index ll - ls - 1 below from going under zero.
    if (la == lb) return std::strcmp(a, b) == 0;
    const char* longer = la > lb ? a : b;
    const char* shorter = la > lb ? b : a;
    const size_t ls = la > lb ? lb : la, ll = la > lb ? la : lb;
    // "/doc/fig/a.pdf" matches "fig/a.pdf" because the character before the tail is a slash;
    // "/doc/bigfig/a.pdf" does not, as a 'g' stands there.
    return longer[ll - ls - 1] == '/' && std::strcmp(longer + ll - ls, shorter) == 0;
}

void dvi_note_figure(qvl_ctx* ctx, dvi_resmanager* m, const char* path) {
    path = strip_dot_slash(path);
    for (requested_figure* f = requested_figures; f; f = f->next) {
        if (std::strcmp(f->path, path) == 0) {
            figure_check(ctx, m, f);
            return;
        }
    }
    auto* f = static_cast<requested_figure*>(qvl_calloc(ctx, 1, sizeof(requested_figure)));
    qvl_try(ctx) {
        f->path = qvl_strdup(ctx, path);
        const char* base = std::strrchr(path, '/');
        // Only an absolute path that the tree lookup gives back unchanged for its base name counts
        // as a tree figure. A file of the same name elsewhere keeps its own path as its identity.
        if (resolve_tree && path[0] == '/' && base && base[1]) {
            const char* found = texlive_file_path(base + 1, nullptr);
            if (found && std::strcmp(found, path) == 0) f->tree_name = qvl_strdup(ctx, base + 1);
        }
    }
    // The tree name is the last allocation in the block, so when something throws only the path
    // and the record can need freeing.
    qvl_catch(ctx) {
        qvl_free(ctx, f->path);
        qvl_free(ctx, f);
        qvl_rethrow(ctx);
    }
    figure_identity(f, &f->identity);
    f->next = requested_figures;
    requested_figures = f;
}

qvl_image* dvi_resmanager_get_img(qvl_ctx* ctx, dvi_resmanager* m, const char* path) {
    path = strip_dot_slash(path);
    std::fprintf(stderr, "[dvi] loading image %s\n", path);
    // The check comes before the cache search: if the file changed, it drops the stale entry, and
    // the loop below then misses and loads the new file.
    dvi_note_figure(ctx, m, path);
    for (dvi_image_entry* e = m->images; e; e = e->next)
        if (std::strcmp(e->path, path) == 0) return e->image;
    auto* e = static_cast<dvi_image_entry*>(qvl_calloc(ctx, 1, sizeof(dvi_image_entry)));
    qvl_try(ctx) {
        e->path = qvl_strdup(ctx, path);
        e->image = qvl_new_image_from_file(ctx, path);
    }
    qvl_catch(ctx) {
        std::fprintf(stderr, "[dvi] error while loading: %s\n", qvl_err_caught_message(ctx));
        qvl_free(ctx, e->path);
        qvl_free(ctx, e);
        qvl_rethrow(ctx);
    }
    // An entry is linked only once its image has loaded, so a failed load leaves nothing in the
    // cache and the next request tries again. The caller borrows the image; the cache keeps the
    // reference.
    e->next = m->images;
    m->images = e;
    return e->image;
}

int dvi_revalidate_figures(qvl_ctx* ctx, dvi_resmanager* m) {
    int changes = 0;
    for (requested_figure* f = requested_figures; f; f = f->next) changes += figure_check(ctx, m, f);
    if (m)
        for (dvi_xdv_font_slot* s = m->font_slots; s; s = s->next) changes += font_check(ctx, m, s, 1);
    return changes;
}

int dvi_resmanager_forget_figure(qvl_ctx* ctx, dvi_resmanager* m, const char* path) {
    path = strip_dot_slash(path);
    int dropped = 0;
    if (m) {
        // The loop holds the address of the pointer that leads to the entry, so removing the first
        // entry needs no special case. After a removal that pointer already leads to the next
        // entry and must not be advanced.
        for (dvi_image_entry** link = &m->images; *link;) {
            dvi_image_entry* e = *link;
            if (!dvi_same_resource(e->path, path)) {
                link = &e->next;
                continue;
            }
            *link = e->next;
            qvl_free(ctx, e->path);
            qvl_drop_image(ctx, e->image);
            qvl_free(ctx, e);
            dropped++;
        }
        for (dvi_xdv_font_slot* s = m->font_slots; s; s = s->next)
            if (dvi_same_resource(s->name, path)) dropped += font_check(ctx, m, s, 1);
    }
    // Cached figure renders belong to the figure fence: its documents of the path
    // go with their tiles and kept pages.
    dropped += pdfium_fence_forget_figure(ctx, path);
    bool matched = false;
    for (requested_figure* f = requested_figures; f; f = f->next) {
        if (!dvi_same_resource(f->path, path)) continue;
        figure_identity(f, &f->identity);
        matched = true;
    }
    // A recorded figure raises the epoch even when nothing was cached for it, so pages drawn
    // without the figure are drawn again too.
    if (dropped > 0 || matched) {
        figure_epoch++;
        std::fprintf(stderr, "[dvi] figure %s changed: dropped %d cached image(s)\n", path, dropped);
    }
    return dropped;
}

void dvi_resmanager_free_images(qvl_ctx* ctx, dvi_resmanager* m) {
    for (dvi_image_entry* e = m->images; e;) {
        dvi_image_entry* next = e->next;
        qvl_free(ctx, e->path);
        qvl_drop_image(ctx, e->image);
        qvl_free(ctx, e);
        e = next;
    }
    m->images = nullptr;
}
