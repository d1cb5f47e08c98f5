// Forward search: a source position (file and line) to a page and a point.
//
// The target waits in the index until a complete page holds it. Each call
// resumes where the last one stopped: first the "Input:" lines not compared
// yet, then the complete pages from the cursor, so every page is parsed once
// per target. A result is announced whenever it improves; the target is
// cleared at the first record at or past its line, or once its file has been
// read completely and the page that was being built then is complete.
#include <cstdio>
#include <cstring>

#include "file_changes.h"
#include "qvcommon/synctex_records.h"
#include "synctex.h"

namespace {

using qvsynctex::record;

// The line starting at `at`, without its line feed.
void line_at(const char* text, int32_t limit, int32_t at, const char** begin, const char** end) {
    const void* lf = std::memchr(text + at, '\n', static_cast<size_t>(limit - at));
    *begin = text + at;
    *end = lf ? static_cast<const char*>(lf) : text + limit;
}

// The path of the "Input:" line at `at`.
bool input_path(const char* text, int32_t limit, int32_t at, const char** path, size_t* n) {
    const char *b, *e;
    line_at(text, limit, at, &b, &e);
    if (e - b < 6) return false;
    const char* colon = static_cast<const char*>(std::memchr(b + 6, ':', static_cast<size_t>(e - b - 6)));
    if (!colon) return false;
    *path = colon + 1;
    *n = static_cast<size_t>(e - colon - 1);
    return true;
}

// Whether the "Input:" line at `at` names the target's file. The engine names
// inputs absolutely, with "/./" before a name found in its working directory
// (the document folder), a stand-in engine may name them relatively: both are
// compared as lexically normalised paths relative to the document folder, as
// the target is (links are not resolved).
bool input_is_target(const char* text, int32_t limit, int32_t at, const char* root, const char* target) {
    const char* p;
    size_t n;
    if (!input_path(text, limit, at, &p, &n) || n == 0 || n >= 4096) return false;
    char name[4096], rel[4096];
    std::memcpy(name, p, n);
    name[n] = 0;
    return relative_path(root, name, rel, sizeof rel) && rel[0] && std::strcmp(rel, target) == 0;
}

// Offset of the end record of input i, or -1 when it has none.
int32_t closing_offset(const synctex_index* ix, int i) {
    for (int32_t k = ix->closing_inputs.count - 1; k >= 0; k--)
        if (ix->closing_inputs.data[k] == i) return ix->closing_offsets.data[k];
    return -1;
}

void take(synctex_target& t, int page, const record& r) {
    t.best_page = page;
    t.best_line = r.line;
    t.best_h = r.h;
    t.best_v = r.v;
}

// Searches one complete page. Returns false when a malformed record broke the
// index. Sets *improved when the best moved, *done when the target was reached.
bool search_page(synctex_index* ix, const char* text, int32_t limit, int page, bool* improved, bool* done) {
    synctex_target& t = ix->target;
    int32_t start, end;
    synctex_page_offset(ix, page, &start, &end);
    const int32_t T = t.tag, L = t.line;
    record first;  // the page's first horizontal box
    bool have_first = false, considered = false;
    const char *b, *e;
    line_at(text, limit, start, &b, &e);
    for (int32_t at = static_cast<int32_t>(e - text) + 1; at < end;) {
        line_at(text, limit, at, &b, &e);
        int32_t next = static_cast<int32_t>(e - text) + 1;
        record r;
        if (!qvsynctex::parse_record(b, e, r)) {
            std::fprintf(stderr, "[synctex] Malformed record at byte %d: %.*s\n", at,
                         static_cast<int>(e - b > 64 ? 64 : e - b), b);
            synctex_mark_broken(ix, next);
            return false;
        }
        at = next;
        if (r.kind == qvsynctex::KIND_HBOX_OPEN && !have_first) {
            first = r;
            have_first = true;
            // The page's first box (its headline) carries the line being read
            // when the page was shipped: a line below the target's means the
            // target comes on a later page.
            if (r.tag == T && r.line < L) return true;
            continue;
        }
        if (r.kind < qvsynctex::KIND_CURRENT || r.kind > qvsynctex::KIND_MATH || r.tag != T) continue;
        if (have_first && first.tag == T && r.line == first.line) continue;
        considered = true;
        if (r.line <= L || t.best_page < 0) {
            take(t, page, r);
            *improved = true;
        }
        if (r.line >= L) {
            if (t.best_page != page && page == t.page) {
                take(t, page, r);
                *improved = true;
            }
            *done = true;
            return true;
        }
    }
    if (!considered && have_first && first.tag == T && first.line >= L &&
        (t.best_page < 0 || (t.page >= page && t.best_line == first.line))) {
        take(t, page, first);
        *improved = true;
    }
    return true;
}

}  // namespace

void synctex_set_target(synctex_index* index, const char* path, int line) {
    if (!index) return;
    synctex_target& t = index->target;
    t = synctex_target{};
    t.best_page = -1;
    if (!path) return;
    size_t n = std::strlen(path);
    if (n >= sizeof t.path) return;
    std::memcpy(t.path, path, n + 1);
    t.line = line;
    t.page = 0;
}

bool synctex_has_target(const synctex_index* index) { return index && index->target.path[0]; }

bool synctex_find_target(qvl_ctx*, synctex_index* index, qvl_buffer* bytes, const char* document_dir, int* page,
                         float* x, float* y) {
    if (!index || !bytes || !index->target.path[0] || index->broken_end) return false;
    synctex_target& t = index->target;
    const char* text = reinterpret_cast<const char*>(bytes->data);
    // Only what the index has examined is read: those lines are complete.
    int32_t limit = index->scanned;
    if (static_cast<uint64_t>(limit) > bytes->len) return false;
    while (!t.input_found) {
        if (t.next_input >= index->inputs.count) return false;
        int32_t at = synctex_input_offset(index, t.next_input);
        if (input_is_target(text, limit, at, document_dir, t.path)) {
            t.tag = t.next_input + 1;
            t.input_found = true;
            t.best_page = -1;
            int complete = synctex_page_count(index);
            t.cursor = complete;
            for (int k = 0; k < complete; k++)
                if (index->pages.data[2 * k + 1] >= at) {
                    t.cursor = k;
                    break;
                }
        } else {
            t.next_input++;
        }
    }
    bool improved = false, done = false;
    int complete = synctex_page_count(index);
    while (!done && t.cursor < complete) {
        if (!search_page(index, text, limit, t.cursor, &improved, &done)) return false;
        t.cursor++;
    }
    if (improved) {
        *page = t.best_page;
        *x = static_cast<float>(t.best_h);
        *y = static_cast<float>(t.best_v);
    }
    if (done) {
        t.path[0] = 0;
    } else if (synctex_input_closed(index, t.tag - 1) && t.cursor > 0) {
        // The file was read completely: once the page being built when it
        // ended is complete and searched, no later page can hold the target.
        int32_t closed_at = closing_offset(index, t.tag - 1);
        if (closed_at >= 0 && index->pages.data[2 * (t.cursor - 1) + 1] > closed_at) {
            std::fprintf(stderr, "[synctex] target %s:%d dropped: its file has been read\n", t.path, t.line);
            t.path[0] = 0;
        }
    }
    return improved;
}
