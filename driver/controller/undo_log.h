// The undo log: old values of the file table's engine-side state (entries'
// engine data, its length and use, their held output with its length and line count;
// the file-id cells; overwritten bytes), recorded the first time each changes after a
// mark, and replayed backwards to roll the driver's view back to the moment a snapshot
// was taken.
//
// State (single-threaded: the engine controller's thread only)
//
//   The log is a byte array of records, each ending with its kind byte ('B' an
//   entry's engine side, 'C' a file-id cell, 'D' overwritten bytes), read backwards.
//   A mark is a length of the log; `mark` is the current one.
//     log_snapshot: mark = the log's length (a snapshot was taken);
//     log_fileentry / log_filecell: record the old value once per mark (an entry's
//       log_mark, a cell's save_mark, say it is saved at the current mark);
//     log_overwrite: record the bytes about to be overwritten, every time;
//     log_rollback(m): undo every record past m, newest first, and make m current.
//
//   Invariants: 1 <= every mark handed out <= mark <= the log's length; a rollback
//   ends with the log exactly m bytes long (else the driver aborts: the log is
//   corrupt); a buffer or held output referenced by a record is kept alive until the
//   record is undone or the log freed.
#pragma once

#include <cstdint>

#include "context.h"
#include "file_table.h"

struct undo_log {
    uint32_t mark;    // the current mark: a byte length of the log
    qvl_buffer* log;  // records, each ending with its kind byte
};

// A new log holds one byte 0; its mark is 1.
undo_log* log_new(qvl_ctx* ctx);
void log_free(qvl_ctx* ctx, undo_log* log);
// Takes a mark at the current end of the log and returns it.
uint32_t log_snapshot(qvl_ctx* ctx, undo_log* log);
// Call before changing an entry's engine data, its length, its held output or its
// engine use.
void log_fileentry(qvl_ctx* ctx, undo_log* log, fileentry* entry);
// Call before pointing a file-id cell at another entry, emptying it or changing its id.
void log_filecell(qvl_ctx* ctx, undo_log* log, filecell* cell);
// Saves n bytes of a buffer at offset before they are overwritten in place.
void log_overwrite(qvl_ctx* ctx, undo_log* log, qvl_buffer* buffer, uint32_t offset, uint32_t n);
// Restores everything recorded since `mark` (at most the current mark).
void log_rollback(qvl_ctx* ctx, undo_log* log, uint32_t mark);
