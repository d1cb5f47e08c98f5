// Finding the engine's files on disk: the document directory and the include
// directories, names that differ only in case (on disk or among the editor's
// files), the as-written rule for "./" names, and the directory listings
// cached for case folding.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine_tex.h"
#include "file_changes.h"
#include "platform.h"
#include "providers_link.h"
#include "qvcommon/channel_wire.h"

namespace {

// Both spellings an include list may use for the current directory count; a longer one such as
// "././" does not.
bool is_current(const char* dir) { return !std::strcmp(dir, ".") || !std::strcmp(dir, "./"); }

// A leading dot alone is not enough: "./a" and "../a" count, while ".hidden" and "..a" are
// ordinary names.
bool dot_relative(const char* name) {
    return !std::strcmp(name, ".") || !std::strcmp(name, "..") || !std::strncmp(name, "./", 2) ||
           !std::strncmp(name, "../", 3);
}

// The search places for a name, in order; null stands for the name as it is.
std::vector<const char*> search_places(const tex_engine* e, const char* name) {
    std::vector<const char*> places;
    qvl_search_iter it;
    qvl_search_begin(&it, e->include_list, name);
    for (const char* dir; qvl_search_next_place(&it, &dir);) places.push_back(dir);
    return places;
}

// A directory or an unreadable file fails like an absent one. status may be null, and is written
// only on success.
bool regular_readable(const char* path, qvl_stat_t* status) {
    qvl_stat_t st;
    if (qvl_stat(path, &st) != 0 || !qvl_stat_is_reg(&st) || qvl_access_read(path) != 0) return false;
    if (status) *status = st;
    return true;
}

// The candidate of a name in one place, or null when it cannot be searched there.
const char* candidate(const char* dir, const char* name, char buffer[ENGINE_NAME_MAX]) {
    // The name itself comes back here, not a copy in buffer, so the result lives only as long as
    // whichever of the two it points to.
    if (!dir) return name;
    if (name[0] == '/') return nullptr;
    const char* rest = name;
    // One "./" and the slashes after it are dropped, so "./a.tex" in "inc" is tried as
    // "inc/a.tex".
    if (rest[0] == '.' && rest[1] == '/') {
        rest++;
        while (*rest == '/') rest++;
    }
    size_t dl = std::strlen(dir);
    const char* sep = dl > 0 && dir[dl - 1] == '/' ? "" : "/";
    int n = std::snprintf(buffer, ENGINE_NAME_MAX, "%s%s%s", dir, sep, rest);
    if (n < 0 || n >= ENGINE_NAME_MAX) return nullptr;  // too long to search: skipped
    return buffer;
}

// Folds byte by byte, so the key is as long as the name and must have room for it and its end; the
// callers check the length first. The cast to unsigned char keeps bytes above 127 from reaching
// the fold rule as negative values.
void fold_key(const tex_engine* e, const char* name, char* key) {
    size_t i = 0;
    for (; name[i]; i++) key[i] = static_cast<char>(e->fold(static_cast<unsigned char>(name[i])));
    key[i] = 0;
}

// The final clearing matters: build_listing appends to whatever items, count and capacity it
// finds, so a slot must be all zero before it is filled again.
void free_listing(dir_listing* l) {
    for (int32_t i = 0; i < l->count; i++) {
        std::free(l->items[i].key);
        std::free(l->items[i].name);
    }
    std::free(l->items);
    std::free(l->physical);
    std::free(l->virtual_dir);
    std::memset(l, 0, sizeof *l);
}

char* dup_or_die(const char* s) {
    char* p = strdup(s);
    if (!p) {
        std::fprintf(stderr, "Aborting from engine_lookup:%d\n", __LINE__);
        print_backtrace();
        std::abort();
    }
    return p;
}

// Appends without sorting; build_listing sorts once at the end. Room grows 64, 128, 256 and so on.
// The name must be shorter than ENGINE_NAME_MAX because its key is folded into a fixed buffer.
// origin is 0 for a name read from disk and 1 for one of the editor's files.
void add_item(const tex_engine* e, dir_listing* l, const char* name, int32_t origin) {
    if (l->count == l->capacity) {
        int32_t cap = l->capacity ? l->capacity * 2 : 64;
        auto* items = static_cast<dir_item*>(std::realloc(l->items, sizeof(dir_item) * static_cast<size_t>(cap)));
        if (!items) {
            std::fprintf(stderr, "Aborting from engine_lookup:%d\n", __LINE__);
            print_backtrace();
            std::abort();
        }
        l->items = items;
        l->capacity = cap;
    }
    char key[ENGINE_NAME_MAX];
    fold_key(e, name, key);
    l->items[l->count++] = {dup_or_die(key), dup_or_die(name), origin};
}

// Drops repeated pairs too, so "././/a" gives "a", while "../a" is left alone. The result points
// into the argument.
const char* skip_dot_slash(const char* p) {
    while (p[0] == '.' && p[1] == '/') {
        p += 2;
        while (*p == '/') p++;
    }
    return p;
}

// Fills a zeroed slot with the names directly inside one folder. physical is the folder on disk;
// virt is the same folder in the file table, where "" means the top and null means that the
// editor's files do not take part.
void build_listing(tex_engine* e, dir_listing* l, const char* physical, const char* virt) {
    l->physical = dup_or_die(physical);
    l->virtual_dir = virt ? dup_or_die(virt) : nullptr;
    l->generation = e->fs_generation;
    l->stamp = ++e->dir_uses;
    // An empty path means the current directory. A folder that cannot be opened leaves no disk
    // names, and that result is cached like any other until fs_generation moves.
    if (qvl_dir* d = qvl_opendir(physical[0] ? physical : ".")) {
        while (const char* n = qvl_readdir_name(d)) {
            if (!std::strcmp(n, ".") || !std::strcmp(n, "..") || std::strlen(n) >= ENGINE_NAME_MAX) continue;
            add_item(e, l, n, 0);
        }
        qvl_closedir(d);
    }
    if (virt) {
        size_t vl = std::strlen(virt);
        int32_t pos = 0;
        while (fileentry* f = filesystem_scan(e->fs, &pos)) {
            if (!f->editor) continue;
            const char* p = skip_dot_slash(f->path);
            // The character after the prefix must be a slash: with virt "sec", "sec/a.tex" is kept
            // and "section/a.tex" is not.
            if (vl) {
                if (std::strncmp(p, virt, vl) != 0 || p[vl] != '/') continue;
                p += vl + 1;
            }
            // Only direct children belong here: with virt "", "sec/a.tex" still holds a slash and
            // is skipped.
            if (!*p || std::strchr(p, '/') || std::strlen(p) >= ENGINE_NAME_MAX) continue;
            add_item(e, l, p, 1);
        }
    }
    // cf_match's binary search needs the order by key. Ordering equal keys by name makes its
    // choice among case variants independent of the order in which the disk lists them.
    std::sort(l->items, l->items + l->count, [](const dir_item& a, const dir_item& b) {
        int c = std::strcmp(a.key, b.key);
        return c != 0 ? c < 0 : std::strcmp(a.name, b.name) < 0;
    });
}

// Null and "" are different here: the first listing has no editor files, the second has those of
// the top folder.
bool same_virtual(const char* a, const char* b) { return (!a && !b) || (a && b && !std::strcmp(a, b)); }

// On false, out may hold a cut-off path and must not be used.
bool join(char* out, const char* dir, const char* name) {
    int n = dir[0] ? std::snprintf(out, ENGINE_NAME_MAX, "%s/%s", dir, name)
                   : std::snprintf(out, ENGINE_NAME_MAX, "%s", name);
    return n >= 0 && n < ENGINE_NAME_MAX;
}

// Finds the real spelling of base in one folder, through the cached listing. An exact spelling
// wins; otherwise the first usable variant in byte order does. With the ASCII rule, "FIG.pdf"
// asked of a folder holding "Fig.pdf" and "fig.pdf" gives "Fig.pdf". The answer is copied to out
// because the listing that owns it may be freed by a later lookup.
const char* cf_match(tex_engine* e, const char* physical, const char* virt, const char* base,
                     char out[ENGINE_NAME_MAX]) {
    if (std::strlen(base) >= ENGINE_NAME_MAX) return nullptr;
    char key[ENGINE_NAME_MAX];
    fold_key(e, base, key);
    dir_listing* l = nullptr;
    for (int32_t i = 0; i < e->dir_count; i++) {
        dir_listing* c = &e->dirs[i];
        if (std::strcmp(c->physical, physical) != 0 || !same_virtual(c->virtual_dir, virt)) continue;
        l = c;
        // A listing is good only for the generation it was read in. An older one is rebuilt in its
        // own slot, so a folder never takes two.
        if (c->generation == e->fs_generation) {
            c->stamp = ++e->dir_uses;
        } else {
            free_listing(c);
            build_listing(e, c, physical, virt);
        }
        break;
    }
    if (!l) {
        if (e->dir_count < ENGINE_DIR_CACHE) {
            l = &e->dirs[e->dir_count++];
        } else {
            // With the cache full, the slot with the smallest stamp, the one used longest ago,
            // makes room.
            l = &e->dirs[0];
            for (int32_t i = 1; i < e->dir_count; i++)
                if (e->dirs[i].stamp < l->stamp) l = &e->dirs[i];
            free_listing(l);
        }
        build_listing(e, l, physical, virt);
    }
    dir_item* first = std::lower_bound(l->items, l->items + l->count, key,
                                       [](const dir_item& a, const char* k) { return std::strcmp(a.key, k) < 0; });
    const char* found = nullptr;
    char path[ENGINE_NAME_MAX];
    for (dir_item* it = first; it < l->items + l->count && !std::strcmp(it->key, key); it++) {
        // A listed name is only a hint: it may be a directory, be unreadable or have gone since
        // the listing was read. Each match is therefore checked again on disk or in the file
        // table.
        bool counts = false;
        if (it->origin == 0) {
            counts = join(path, physical, it->name) && regular_readable(path, nullptr);
        } else if (virt && join(path, virt, it->name)) {
            fileentry* f = filesystem_lookup(e->fs, path);
            counts = f && f->editor;
        }
        if (!counts) continue;
        if (!std::strcmp(it->name, base)) {
            found = it->name;
            break;
        }
        if (!found) found = it->name;
    }
    if (!found) return nullptr;
    std::snprintf(out, ENGINE_NAME_MAX, "%s", found);
    return out;
}

// Respells only the last component; the folder part must match as written. The result keeps the
// caller's folder part and does not include dir: "./sub/FIG.png" may become "./sub/fig.png".
const char* cf_in_dir(tex_engine* e, const char* dir, const char* name, char out[ENGINE_NAME_MAX]) {
    bool plain_dir = dir && !is_current(dir);
    // When the include list holds the current directory, absolute and dot-relative names are not
    // looked for in the other include directories.
    if (plain_dir && (name[0] == '/' || dot_relative(name)) && include_has_current_dir(e->include_list))
        return nullptr;
    size_t len = std::strlen(name);
    if (len >= ENGINE_NAME_MAX) return nullptr;
    const char* slash = std::strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    if (!*base) return nullptr;
    char part[ENGINE_NAME_MAX] = "";  // the name's directory part as written
    char dpart[ENGINE_NAME_MAX] = "";  // ... without leading "./" pairs
    if (slash) {
        // For "/a" the general branch would copy zero characters and lose the root, so the root is
        // set by hand.
        if (slash == name) {
            std::strcpy(part, "/");
            std::strcpy(dpart, "/");
        } else {
            std::memcpy(part, name, static_cast<size_t>(slash - name));
            part[slash - name] = 0;
            const char* p = skip_dot_slash(part);
            // For "./a" the folder part is a lone ".", which has no slash for skip_dot_slash to
            // remove; it means the top folder, written "".
            if (!std::strcmp(p, ".")) p = "";
            std::snprintf(dpart, sizeof dpart, "%s", p);
        }
    }
    char physical[ENGINE_NAME_MAX];
    const char* virt = nullptr;
    if (plain_dir) {
        size_t dl = std::strlen(dir);
        const char* sep = dpart[0] && dir[dl - 1] != '/' ? "/" : "";
        int n = std::snprintf(physical, sizeof physical, "%s%s%s", dir, sep, dpart);
        if (n < 0 || n >= ENGINE_NAME_MAX) return nullptr;
    } else {
        std::snprintf(physical, sizeof physical, "%s", dpart);
        // The editor's files take part only when the name is searched as it is or in the current
        // directory, and never for an absolute name.
        virt = name[0] == '/' ? nullptr : dpart;
    }
    char matched[ENGINE_NAME_MAX];
    if (!cf_match(e, physical, virt, base, matched)) return nullptr;
    if (std::strlen(matched) + std::strlen(dpart) + 1 >= ENGINE_NAME_MAX) return nullptr;
    // A name that does not fit is not found, never cut short ("./" pairs make part longer).
    const int n = slash ? std::snprintf(out, ENGINE_NAME_MAX, "%s/%s", part[0] == '/' && !part[1] ? "" : part, matched)
                        : std::snprintf(out, ENGINE_NAME_MAX, "%s", matched);
    if (n < 0 || n >= ENGINE_NAME_MAX) return nullptr;
    return out;
}

}  // namespace

