// Change detection, fences and rollback: what the controller does when a file the
// engine depends on changed.
//
// State (fields of tex_engine):
//   change_mark    -2 outside a batch; at begin_changes the running trace length;
//                  only lowered by file_changed, to the trace position to roll
//                  back to
//   change_offset  -1 at begin_changes; the byte of the entry at the mark's file
//                  where fence 0 goes
//   synchronised   the running process was synchronised in this batch (at most once)
//   fences         placed by end_changes, consumed by the resumed reads (top first)
//   relaunches     rollbacks that found a trace not matching the engine's reads and
//                  started the engine over; a correct engine never causes one
// Transitions:
//   idle  --engine_begin_changes-->  open (mark = running trace length)
//   open  --file_changed-->          open, mark lowered (never raised)
//   open  --engine_end_changes-->    idle; when the mark lies below the running
//                                    trace length the stack is popped, the trace
//                                    undone and fences placed before the change
// Only the driver's single thread touches any of this.
#pragma once

#include "context.h"

struct tex_engine;
struct fileentry;

// Opens a change batch (no effect without an engine process).
void engine_begin_changes(tex_engine* engine, qvl_ctx* ctx);
// Scans every known file on disk and reports each changed one to file_changed.
void engine_detect_changes(tex_engine* engine, qvl_ctx* ctx);
// Closes the batch; 1 when the engine was rolled back, else 0.
int engine_end_changes(tex_engine* engine, qvl_ctx* ctx);
// After the stack was popped from a process at trace length `length`: the file
// table's seen positions and whole uses go back to the new running process's
// trace length (0 with none), the indexes follow the shortened output and the
// editor hears the new lengths of the terminal output and the log.
void engine_undo_trace(tex_engine* engine, qvl_ctx* ctx, int32_t length);
// The first byte of the entry's file that changed on disk, or -1.
int scan_entry(tex_engine* engine, qvl_ctx* ctx, fileentry* entry);
// A file the engine depends on changed from offset on.
void file_changed(tex_engine* engine, qvl_ctx* ctx, fileentry* entry, int offset);
