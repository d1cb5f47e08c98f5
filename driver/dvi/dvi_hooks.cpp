// Resource hooks for TeX Live and tectonic.
#include "dvi_hooks.h"

#include <cstdio>
#include <cstring>

#include "dvi_resolve.h"
#include "providers_link.h"

namespace {

// Both tables are indexed by the RES_ values, so their rows must stay in the order of that enum.
// Neither lookup checks the range; the open functions and dvi_resource_kind_name do so first.
const char* const kind_names[] = {"RES_PDF", "RES_ENC", "RES_MAP", "RES_TFM", "RES_VF", "RES_FONT"};
// A null pointer ends each row, so a row holds at most three suffixes. The RES_PDF row is empty,
// since the open functions send that kind to open_direct.
const char* const extensions[][4] = {
    {nullptr}, {".enc", nullptr}, {".map", nullptr}, {".tfm", nullptr}, {".vf", nullptr},
    {".pfb", ".otf", ".ttf", nullptr},
};

// Besides freeing the directory string, this function's address marks the built-in hooks:
// dvi_hooks_copy compares against it to learn that env is a string it may duplicate.
void default_hooks_free_env(qvl_ctx* ctx, void* env) { qvl_free(ctx, env); }

// A file named by path: absolute as it is, relative under env. Errors become a
// warning and no stream.
qvl_stream* open_direct(qvl_ctx* ctx, const char* env, const char* name) {
    char path[RESOLVE_PATH_MAX];
    if (name[0] == '/') {
        if (std::strlen(name) >= sizeof path) return nullptr;
        std::strcpy(path, name);
    } else if (!resolve_join(env ? env : "", name, path)) {
        return nullptr;
    }
    qvl_stream* stream = nullptr;
    qvl_try(ctx) { stream = qvl_stream_open_file(ctx, path); }
    qvl_catch(ctx) {
        qvl_warn(ctx, "dvi_resmanager_open_file(%s): %s", name, qvl_err_caught_message(ctx));
        stream = nullptr;
    }
    return stream;
}

// The provider's file for the name, with the kind's default extensions tried for
// a name without a dot.
qvl_stream* open_by_name(qvl_ctx* ctx, int kind, const char* name, const char* (*provider)(const char*)) {
    const char* const* exts = extensions[kind];
    const bool dotted = std::strchr(name, '.') != nullptr;
    // A name with a dot gets one pass, exactly as written. Without a dot the row's suffixes are
    // tried in order: "cmr10" as RES_FONT is looked up as cmr10.pfb, then cmr10.otf, then
    // cmr10.ttf, and the first one the provider finds wins.
    for (int i = 0; dotted ? i == 0 : exts[i] != nullptr; i++) {
        char candidate[1024];
        const int n = std::snprintf(candidate, sizeof candidate, "%s%s", name, dotted ? "" : exts[i]);
        // A candidate that did not fit is skipped, because its cut-off form could name another
        // file.
        if (n < 0 || size_t(n) >= sizeof candidate) continue;
        const char* path = provider(candidate);
        if (!path) continue;
        qvl_stream* stream = nullptr;
        qvl_try(ctx) { stream = qvl_stream_open_file(ctx, path); }
        // A file that was found but cannot be opened is an error, while a name not found gives
        // NULL. open_direct differs: it warns and returns NULL in both cases.
        qvl_catch(ctx) { qvl_throw(ctx, QVL_ERR_FILE, "cannot open %s", path); }
        return stream;
    }
    std::fprintf(stderr, "[dvi] open failed: %s (kind %s)\n", name, kind_names[kind]);
    return nullptr;
}

const char* texlive_path(const char* name) { return texlive_file_path(name, nullptr); }
const char* tectonic_path(const char* name) { return qv::providers::tectonic_get_file_path(name); }

qvl_stream* texlive_hooks_open_file(qvl_ctx* ctx, void* env, int kind, const char* name) {
    // The range test must precede the log line, which already indexes kind_names.
    if (kind < RES_PDF || kind > RES_FONT) qvl_throw(ctx, QVL_ERR_MALFORMED, "resource kind %d unknown", kind);
    std::fprintf(stderr, "[dvi] loading %s (kind %s)\n", name, kind_names[kind]);
    const char* dir = static_cast<const char*>(env);
    if (kind == RES_PDF) return open_direct(ctx, dir, name);
    if (kind == RES_FONT) {
        char buffer[RESOLVE_PATH_MAX];
        const char* path = resolve_named("font", name, buffer);
        // A font goes straight to the file when the resolver gave a regular file or an absolute
        // path, or when the name starts with a dot. Other names go on to the TeX Live lookup under
        // the original name, not the resolved one.
        if (resolve_is_regular(path) || path[0] == '/' || name[0] == '.') return open_direct(ctx, dir, path);
    }
    return open_by_name(ctx, kind, name, texlive_path);
}

qvl_stream* tectonic_hooks_open_file(qvl_ctx* ctx, void* env, int kind, const char* name) {
    if (kind < RES_PDF || kind > RES_FONT) qvl_throw(ctx, QVL_ERR_MALFORMED, "resource kind %d unknown", kind);
    std::fprintf(stderr, "[dvi] loading %s (kind %s)\n", name, kind_names[kind]);
    const char* dir = static_cast<const char*>(env);
    // Unlike the TeX Live hooks, no resolver is asked here: only the first character of a font
    // name decides between the direct path and the bundle.
    if (kind == RES_PDF || (kind == RES_FONT && (name[0] == '.' || name[0] == '/'))) return open_direct(ctx, dir, name);
    return open_by_name(ctx, kind, name, tectonic_path);
}

// The record takes over env along with the function pointers, so the argument passed in must not
// be freed separately.
dvi_hooks* heap_hooks(qvl_ctx* ctx, dvi_hooks hooks) {
    auto* h = static_cast<dvi_hooks*>(qvl_malloc(ctx, sizeof(dvi_hooks)));
    *h = hooks;
    return h;
}

}  // namespace

