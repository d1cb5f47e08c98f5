// The file table: one fileentry for every file name the engine asked about,
// wrote, or the editor sent, in an open-addressing hash table keyed by the
// engine path. Each entry holds up to three versions of the file (disk,
// editor, engine output) and the bookkeeping used to find the first changed
// byte and to roll back.
//
// The engine's own outputs (its terminal output, log, output document and SyncTeX
// file) have entries of their own, keyed by their role as well as their name: no
// lookup by name alone finds them, so a file a document writes or a project holds
// under the same name (\jobname.log, \jobname.xdv, stdout) is another entry and
// never takes their place. Where a read of such a name may still reach the engine's
// own output is engine_answer.cpp's choice.
//
// State (single-threaded: the main loop's thread only)
//
//   An entry is created on first mention and lives as long as the table. Its three
//   versions change independently: `disk` when the file is (re)read from disk, `editor`
//   by the editor's open/change/close (file_changes.cpp), `engine` by what the engine
//   writes (engine_answer.cpp). engine_use goes FILE_UNUSED -> FILE_READ or
//   FILE_WRITTEN as the engine opens it, and back only through the undo log.
//
//   Invariants: every change to an entry's engine side (engine data, held output) or to
//   a file-id cell is logged first (undo_log.h), so a rollback restores what a snapshot
//   saw (a held output as far as it still holds it); `seen` never exceeds the length of
//   the data the engine read; the slot array's capacity is a power of two and at most
//   three quarters full.
#pragma once

#include <cstddef>
#include <cstdint>

#include "context.h"
#include "platform.h"

struct held_output;

struct fileentry {
    char* path;              // the key (after dot-slash removal)
    qvl_stat_t disk_status;  // present when its inode is non-zero
    qvl_buffer* disk;        // bytes read from disk, or null
    struct {
        int32_t type;  // -1: nothing cached
        int32_t page;
        float box[4];
    } figure;
    qvl_buffer* editor;  // the editor's current text, or null
    uint8_t promised;    // the editor registered it: hold the engine's open
    uint8_t closed;      // the editor closed it since its last open
    uint8_t gone;        // found missing from disk
    qvl_buffer* engine;  // what the engine wrote, or null (the head only when held is set)
    held_output* held;   // the terminal output or a log past its head (held_output.h), or null
    uint32_t engine_use; // FILE_UNUSED, FILE_READ or FILE_WRITTEN
    uint32_t log_mark;   // undo-log mark at which engine, its length, engine_use and this were saved
    int32_t seen;        // highest position the engine consumed; -1 never read
    uint8_t seen_all;    // the engine depends on the whole file
    int32_t whole_use;   // read-trace position of the first whole-file question; -1 never
    int32_t role;        // the special cell (FILECELL_*) of the engine's own output it holds; 0 for a named file
};

enum : uint32_t {
    FILE_UNUSED = 0,
    FILE_READ = 1,
    FILE_WRITTEN = 2,
};

struct filesystem_slot {
    uint64_t hash;
    fileentry* entry;
};

struct filesystem {
    int32_t count;
    int32_t capacity;  // a power of two
    filesystem_slot* slots;
    bool keep_dot_slash;
    fileentry** order;  // every entry in the order it was made: order[0 .. count-1]
    int32_t order_capacity;
};

// The controller's table from channel file ids to entries, with one cell each
// for the terminal output, the DVI/XDV output, the SyncTeX output and the log.
// A special cell also keeps the channel id its output was opened under
// (TERMINAL_ID for the terminal): only that id's close ends the role, since a
// document may open the same entry under an id of its own (reading its log back).
// The engine gives an id back at its close and opens another file under it, so a
// role's close also ends its id (FILECELL_CLOSED_ID): the output document and the
// SyncTeX file keep their entry for the pages, but what comes under the id later is
// another file's. An id cell is emptied at the close; a rollback puts back both as a
// snapshot saw them, whichever file the id named then.
struct filecell {
    uint32_t save_mark;  // undo-log mark at which the cell was last saved
    int32_t id;          // special cells: the owning channel id, FILECELL_CLOSED_ID once closed
    fileentry* entry;
};
static_assert(sizeof(filecell) == 16);

enum : int32_t {
    FILECELL_TERMINAL = 1024,
    FILECELL_DOCUMENT = 1025,
    FILECELL_SYNCTEX = 1026,
    FILECELL_LOG = 1027,
    FILECELL_COUNT = 1028,
    // A special cell's id once its output was closed: no channel id is ever this.
    FILECELL_CLOSED_ID = -2,
};

void state_init(filecell table[FILECELL_COUNT]);

filesystem* filesystem_new(qvl_ctx* ctx);
void filesystem_free(qvl_ctx* ctx, filesystem* fs);
void filesystem_keep_dot_slash(filesystem* fs, bool flag);
// The entry of a named file (role 0).
fileentry* filesystem_lookup(filesystem* fs, const char* path);
fileentry* filesystem_lookup_or_create(qvl_ctx* ctx, filesystem* fs, const char* path);
// The entry of the engine's own output in the special cell `role` under this name.
fileentry* filesystem_lookup_role(filesystem* fs, int32_t role, const char* path);
fileentry* filesystem_lookup_or_create_role(qvl_ctx* ctx, filesystem* fs, int32_t role, const char* path);
// Iteration in slot order: start with *position = 0; null at the end.
fileentry* filesystem_scan(filesystem* fs, int32_t* position);
// The entry made index-th (0 <= index < count): indexes over the table can catch up
// with the entries made since they last looked.
fileentry* filesystem_entry_at(const filesystem* fs, int32_t index);

// Reads the whole file (throws code 2 when it cannot be opened) and counts the copy.
qvl_buffer* fileentry_read_disk_copy(qvl_ctx* ctx, const char* path);
void fileentry_drop_disk_copy(qvl_ctx* ctx, qvl_buffer* buffer);
// Replaces the entry's disk copy (the new one may be null).
void fileentry_set_fs_data(qvl_ctx* ctx, fileentry* entry, qvl_buffer* buffer);

// Copy statistics: disk copies ever read, alive, and their total length.
void filesystem_copy_stats(int64_t* reads, int64_t* copies, int64_t* bytes);
