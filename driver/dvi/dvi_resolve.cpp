// Figure and font name resolution.
#include "dvi_resolve.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "providers_link.h"

// Turns a figure or font name from a document into the path of a readable file. The directories
// and the tree switch are process-wide state, set through dvi_resolve_figure_set_dirs and
// dvi_resolve_allow_tree before names are resolved. resolve_named picks the search order,
// resolve_in_dir tries one directory, first exactly and then ignoring case, and the TeX tree comes
// last if allowed. A name that is found nowhere is returned unchanged, so callers get the name
// back rather than an error.
bool resolve_tree = false;
bool resolve_quiet = false;

namespace {

std::string* doc_dir = nullptr;              // none when unset or empty
std::vector<std::string>* includes = nullptr;  // in order; "." and "./" stand for doc_dir

// The last answer noted for a name, kept so that a repeated lookup does not print the same message
// again.
struct answered_name {
    std::string name, answer;
};
std::vector<answered_name>& answers() {
    static auto* list = new std::vector<answered_name>;
    return *list;
}

const char* doc_directory() { return doc_dir ? doc_dir->c_str() : ""; }

bool is_dot_entry(const std::string& e) { return e == "." || e == "./"; }

bool has_dot_entry() {
    if (!includes) return false;
    for (const std::string& e : *includes)
        if (is_dot_entry(e)) return true;
    return false;
}

// Folds ASCII letters only; bytes of other characters must match exactly.
unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool equal_folded(const char* a, const char* b) {
    for (; *a && *b; a++, b++)
        if (fold(*a) != fold(*b)) return false;
    // True only if both strings ended together, so "fig" does not match "fig1".
    return *a == *b;
}

}  // namespace

void dvi_resolve_figure_set_dirs(const char* dir, const char* list) {
    // New directories switch the tree off, so dvi_resolve_allow_tree must be called after this
    // function, not before.
    resolve_tree = false;
    delete doc_dir;
    doc_dir = dir && *dir ? new std::string(dir) : nullptr;
    if (!includes) includes = new std::vector<std::string>;
    includes->clear();
    // The list is a run of NUL-terminated strings closed by an empty one: "a", NUL, "b", NUL, NUL
    // gives the entries "a" and "b".
    for (const char* p = list; p && *p; p += std::strlen(p) + 1) includes->emplace_back(p);
}

void dvi_resolve_allow_tree(bool allowed) { resolve_tree = allowed; }

int resolve_join(const char* dir, const char* name, char* out) {
    const size_t d = std::strlen(dir), n = std::strlen(name);
    const bool slash = d > 0 && dir[d - 1] != '/';
    // Counts the slash and the final NUL: "fig" and "a.pdf" need 3 + 1 + 5 + 1 = 10 bytes. If they
    // do not fit, out is left untouched.
    if (d + (slash ? 1 : 0) + n + 1 > RESOLVE_PATH_MAX) return 0;
    // The name goes first, because writing the directory first could overwrite a name that lies in
    // out.
    std::memmove(out + d + (slash ? 1 : 0), name, n + 1);  // name may lie in out
    if (out != dir) std::memmove(out, dir, d);
    if (slash) out[d] = '/';
    return 1;
}

// Directories and unreadable files are refused, so the search goes on to the next place.
int resolve_is_regular(const char* path) {
    qvl_stat_t st;
    if (qvl_stat(path, &st) != 0 || !qvl_stat_is_reg(&st)) return 0;
    return qvl_access_read(path) == 0 ? 1 : 0;
}

// Only the last component is matched without regard to case; the directory part of rel must be
// spelled as on disk. out is written only once a file has been found.
int resolve_in_dir(const char* dir, const char* rel, char* out) {
    char joined[RESOLVE_PATH_MAX];
    if (resolve_join(dir, rel, joined) && resolve_is_regular(joined)) {
        std::memcpy(out, joined, std::strlen(joined) + 1);
        return 1;
    }
    const char* slash = std::strrchr(rel, '/');
    const std::string part = slash ? std::string(rel, size_t(slash - rel)) : std::string();
    const char* base = slash ? slash + 1 : rel;
    if (!*base) return 0;
    char search[RESOLVE_PATH_MAX];
    if (slash == rel) {
        std::strcpy(search, "/");
    } else if (!part.empty()) {
        if (!resolve_join(dir, part.c_str(), search)) return 0;
    } else if (*dir) {
        if (std::strlen(dir) + 1 > RESOLVE_PATH_MAX) return 0;
        std::strcpy(search, dir);
    } else {
        std::strcpy(search, ".");
    }
    qvl_dir* d = qvl_opendir(search);
    if (!d) return 0;
    std::string winner;
    while (const char* entry = qvl_readdir_name(d)) {
        if (std::strlen(entry) >= 1024 || !equal_folded(entry, base)) continue;
        char candidate[RESOLVE_PATH_MAX];
        if (!resolve_join(search, entry, candidate) || !resolve_is_regular(candidate)) continue;
        // Among several matches the smallest in byte order wins, so the result does not depend on
        // the order of directory entries: "FIG.pdf" comes before "Fig.pdf".
        if (winner.empty() || std::strcmp(entry, winner.c_str()) < 0) winner = entry;
    }
    qvl_closedir(d);
    if (winner.empty()) return 0;
    // Joined to dir rather than search, so an empty dir gives "Fig.pdf" and not "./Fig.pdf".
    const std::string tail = slash == rel ? "/" + winner : part.empty() ? winner : part + "/" + winner;
    return resolve_join(dir, tail.c_str(), out);
}

