// The editor's file commands applied to the file table, the engine names of
// editor paths, the include search order and UTF-16 positions.
#include "file_changes.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"
#include "file_table.h"
#include "platform.h"

namespace {

// Turns editor commands into edits of file-table entries. vfs_keys maps a path to the names the
// engine could use for it, for_each_entry looks each one up, and the command's callback changes
// the entry and passes the first changed byte offset to notify_file_changes. Entries carry state
// between commands: a close sets `closed`, so the next open notifies even for equal text, and a
// register sets `promised`, so the open that creates the editor copy skips the notification. The
// qvl_search functions walk the include list forwards, from a name to candidate paths, while
// vfs_keys works backwards from a path to names; both read the list as NUL-separated strings ended
// by an empty one.
enum : int { MAX_DIRS = 64 };

bool is_dot_entry(const char* entry) { return std::strcmp(entry, ".") == 0 || std::strcmp(entry, "./") == 0; }

bool is_regular(const std::string& path) {
    qvl_stat_t st;
    return qvl_stat(path.c_str(), &st) == 0 && qvl_stat_is_reg(&st);
}

bool ascii_equal_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; a++, b++) {
        char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// An empty dir yields the bare name, and a dir that already ends in a slash gets no second one, so
// "/" and "a.tex" give "/a.tex".
std::string join(const std::string& dir, const char* name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Whether `dir` hides `candidate` from the engine: it holds that file, or
// (with search) a readable file whose name differs only in ASCII case.
bool shadows(const std::string& dir, const char* candidate, bool search) {
    // A joined path of VFS_SCRATCH_SIZE bytes or more is not tested for an exact match.
    std::string full = join(dir, candidate);
    if (full.size() < VFS_SCRATCH_SIZE && is_regular(full)) return true;
    if (!search) return false;
    // The case-insensitive scan covers the last component alone: for "ch/A.tex" it lists the
    // directory "ch" under dir and compares entries with "A.tex", so "ch" itself must match as
    // spelled.
    const char* slash = std::strrchr(candidate, '/');
    std::string sub = slash ? join(dir, std::string(candidate, static_cast<size_t>(slash - candidate)).c_str()) : dir;
    const char* last = slash ? slash + 1 : candidate;
    qvl_dir* d = qvl_opendir(sub.c_str());
    if (!d) return false;
    bool found = false;
    while (const char* name = qvl_readdir_name(d)) {
        // An exact match is skipped because the test above has already dealt with it; if that name
        // were a directory, it must not count as hiding the candidate.
        if (std::strlen(name) >= 1024 || std::strcmp(name, last) == 0 || !ascii_equal_ignoring_case(name, last))
            continue;
        std::string f = join(sub, name);
        if (is_regular(f) && qvl_access_read(f.c_str()) == 0) {
            found = true;
            break;
        }
    }
    qvl_closedir(d);
    return found;
}

// The path components of an absolute or relative path (runs of slashes count as one).
std::vector<std::string> components(const char* path) {
    std::vector<std::string> out;
    const char* p = path;
    while (*p) {
        while (*p == '/') p++;
        const char* s = p;
        while (*p && *p != '/') p++;
        if (p > s) out.emplace_back(s, static_cast<size_t>(p - s));
    }
    return out;
}

// The part of `path` after `dir` (components compared one by one): null when
// the path is not below dir or nothing remains.
const char* remainder_below(const char* path, const char* dir) {
    // Walks both paths one component at a time, so repeated slashes do not matter and a shared
    // string prefix is not enough: "/docs/a" is not below "/doc", because after "doc" the path
    // goes on with "s". The result points into `path`, so it lives as long as that string.
    const char* p = path;
    const char* d = dir;
    for (;;) {
        while (*d == '/') d++;
        if (!*d) break;
        while (*p == '/') p++;
        const char* de = d;
        while (*de && *de != '/') de++;
        size_t n = static_cast<size_t>(de - d);
        if (std::strncmp(p, d, n) != 0 || (p[n] != '/' && p[n] != '\0')) return nullptr;
        p += n;
        d = de;
    }
    // After a match p stands on a slash or on the end of the path; the end means path and dir are
    // the same, so nothing remains. When dir has no components, as with "/", p has not moved and
    // the whole path counts as the remainder.
    if (*p != '/' && p != path) return nullptr;
    while (*p == '/') p++;
    return *p ? p : nullptr;
}

bool already_key(const char* const* keys, int n, const char* candidate) {
    for (int i = 0; i < n; i++)
        if (std::strcmp(keys[i], candidate) == 0) return true;
    return false;
}

// The path with its common directory prefix with the root removed, for messages.
const char* outside_name(const char* path, const char* root) {
    if (path[0] != '/' || !root) return path;
    // `cut` remembers the last slash both strings share, so a partly matching component is kept
    // whole: "/home/u/data.bib" against the root "/home/u/doc" agrees up to "/home/u/d" but is cut
    // to "data.bib".
    size_t i = 0, cut = 0;
    for (; path[i] && path[i] == root[i]; i++)
        if (path[i] == '/') cut = i;
    // The loop stops where the root ends, before it can count the slash that follows in the path,
    // so a root matched as a whole is cut here.
    if (root[i] == '\0' && (path[i] == '/' || path[i] == '\0')) cut = i;
    const char* p = path + cut;
    while (*p == '/') p++;
    return p;
}

// A new buffer of at least size + 128 bytes holding the text.
qvl_buffer* copy_of(qvl_ctx* ctx, const char* text, int size) {
    // The 128 spare bytes let small insertions go in without a resize each time; realize_change
    // adds the same slack when it has to grow the copy.
    qvl_buffer* b = qvl_buffer_new(ctx, static_cast<size_t>(size) + 128);
    qvl_buffer_append_data(ctx, b, text, static_cast<size_t>(size));
    return b;
}

int common_prefix(const unsigned char* a, size_t na, const unsigned char* b, size_t nb) {
    size_t n = na < nb ? na : nb;
    size_t i = 0;
    while (i < n && a[i] == b[i]) i++;
    return static_cast<int>(i);
}

fileentry* find(const editor_context* ec, const char* key) {
    return ec->engine->cls->find_file(ec->engine, ec->ctx, key);
}

void notify(const editor_context* ec, fileentry* e, int offset) {
    ec->engine->cls->notify_file_changes(ec->engine, ec->ctx, e, offset);
}

// Keys of a command's path; prints the different-root line when there are none.
int command_keys(const editor_context* ec, const char* verb, const char* path, const char** keys, char* scratch,
                 char* buffer, bool search) {
    int n = vfs_keys(ec, path, keys, VFS_MAX_KEYS, scratch, buffer, search);
    if (n == 0)
        std::fprintf(stderr, "[command] %s %s: file has a different root, skipping\n", verb,
                     outside_name(path, ec->document_dir));
    return n;
}

// Offset of the start of line `line` (counted from 0), or -1.
int64_t line_start(const qvl_buffer* b, int32_t line) {
    if (line < 1) return 0;
    int32_t passed = 0;
    for (uint64_t i = 0; i < b->len; i++)
        if (b->data[i] == '\n' && ++passed == line) return static_cast<int64_t>(i) + 1;
    return -1;
}

// Runs `fn(key, entry)` for every key of a command's path that names an entry.
template <class Fn>
void for_each_entry(const editor_context* ec, const char* verb, const char* path, bool search, Fn&& fn) {
    // The keys point into `path` or into these two local buffers, so a callback must not keep a
    // key after it returns.
    const char* keys[VFS_MAX_KEYS];
    char scratch[VFS_SCRATCH_SIZE], buffer[VFS_SCRATCH_SIZE];
    int n = command_keys(ec, verb, path, keys, scratch, buffer, search);
    for (int k = 0; k < n; k++) {
        fileentry* e = find(ec, keys[k]);
        if (e)
            fn(keys[k], e);
        else
            std::fprintf(stderr, "[command] %s %s: file not found, skipping\n", verb, keys[k]);
    }
}

// Turns a change into a byte range of the editor copy; false (with a message)
// when the change does not fit the copy.
bool change_range(const qvl_buffer* b, const editor_command* c, const char* key, int64_t* start, int64_t* length) {
    // The numbers mean different things per kind: start and length in bytes for a plain change,
    // first line and line count for lines, and start line, start char, end line, end char for a
    // range. Lines count from 0 and chars are UTF-16 units. The results may still lie outside the
    // copy; realize_change checks them before it touches any bytes.
    const int32_t* k = c->u.change.numbers;
    const unsigned char* data = b->data;
    const unsigned char* end = b->data + b->len;
    switch (c->u.change.change_kind) {
    case CHANGE_PLAIN:
        *start = k[0];
        *length = k[1];
        return true;
    case CHANGE_LINES: {
        int64_t s = line_start(b, k[0]);
        if (s < 0 || (k[0] >= 1 && b->len == 0)) {
            std::fprintf(stderr, "[command] change line %s: invalid line number, skipping\n", key);
            return false;
        }
        int64_t i = s;
        int32_t lines = 0;
        if (k[1] >= 1) {
            while (i < static_cast<int64_t>(b->len) && lines < k[1])
                if (data[i++] == '\n') lines++;
            if (lines < k[1] && i > s && data[i - 1] != '\n') lines++;  // a last line without a line feed
            if (static_cast<int64_t>(k[1]) - lines > 1) {
                std::fprintf(stderr, "[command] change line %s: invalid line count, skipping\n", key);
                return false;
            }
        }
        *start = s;
        *length = i - s;
        return true;
    }
    case CHANGE_RANGE: {
        int64_t sl = line_start(b, k[0]);
        if (sl < 0 || (k[0] >= 1 && b->len == 0)) {
            std::fprintf(stderr, "[command] change range %s: invalid start line, skipping\n", key);
            return false;
        }
        // For "ab\ncd\n" and the numbers 0, 1, 1, 1 the start is byte 1; the end line starts at
        // byte 3 and its char 1 is byte 4, so the change covers 3 bytes, "b\nc".
        int so = utf16_to_utf8_offset(data + sl, end, k[1]);
        if (so < 0) {
            std::fprintf(stderr, "[command] change range %s: invalid start char, skipping\n", key);
            return false;
        }
        int64_t el = sl;
        // The end line is found by counting on from the start line, so an end line before the
        // start is refused here. An end char before the start char on the same line gives a
        // negative length instead, which realize_change rejects.
        int64_t more = static_cast<int64_t>(k[2]) - k[0];
        bool ok = more >= 0;
        for (int64_t found = 0; ok && found < more;) {
            if (el >= static_cast<int64_t>(b->len)) ok = false;
            else if (data[el++] == '\n') found++;
        }
        if (!ok) {
            std::fprintf(stderr, "[command] change range %s: invalid end line, skipping\n", key);
            return false;
        }
        int eo = utf16_to_utf8_offset(data + el, end, k[3]);
        if (eo < 0) {
            std::fprintf(stderr, "[command] change range %s: invalid end char, skipping\n", key);
            return false;
        }
        *start = sl + so;
        *length = el + eo - *start;
        return true;
    }
    default:
        std::fprintf(stderr, "[command] change %s: invalid range, skipping\n", key);
        return false;
    }
}

void realize_change(editor_context* ec, const char* key, fileentry* e, const editor_command* c) {
    qvl_ctx* ctx = ec->ctx;
    if (!e->editor) {
        std::fprintf(stderr, "[command] change %s: file not opened, skipping\n", key);
        return;
    }
    qvl_buffer* b = e->editor;
    int64_t start = 0, length = 0;
    if (!change_range(b, c, key, &start, &length)) return;
    // This is the check that keeps the moves below inside the copy, and for a plain change it is
    // the first one its numbers meet. The sums are 64-bit, so two large 32-bit numbers cannot wrap
    // past it.
    if (length < 0 || start < 0 || start + length > static_cast<int64_t>(b->len)) {
        std::fprintf(stderr, "[command] change %s: invalid range, skipping\n", key);
        return;
    }
    int64_t text_len = c->u.change.length < 0 ? 0 : c->u.change.length;
    int64_t new_len = static_cast<int64_t>(b->len) - length + text_len;
    // Offsets and lengths are passed on as int, so a copy may not outgrow that range.
    if (new_len > INT32_MAX) {
        std::fprintf(stderr, "[command] change %s: invalid range, skipping\n", key);
        return;
    }
    if (static_cast<uint64_t>(new_len) > b->capacity) qvl_buffer_resize(ctx, b, static_cast<size_t>(new_len) + 128);
    // The tail has to move before the new text is written, or a longer text would overwrite its
    // first bytes. Replacing 1 byte at offset 2 of "abcdef" with "XY" moves "def" from 3 to 4 and
    // gives "abXYdef". The regions can overlap, hence memmove, and b->len must still be the old
    // length here.
    std::memmove(b->data + start + text_len, b->data + start + length, b->len - static_cast<uint64_t>(start + length));
    if (text_len) std::memcpy(b->data + start, c->u.change.text, static_cast<size_t>(text_len));
    b->len = static_cast<uint64_t>(new_len);
    std::fprintf(stderr, "[command] change %s: changed offset %d\n", key, static_cast<int>(start));
    notify(ec, e, static_cast<int>(start));
}

}  // namespace

// ---- keys ------------------------------------------------------------------------

int vfs_keys(const editor_context* ec, const char* path, const char** keys, int max, char* scratch, char* buffer,
             bool search) {
    // Returns how many keys were stored. Keys point into `path`, `scratch` or `buffer`, so all
    // three must outlive them. A relative path is taken as a key already, with no look at the
    // disk.
    if (max < 1) return 0;
    if (path[0] != '/') {
        keys[0] = path;
        return 1;
    }
    const char* root = ec->document_dir;
    bool have_root = root && *root;
    const char* includes = ec->include_list;
    bool dot = include_has_current_dir(includes);

    // Lists the directories in the order the engine searches them: the root comes first when the
    // include list has no "." entry, otherwise it takes the place of each "." entry.
    std::vector<std::string> dirs;
    if (!dot && have_root) dirs.emplace_back(root);
    for (const char* p = includes; p && *p && dirs.size() < MAX_DIRS; p += std::strlen(p) + 1) {
        if (is_dot_entry(p)) {
            if (have_root) dirs.emplace_back(root);
        } else {
            dirs.emplace_back(p);
        }
    }
    if (dirs.size() > MAX_DIRS) dirs.resize(MAX_DIRS);

    int n = 0;
    for (size_t j = 0; j < dirs.size() && n < max; j++) {
        std::string d = dirs[j];
        while (d.size() > 1 && d.back() == '/') d.pop_back();
        const char* rest;
        if (d == "/") {
            rest = path;
        } else {
            // The character after the prefix must be a slash, so "/doc" does not claim
            // "/docs/a.tex".
            if (std::strncmp(path, d.c_str(), d.size()) != 0 || path[d.size()] != '/') continue;
            rest = path + d.size();
        }
        while (*rest == '/') rest++;
        if (!*rest || already_key(keys, n, rest)) continue;
        bool hidden = false;
        // A name reaches this file only if no earlier directory answers to it first. With the root
        // "/doc" and then "/doc/sub", the path "/doc/sub/a.tex" gives "sub/a.tex", and also
        // "a.tex" unless "/doc/a.tex" exists.
        for (size_t k = 0; k < j && !hidden; k++) hidden = shadows(dirs[k], rest, search);
        if (!hidden) keys[n++] = rest;
    }

    const char* inside = have_root ? remainder_below(path, root) : nullptr;
    if (inside && n < max && dot && std::strlen(inside) + 2 < VFS_SCRATCH_SIZE) {
        // The search for "./name" visits the entries after the first "." entry.
        bool hidden = false;
        bool after_dot = false;
        for (const char* p = includes; p && *p && !hidden; p += std::strlen(p) + 1) {
            if (is_dot_entry(p)) {
                // A second "." entry would find this very file, so directories after it cannot
                // hide it.
                if (after_dot) break;
                after_dot = true;
                continue;
            }
            if (after_dot) hidden = is_regular(join(p, inside));
        }
        std::snprintf(scratch, VFS_SCRATCH_SIZE, "./%s", inside);
        if (!hidden && !already_key(keys, n, scratch)) keys[n++] = scratch;
    }

    // A file outside the root gets a name that climbs out of it: with the root "/home/u/doc",
    // "/home/u/lib/a.sty" shares two components, needs one step up and becomes "../lib/a.sty". The
    // comparison is lexical, so symbolic links and ".." inside the paths are not resolved.
    if (have_root && root[0] == '/' && n < max && !remainder_below(path, root)) {
        std::vector<std::string> rc = components(root);
        std::vector<std::string> pc = components(path);
        size_t shared = 0;
        while (shared < rc.size() && shared < pc.size() && rc[shared] == pc[shared]) shared++;
        size_t up = rc.size() - shared;
        std::string rest;
        for (size_t i = shared; i < pc.size(); i++) rest += (i > shared ? "/" : "") + pc[i];
        // `up` is 0 when the path is the root itself and `rest` is empty when it is a directory
        // above the root; neither gets a key. The size test leaves one byte for the terminating
        // NUL.
        if (up > 0 && !rest.empty() && 3 * up + rest.size() <= VFS_SCRATCH_SIZE - 1) {
            std::string key;
            for (size_t i = 0; i < up; i++) key += "../";
            key += rest;
            std::memcpy(buffer, key.c_str(), key.size() + 1);
            if (!already_key(keys, n, buffer)) keys[n++] = buffer;
        }
    }
    return n;
}

int editor_vfs_keys(const editor_context* ec, const char* path, const char** keys, int max, char* scratch,
                    char* buffer) {
    return vfs_keys(ec, path, keys, max, scratch, buffer, true);
}

// ---- search order ------------------------------------------------------------------

bool include_has_current_dir(const char* includes) {
    for (const char* p = includes; p && *p; p += std::strlen(p) + 1)
        if (is_dot_entry(p)) return true;
    return false;
}

// Sets up the order that qvl_search_next_place then walks: the name itself first, the include
// entries, or the name itself last. The iterator stores pointers to the name and the list, so both
// must outlive it.
void qvl_search_begin(qvl_search_iter* iter, const char* includes, const char* name) {
    iter->name = name;
    iter->dot = include_has_current_dir(includes);
    iter->name_last = false;
    iter->name_first = false;
    iter->next_include = nullptr;
    const char* first = (includes && *includes) ? includes : nullptr;
    if (name[0] == '/') {
        iter->name_first = true;
        return;
    }
    bool relative_dot = std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
                        std::strncmp(name, "./", 2) == 0 || std::strncmp(name, "../", 3) == 0;
    // With a "." entry in the list, "./x" tries the entries after the first "." and then the name
    // as given, while ".", ".." and "../x" go straight to the name as given.
    if (iter->dot && relative_dot) {
        iter->name_last = true;
        if (std::strncmp(name, "./", 2) == 0) {
            // The scan needs no check for the end of the list because iter->dot has already shown
            // that it holds a "." entry.
            const char* p = includes;
            while (*p && !is_dot_entry(p)) p += std::strlen(p) + 1;
            p += std::strlen(p) + 1;  // past the first "." entry
            iter->next_include = *p ? p : nullptr;
        }
        return;
    }
    // Without a "." entry the current directory is searched implicitly and first; with one, it is
    // searched at that entry's position.
    iter->name_first = !iter->dot;
    iter->next_include = first;
}

bool qvl_search_next_place(qvl_search_iter* iter, const char** dir) {
    // Each flag is cleared as it is used, so each place comes up once. A null dir with a true
    // result means the name as it stands; the end of the search is the false result.
    if (iter->name_first) {
        iter->name_first = false;
        *dir = nullptr;
    } else if (iter->next_include) {
        *dir = iter->next_include;
        iter->next_include += std::strlen(*dir) + 1;
        if (!*iter->next_include) iter->next_include = nullptr;
    } else if (iter->name_last) {
        iter->name_last = false;
        *dir = nullptr;
    } else {
        return false;
    }
    return true;
}

bool qvl_search_next(qvl_search_iter* iter, char* out, size_t out_size) {
    const char* entry;
    while (qvl_search_next_place(iter, &entry)) {
        std::string candidate;
        if (!entry) {
            candidate = iter->name;
        } else {
            const char* name = iter->name;
            // A leading "./" is dropped before joining, so the entry "lib" and the name "./x" give
            // "lib/x" and not "lib/./x".
            if (name[0] == '.' && name[1] == '/') {
                name += 2;
                while (*name == '/') name++;
            }
            candidate = join(entry, name);
        }
        // A candidate that does not fit is passed over, never truncated, since a cut path could
        // name another file.
        if (candidate.size() < out_size) {
            std::memcpy(out, candidate.c_str(), candidate.size() + 1);
            return true;
        }
    }
    return false;
}

// ---- positions ------------------------------------------------------------------------

int utf16_to_utf8_offset(const unsigned char* line_start, const unsigned char* end, int units) {
    // At the end of the text column 0 is still a valid position, which allows an insertion after
    // the last line feed. Column 0 also returns before the line feed check below, so it is valid
    // on an empty line.
    if (line_start >= end) return units == 0 ? 0 : -1;
    if (units == 0) return 0;
    if (units < 0) {
        std::fputs("[error] Invalid UTF-16 range: pointing in the middle of a surrogate pair\n", stderr);
        return -1;
    }
    const unsigned char* p = line_start;
    bool warned = false;
    int64_t u = units;
    for (;;) {
        if (p >= end) {
            std::fputs("[error] Invalid UTF-16 range: pointing past end of buffer\n", stderr);
            return -1;
        }
        unsigned char c = *p;
        if (c == '\n') {
            std::fputs("[error] Invalid UTF-16 range: pointing past end of line\n", stderr);
            return -1;
        }
        int bytes = 1, take = 1;
        // A stray continuation byte is stepped over but counts as no unit, and the warning is
        // printed once per call.
        if (c >= 0x80 && c <= 0xBF) {
            take = 0;
            if (!warned) std::fputs("[warning] UTF-16 range: unexpected continuation byte\n", stderr);
            warned = true;
        } else if (c >= 0xC0 && c <= 0xDF) {
            bytes = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            bytes = 3;
        } else if (c >= 0xF0) {
            bytes = 4;
            // Code points in four bytes take two UTF-16 units. In "a😀b", 3 units end at byte 5,
            // while 2 units would split the pair: the count goes from 1 to -1 and the call fails.
            take = 2;
        }
        if (end - p < bytes) {
            std::fputs("[error] Invalid UTF-16 range: pointing past end of buffer\n", stderr);
            return -1;
        }
        for (int i = 1; i < bytes; i++)
            if (p[i] == '\n') {
                std::fputs("[error] Broken UTF-8 encoding: line return in the middle of a codepoint\n", stderr);
                return -1;
            }
        p += bytes;
        u -= take;
        // Testing for zero right after each character lets a position just before a line feed or
        // at the end of the text succeed; asking for one more unit is what fails.
        if (u == 0) return static_cast<int>(p - line_start);
        if (u < 0) {
            std::fputs("[error] Invalid UTF-16 range: pointing in the middle of a surrogate pair\n", stderr);
            return -1;
        }
    }
}

int find_diff(const qvl_buffer* buffer, const unsigned char* bytes, int size) {
    size_t len = buffer ? static_cast<size_t>(buffer->len) : 0;
    // The result is the length of the common prefix, so "abc" against "abcd" gives 3. It shows
    // equality only together with equal lengths, which is why callers compare both. A null buffer
    // counts as empty and gives 0.
    int i = common_prefix(buffer ? buffer->data : nullptr, len, bytes, size < 0 ? 0 : static_cast<size_t>(size));
    std::fprintf(stderr, "i:%d len:%d size:%d\n", i, static_cast<int>(len), size);
    return i;
}

// ---- commands ----------------------------------------------------------------------------

void interpret_open(editor_context* ec, const char* path, const char* text, int length) {
    qvl_ctx* ctx = ec->ctx;
    if (length < 0) length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for_each_entry(ec, "open", path, true, [&](const char* key, fileentry* e) {
        bool was_closed = e->closed;
        e->closed = 0;
        int offset;
        int64_t old_len;
        if (e->editor) {
            std::fprintf(stderr, "[command] open %s: known file, updating\n", key);
            old_len = static_cast<int64_t>(e->editor->len);
            // The comparison has to come before the copy below, which overwrites the old text.
            offset = find_diff(e->editor, bytes, length);
            bool unchanged = old_len == length && offset == length;
            if (static_cast<uint64_t>(length) > e->editor->capacity)
                qvl_buffer_resize(ctx, e->editor, static_cast<size_t>(length) + 128);
            if (length) std::memcpy(e->editor->data, text, static_cast<size_t>(length));
            e->editor->len = static_cast<uint64_t>(length);
            if (unchanged) {
                std::fprintf(stderr, "[command] open %s: unchanged\n", key);
                return;
            }
        } else {
            std::fprintf(stderr, "[command] open %s: new file\n", key);
            e->editor = copy_of(ctx, text, length);
            // Before the first open the engine could have read the disk contents, so the new text
            // is compared with those.
            if (e->disk) {
                old_len = static_cast<int64_t>(e->disk->len);
                offset = find_diff(e->disk, bytes, length);
            } else {
                if (e->seen < 0) return;
                offset = 0;
                // A length of -1 equals no real length, so even an empty text opened for an entry
                // without a disk copy is reported as a change.
                old_len = -1;
            }
            // The engine's read of a promised file is held until the text arrives, so storing the
            // copy is enough here and no change is announced.
            if (e->promised) {
                std::fprintf(stderr, "[command] open %s: resolving deferred query\n", key);
                return;
            }
        }
        // After a close the engine is notified even when the text equals the disk copy; the offset
        // can then be the full length.
        if (offset == length && old_len == length && !was_closed) {
            std::fprintf(stderr, "[command] open %s: content has not changed\n", key);
        } else {
            std::fprintf(stderr, "[command] open %s: %schanged offset is %d\n", key,
                         was_closed ? "reopened after a close, " : "", offset);
            notify(ec, e, offset);
        }
    });
}

void interpret_close(editor_context* ec, const char* path) {
    qvl_ctx* ctx = ec->ctx;
    for_each_entry(ec, "close", path, false, [&](const char* key, fileentry* e) {
        if (!e->editor) {
            std::fprintf(stderr, "[command] close %s: file not opened, skipping\n", key);
            return;
        }
        int offset = 0;
        bool unchanged = false;
        if (e->disk) {
            // Without the editor copy the disk contents count again, so the change starts where
            // the two first differ. If the file has vanished, the cached contents and status are
            // dropped and the change starts at 0.
            if (is_regular(path)) {
                offset = find_diff(e->disk, e->editor->data, static_cast<int>(e->editor->len));
                unchanged = e->disk->len == e->editor->len && static_cast<uint64_t>(offset) == e->disk->len;
            } else {
                std::fprintf(stderr, "[command] close %s: the file is gone from disk\n", key);
                fileentry_set_fs_data(ctx, e, nullptr);
                std::memset(&e->disk_status, 0, sizeof e->disk_status);
                e->gone = 1;
            }
        }
        // The drop must come after the comparison above, which still reads the editor copy, and
        // before the notification, so that the engine already sees the entry without it.
        qvl_buffer_drop(ctx, e->editor);
        e->editor = nullptr;
        e->closed = 1;
        if (unchanged) {
            std::fprintf(stderr, "[command] close %s: closing, content has not changed\n", key);
        } else {
            std::fprintf(stderr, "[command] close %s: closing, changed offset %d\n", key, offset);
            notify(ec, e, offset);
        }
    });
}

void interpret_change(editor_context* ec, const editor_command* change) {
    for_each_entry(ec, "change", change->u.change.path, true,
                   [&](const char* key, fileentry* e) { realize_change(ec, key, e, change); });
}

void interpret_register(editor_context* ec, const char* path) {
    for_each_entry(ec, "register", path, true, [&](const char* key, fileentry* e) {
        // Only entries the lookup returns can be marked; the mark then changes how interpret_open
        // treats the first text for that entry.
        e->promised = 1;
        std::fprintf(stderr, "[command] register %s: marked as promised\n", key);
    });
}

void flush_changes(editor_context*) {}
// Returns false for a path outside the root. A relative path is taken as relative to the root
// already and is just normalised; the disk is not consulted. With the root "/doc",
// "/doc/ch/../a.tex" becomes "a.tex", and the root itself becomes an empty string.
bool relative_path(const char* root, const char* path, char* out, size_t out_size) {
    std::string rest;
    if (path[0] == '/') {
        size_t n = std::strlen(root);
        while (n > 1 && root[n - 1] == '/') n--;
        // The extra case is for the root "/", where the character after the prefix belongs to the
        // first component and is not a slash.
        if (std::strncmp(path, root, n) != 0 || (path[n] != '/' && !(n == 1 && root[0] == '/'))) return false;
        rest = path + n;
    } else {
        rest = path;
    }
    // Normalise lexically; a ".." that climbs above the root is outside it.
    std::vector<std::string> parts;
    size_t pos = 0;
    // The bound includes the size itself so that the piece after the last slash is handled too;
    // when that piece is empty it is skipped.
    while (pos <= rest.size()) {
        size_t slash = rest.find('/', pos);
        if (slash == std::string::npos) slash = rest.size();
        std::string part = rest.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    std::string joined;
    for (size_t i = 0; i < parts.size(); i++) joined += (i ? "/" : "") + parts[i];
    if (joined.size() + 1 > out_size) {
        // Too long for the caller's buffer: report the length through an empty result.
        if (out_size) out[0] = '\0';
        return true;
    }
    std::memcpy(out, joined.c_str(), joined.size() + 1);
    return true;
}