// Returns a path to open, which is either name or buffer. Null has two meanings, told apart by
// failed_flag: unset when a case variant exists or the name is too long to remember, set when no
// place has the name in any case.
const char* lookup_path(tex_engine* e, const char* name, char buffer[ENGINE_NAME_MAX], qvl_stat_t* status) {
    e->failed_flag = false;
    char variant[ENGINE_NAME_MAX];
    for (const char* dir : search_places(e, name)) {
        const char* c = candidate(dir, name, buffer);
        if (!c) continue;
        if (regular_readable(c, status)) return c;
        // A case variant in an earlier place ends the search, even if a later place has the exact
        // name. If "a" holds "Fig.pdf" and "b" holds "fig.pdf", asking for "fig.pdf" gives null
        // here, and casefold_lookup then gives "Fig.pdf".
        if (cf_in_dir(e, dir, name, variant)) return nullptr;
    }
    if (std::strlen(name) < ENGINE_NAME_MAX) {
        std::snprintf(e->failed_name, sizeof e->failed_name, "%s", name);
        e->failed_generation = e->fs_generation;
        e->failed_flag = true;
    }
    return nullptr;
}

// Gives the respelled name, still without its include directory. A full miss just recorded by
// lookup_path for the same name and generation is answered without searching again; the record
// serves one call.
const char* casefold_lookup(tex_engine* e, const char* name, char out[ENGINE_NAME_MAX]) {
    if (e->failed_flag && e->failed_generation == e->fs_generation && !std::strcmp(e->failed_name, name)) {
        e->failed_flag = false;
        return nullptr;
    }
    for (const char* dir : search_places(e, name))
        if (cf_in_dir(e, dir, name, out)) return out;
    return nullptr;
}