// Prints a tree answer when it is new or has changed. Other answers are stored silently, and only
// for names already listed, so a name that goes from the tree to a local file and back is reported
// again.
void resolve_note_answer(const char* kind, const char* name, const char* answer, bool from_tree) {
    if (resolve_quiet || !resolve_tree || std::strchr(name, '/')) return;
    for (answered_name& a : answers()) {
        if (a.name != name) continue;
        if (a.answer != answer) {
            if (from_tree) std::fprintf(stderr, "[dvi] %s %s -> %s (TeX tree)\n", kind, name, answer);
            a.answer = answer;
        }
        return;
    }
    if (!from_tree) return;
    std::fprintf(stderr, "[dvi] %s %s -> %s (TeX tree)\n", kind, name, answer);
    answers().push_back({name, answer});
}

// The result is either name itself or out, so it lives only as long as those buffers. NULL, empty
// and overlong names come straight back.
const char* resolve_named(const char* label, const char* name, char* out) {
    if (!name || !*name || std::strlen(name) > RESOLVE_PATH_MAX - 1) return name;
    if (name[0] == '/') {
        if (resolve_is_regular(name)) return name;
        if (resolve_in_dir("", name, out) && std::strcmp(out, name) != 0) {
            if (!resolve_quiet) std::fprintf(stderr, "[dvi] %s %s -> %s (casefold)\n", label, name, out);
            return out;
        }
        return name;
    }
    const bool dot = has_dot_entry();
    const char* search = name;
    if (!dot) {
        // Without a "." entry a leading "./" means nothing, so it is stripped, repeated ones too:
        // ".//./a" becomes "a".
        while (search[0] == '.' && search[1] == '/') {
            search++;
            while (*search == '/') search++;
        }
        if (!*search) return name;
    }
    // The directories in search order; "from_include" marks include directories.
    struct place {
        const char* dir;
        bool from_include;
    };
    // The entries point into doc_dir and includes, which do not change during the call.
    std::vector<place> order;
    const char* doc = doc_directory();
    if (!dot) {
        order.push_back({doc, false});
        if (includes)
            for (const std::string& e : *includes) order.push_back({e.c_str(), true});
    } else if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || std::strncmp(name, "../", 3) == 0) {
        order.push_back({doc, false});
    } else if (std::strncmp(name, "./", 2) == 0) {
        bool after = false;
        for (const std::string& e : *includes) {
            // The test comes before the flag is set, so the first "." entry is itself skipped.
            // With the entries "a", "." and "b", the name "./x" is looked for in "b" and then in
            // the document directory, while plain "x" tries "a", the document directory and "b".
            if (after) order.push_back({is_dot_entry(e) ? doc : e.c_str(), !is_dot_entry(e)});
            if (is_dot_entry(e)) after = true;
        }
        order.push_back({doc, false});
    } else {
        for (const std::string& e : *includes)
            order.push_back({is_dot_entry(e) ? doc : e.c_str(), !is_dot_entry(e)});
    }
    for (const place& p : order) {
        if (!resolve_in_dir(p.dir, search, out)) continue;
        // A hit in an include directory is always reported, one in the document directory only if
        // the path differs from the name asked for.
        if (!resolve_quiet && (p.from_include || (std::strcmp(out, name) != 0 && std::strcmp(out, search) != 0)))
            std::fprintf(stderr, "[dvi] %s %s -> %s\n", label, name, out);
        resolve_note_answer(label, name, out, false);
        return out;
    }
    if (resolve_tree) {
        // The length is checked before the copy, since out holds only RESOLVE_PATH_MAX bytes.
        const char* found = texlive_file_path(name, nullptr);
        if (found && std::strlen(found) < RESOLVE_PATH_MAX && resolve_is_regular(found)) {
            std::strcpy(out, found);
            resolve_note_answer(label, name, out, true);
            return out;
        }
    }
    // Records the miss for a name once found in the tree, so finding it there again is reported.
    resolve_note_answer(label, name, name, false);
    return name;
}

const char* dvi_resolve_figure(const char* name, char* out) { return resolve_named("figure", name, out); }

// Shortens a path to its base name if the tree lookup of that base name leads to the very same
// file; otherwise the full path is returned.
const char* dvi_resolve_figure_report(const char* name, char* out) {
    const char* path = dvi_resolve_figure(name, out);
    if (resolve_tree && path && path[0] == '/') {
        const char* base = std::strrchr(path, '/') + 1;
        const char* found = *base ? texlive_file_path(base, nullptr) : nullptr;
        if (found && std::strcmp(found, path) == 0) return base;
    }
    return path;
}
