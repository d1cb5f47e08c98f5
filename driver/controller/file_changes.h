// The editor's file commands (open, close, change, register, rescan), applied
// to the file table: an editor path is mapped to the engine names ("keys")
// under which the engine can see the file, each key's entry gets the editor's
// copy or edit, and the first changed byte is reported to the engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "context.h"
#include "editor_commands.h"

struct qvl_engine;
struct fileentry;
struct qvl_buffer;

struct editor_context {
    qvl_ctx* ctx;
    const char* document_dir;  // absolute, canonical directory of the root document
    qvl_engine* engine;
    const char* include_list;  // -I entries, each NUL-ended, the list ended by an empty entry
};

void interpret_open(editor_context* ec, const char* path, const char* text, int length);
void interpret_close(editor_context* ec, const char* path);
void interpret_change(editor_context* ec, const editor_command* change);
void interpret_register(editor_context* ec, const char* path);
// Replays the file commands of this batch after a rescan. Every change is
// applied at once, so there is never anything to replay.
void flush_changes(editor_context* ec);
// `path` relative to `root`; false when it lies outside it.
bool relative_path(const char* root, const char* path, char* out, size_t out_size);

enum : int {
    VFS_SCRATCH_SIZE = 4096,  // each of the two scratch areas of vfs_keys
    VFS_MAX_KEYS = 8,         // keys the commands ask for
};

// The engine names of an editor path: at most `max` keys, pointing into the
// path or into the two scratch areas of VFS_SCRATCH_SIZE bytes. With `search`,
// a name is also shadowed by a file in an earlier directory whose name differs
// only in the case of ASCII letters.
int vfs_keys(const editor_context* ec, const char* path, const char** keys, int max, char* scratch,
             char* buffer, bool search);
int editor_vfs_keys(const editor_context* ec, const char* path, const char** keys, int max, char* scratch,
                    char* buffer);

// Whether a NUL-separated include list (ended by an empty entry; null for none)
// has a "." or "./" entry.
bool include_has_current_dir(const char* includes);

// The order in which an engine name is looked for: the name itself (relative
// to the document's directory), the include entries joined with it, the name
// itself last.
struct qvl_search_iter {
    const char* next_include;  // next include entry to visit, or null
    const char* name;
    bool name_first;
    bool name_last;
    bool dot;  // the include list has a "." or "./" entry
};
void qvl_search_begin(qvl_search_iter* iter, const char* includes, const char* name);
// The next place to look, written to `out`; false when the order is exhausted.
// A candidate that does not fit in out_size bytes is skipped.
bool qvl_search_next(qvl_search_iter* iter, char* out, size_t out_size);
// The same order by place: *dir is the include entry the name is joined with,
// or null for the name itself; false when the order is exhausted.
bool qvl_search_next_place(qvl_search_iter* iter, const char** dir);

// Byte offset from line_start of the position `units` UTF-16 code units further
// on the same line; -1 (with a message on standard error) when there is none.
int utf16_to_utf8_offset(const unsigned char* line_start, const unsigned char* end, int units);
// Length of the common prefix of the buffer and the bytes; prints
// "i:%d len:%d size:%d" on standard error.
int find_diff(const qvl_buffer* buffer, const unsigned char* bytes, int size);