// True when a "./" name should be read from an include directory listed before the current one;
// out then gets the name without its "./". Every call that passes the first test also becomes the
// remembered request.
bool literal_as_written(tex_engine* e, const channel_query* q, char out[ENGINE_NAME_MAX]) {
    const char* name = q->path;
    size_t ll = std::strlen(e->literal_name);
    // The same file id asking for the previous name plus an extension, "./intro" and then
    // "./intro.tex", is a follow-up try: it is refused, and "./intro" stays remembered.
    if (q->fid == e->literal_file_id && ll && !std::strncmp(name, e->literal_name, ll) && name[ll] == '.' &&
        !std::strchr(name + ll, '/'))
        return false;
    e->literal_file_id = q->fid;
    std::snprintf(e->literal_name, sizeof e->literal_name, "%s", name);
    if (!std::strcmp(name, e->document_name) || q->kind != qvwire::KIND_TEX ||
        !include_has_current_dir(e->include_list) || std::strncmp(name, "./", 2) != 0)
        return false;
    const char* rest = name + 2;
    while (*rest == '/') rest++;
    if (!*rest || std::strlen(rest) >= ENGINE_NAME_MAX) return false;
    char path[ENGINE_NAME_MAX];
    // The list is a run of null-terminated strings ended by an empty one. The walk stops at the
    // current directory, since only places ahead of it can take precedence.
    for (const char* d = e->include_list; *d && !is_current(d); d += std::strlen(d) + 1) {
        int n = std::snprintf(path, sizeof path, "%s/%s", d, rest);
        if (n < 0 || n >= ENGINE_NAME_MAX) continue;
        if (regular_readable(path, nullptr)) {
            std::snprintf(out, ENGINE_NAME_MAX, "%s", rest);
            return true;
        }
    }
    return false;
}