const char* dvi_resource_kind_name(int kind) {
    return kind >= RES_PDF && kind <= RES_FONT ? kind_names[kind] : "(unknown)";
}

dvi_hooks dvi_texlive_hooks(qvl_ctx* ctx, const char* document_dir) {
    return {qvl_strdup(ctx, document_dir ? document_dir : ""), texlive_hooks_open_file, default_hooks_free_env};
}

dvi_hooks* dvi_texlive_hooks_inc(qvl_ctx* ctx, const char* document_dir, const char* include_list) {
    // The resolver is set up as a side effect, outside the returned record. Dropping the record
    // does not undo these settings.
    dvi_resolve_figure_set_dirs(document_dir, include_list);
    dvi_resolve_allow_tree(true);
    return heap_hooks(ctx, dvi_texlive_hooks(ctx, document_dir));
}

dvi_hooks* dvi_tectonic_hooks(qvl_ctx* ctx, const char* document_dir) {
    return heap_hooks(ctx, {qvl_strdup(ctx, document_dir ? document_dir : ""), tectonic_hooks_open_file,
                            default_hooks_free_env});
}

void dvi_free_hooks(qvl_ctx* ctx, dvi_hooks* hooks) {
    // Hooks without a free_env do not own their environment, as with copies of foreign hooks, so
    // it is left untouched and only the pointer is cleared.
    if (hooks && hooks->free_env) hooks->free_env(ctx, hooks->env);
    if (hooks) hooks->env = nullptr;
}

void dvi_drop_hooks(qvl_ctx* ctx, dvi_hooks* hooks) {
    if (!hooks) return;
    dvi_free_hooks(ctx, hooks);
    qvl_free(ctx, hooks);
}

dvi_hooks dvi_hooks_copy(qvl_ctx* ctx, const dvi_hooks* hooks) {
    if (!hooks) return {nullptr, nullptr, nullptr};
    dvi_hooks copy = *hooks;
    // Each copy of the built-in hooks can be freed on its own, in any order. For foreign hooks the
    // pointer is shared, and clearing free_env keeps the copy from releasing what the owner still
    // uses.
    if (copy.free_env == default_hooks_free_env)
        copy.env = qvl_strdup(ctx, hooks->env ? static_cast<const char*>(hooks->env) : "");
    else
        copy.free_env = nullptr;
    return copy;
}