// Entries by their name with the last component folded: names that fold alike in the
// same folder share a key. It catches up with the file table through the table's
// creation order, so each entry is folded once, whatever the table's size.
struct fold_index {
    // The entries belong to the file table; freeing the index leaves them alone.
    std::unordered_map<std::string, std::vector<fileentry*>> twins;
    int32_t indexed = 0;  // entries of the file table's creation order already in twins
};

namespace {

// The folder part keeps its case: with the ASCII rule, "./Sec/Fig.PDF" gives "Sec/fig.pdf".
std::string twin_key(const tex_engine* e, const char* path) {
    std::string key = skip_dot_slash(path);
    size_t slash = key.rfind('/');
    for (size_t i = slash == std::string::npos ? 0 : slash + 1; i < key.size(); i++)
        key[i] = static_cast<char>(e->fold(static_cast<unsigned char>(key[i])));
    return key;
}

// Created on first use, and again after engine_free_fold_index, when counting from zero folds the
// whole table anew under the current rule.
fold_index* caught_up_folds(tex_engine* e) {
    if (!e->folds) e->folds = new fold_index;
    fold_index* index = e->folds;
    for (; index->indexed < e->fs->count; index->indexed++) {
        fileentry* f = filesystem_entry_at(e->fs, index->indexed);
        if (!f->role) index->twins[twin_key(e, f->path)].push_back(f);  // the engine's own outputs have no name
    }
    return index;
}

}  // namespace

fileentry* engine_find_file(qvl_engine* engine, qvl_ctx* ctx, const char* path) {
    tex_engine* e = as_tex_engine(engine);
    fileentry* entry = filesystem_lookup(e->fs, path);
    if (entry && entry->editor) return entry;
    // The name may be about to appear, so cached listings and the remembered miss of lookup_path
    // must stop being valid.
    e->fs_generation++;
    if (!entry) entry = filesystem_lookup_or_create(ctx, e->fs, path);
    // Names the engine asked for and found missing, that fold like this one in the same
    // folder, may now resolve to it.
    std::vector<fileentry*> stale;
    for (fileentry* f : caught_up_folds(e)->twins[twin_key(e, entry->path)]) {
        e->twin_checks++;
        // Only names the engine has seen and that have no contents from any source are affected;
        // one that already resolved keeps its file.
        if (f == entry || f->seen < 0 || f->engine || f->editor || f->disk) continue;
        stale.push_back(f);
    }
    // Run after the scan, so that file_changed is not called while the index's own list is being
    // walked.
    for (fileentry* f : stale) {
        std::fprintf(stderr, "[casefold] %s appeared: re-resolving %s\n", path, f->path);
        file_changed(e, ctx, f, 0);
    }
    return entry;
}

void engine_free_fold_index(tex_engine* e) {
    delete e->folds;
    e->folds = nullptr;
}

// Each slot is left zeroed, so the cache can be filled again afterwards.
void engine_free_dir_cache(tex_engine* e) {
    for (int32_t i = 0; i < e->dir_count; i++) free_listing(&e->dirs[i]);
    e->dir_count = 0;
}
