// The TeX engine controller: the qvl_engine of a TeX document, typeset by the
// engine program over the engine channel. It keeps the stack of engine
// processes (the running one on top, frozen snapshots below), answers the
// engine's requests from the file table, and finds files on disk with case
// folding.
//
// State (single-threaded: only the main loop's thread touches a tex_engine)
//
//   The process stack: processes[0 .. process_count-1]; the top is the running
//   process, every record below it a frozen snapshot, oldest first.
//
//     empty --prepare_process (tex_step with restart)--> [running]
//     empty --prepare_process, the engine ended before its handshake (it could not get
//       ready: no format on a full volume)--> the driver ends (ENGINE_NOT_READY_STATUS);
//       any other failed launch is a broken invariant and aborts
//     [.. running] --answer_snapshot (the engine forked)--> [.. frozen, running]
//     [.. frozen, running] --engine_pop_process--> [.. running]  (the frozen one resumes)
//     running --read_query sees the end / engine_synchronise finds it stuck--> released
//       (fd -1; tex_step pops it when it was a resumed process, else the stack waits
//       for a rollback or a restart)
//     resumed (engine_mark_resumed: `resumed`) --its first request read--> `first_answer`
//       --a second request read--> running as any other. A resumed or first_answer
//       record found gone (its connection ended, or its pidfd says it ended) was
//       killed while frozen: tex_step pops it and resumes the one below instead of
//       ending the run (resume_below_gone); a rollback skips frozen records already gone.
//     engine_pop_process also ends a child the popped process announced (CHLD) that
//       was never registered (parked by engine_synchronise or unread in the input).
//     running --open_read of a promised file--> held (tex_step answers once the editor
//       sends the file)
//     running --an append that would take `written` past written_bound, or what the output
//       document and SyncTeX file hold past output_bound--> stopped at that bound
//       (`over_bound` says which): the append is not answered and the run counts as ended
//       (get_status; "file-limit" or "output-limit"), so nothing steps or reads the process
//       again; the next change rolls back past it, even one the process has not read, and
//       it never runs again
//
//   The written count: `written` is what the run appended to ordinary files (every
//   written file but the terminal output, the log, the output document and the SyncTeX
//   file) along the history the file table holds, so the buffers of those files (their
//   current ones and the ones the undo log keeps) hold at most about 1.5 times it: they
//   grow by half when full, and a rollback gives back what it cut. A record frozen keeps
//   the count it had (`written`), and popping back to it restores that count with the
//   file table; a new launch starts from 0.
//
//   The output bound: the output document and the SyncTeX file are held whole, as long
//   as they are, in one buffer each that the snapshots share (the undo log keeps their
//   lengths, not copies): any page may be drawn again and any SyncTeX search asked at any
//   time, and a rollback cuts them back. So what they hold is their length, and it goes
//   back with every rollback without a count of its own; a rollback that cuts them gives
//   back the room their buffers grew to past it.
//
//   Fences: fences[0 .. top_fence] are offsets in files the engine reads; a read that
//   reaches the top fence is answered with FORK (the snapshot is taken exactly there,
//   its record marked `locus`) and the fence is popped (answer_read).
//
//   Invariants:
//   - each record's log_mark is the undo-log mark taken when it was frozen
//     (answer_snapshot); popping back to a record rolls the file table back to that
//     mark, and an empty stack back to initial_log_mark;
//   - trace_length of a record never exceeds the one above it: the trace is shared,
//     each record owning the prefix it had when frozen;
//   - at most one request is parked: `held` (a promised file) or `stashed` (a request
//     read while synchronising, answered by the next step), never both waiting;
//   - the backend decides what a record's fd and pid mean (snap_backend.h).
#pragma once

#include <cstdint>

#include "engine.h"
#include "file_table.h"
#include "incdvi.h"
#include "rollback.h"
#include "snap_backend.h"
#include "snapshot_policy.h"
#include "synctex.h"
#include "undo_log.h"

constexpr int ENGINE_MAX_PROCESSES = 32;
constexpr int ENGINE_MAX_FENCES = 16;
constexpr int ENGINE_DIR_CACHE = 32;
constexpr int ENGINE_NAME_MAX = 1024;  // buffers for names and joined paths
constexpr int ENGINE_HALT_MAX = 200;
// The driver's exit status when its engine ended before it was ready.
constexpr int ENGINE_NOT_READY_STATUS = 1;
// What a run may write to its ordinary files in all. Such files are a document's
// auxiliary and data files, kilobytes to a few MB; a document that writes one in a loop
// would otherwise hold the driver's memory without end. Under the bound a file reads back
// whole; its buffers then hold at most about 96 MiB, which leaves room under the
// driver's 512 MB for the output document, the held log and terminal output, and the
// pages being drawn.
constexpr uint64_t ENGINE_WRITTEN_BOUND = uint64_t{64} << 20;
// What the output document and the SyncTeX file of a run may hold together. A long real
// document is far below it (a 250-page thesis with tables, figures and plots: 6.0 MB of
// XDV and 4.5 MB of SyncTeX; with two 500-point plots in every section, 15 MB together);
// a document that ships pages without end would otherwise hold the driver's memory
// without end. Their buffers then hold at most about 192 MiB, which leaves room under
// the driver's 512 MB beside the written bound's 96 MiB.
constexpr uint64_t ENGINE_OUTPUT_BOUND = uint64_t{128} << 20;

// Which bound stopped a run (engine_process::over_bound).
enum : uint8_t {
    ENGINE_STOPPED_WRITTEN = 1,  // written_bound: the document's ordinary files
    ENGINE_STOPPED_OUTPUT = 2,   // output_bound: the output document and SyncTeX file
};

struct engine_process {
    int32_t pid;       // -1 when unknown
    int32_t fd;        // channel descriptor; -1 once released
    int32_t pidfd;     // signals the process without pid reuse; -1 when none
    int32_t spawn;     // which launch of the engine program
    int32_t trace_length;
    uint32_t log_mark;
    uint8_t locus;       // frozen because a read reached a fence
    uint8_t log_closed;  // the engine closed its log
    uint8_t finished;    // FINI
    uint8_t resumed;     // resumed after a rollback, no request since
    uint8_t first_answer;  // resumed, answered once, no request since
    uint8_t over_bound;    // stopped at a bound (ENGINE_STOPPED_*): never answered or read again
    uint64_t written;      // frozen: the run's written count when it was frozen
    char halt[ENGINE_HALT_MAX];
    int32_t pages;
    int32_t anchor_flags;
    uint8_t start_point;  // the point of the document's start it holds (SNAP_START_*)
};

struct trace_entry {
    fileentry* file;
    int32_t previous_seen;
    int32_t time;
    uint8_t previous_seen_all;
};

struct fence {
    fileentry* file;
    int32_t offset;
};

struct dir_item {
    char* key;   // the folded name
    char* name;  // as it is
    int32_t origin;  // 0 disk, 1 editor copy
};

struct dir_listing {
    char* physical;
    char* virtual_dir;  // null when none
    int32_t generation;
    uint64_t stamp;
    dir_item* items;
    int32_t count, capacity;
};

// Maps a byte of a name to its folded form; names that fold alike are case variants.
typedef unsigned char (*engine_fold_rule)(unsigned char c);

// The file table's entries grouped by their folded name (engine_lookup.cpp).
struct fold_index;

struct tex_engine {
    qvl_engine base;
    char* document_name;
    char* engine_path;
    char* include_list;  // NUL-separated, double NUL at the end
    int32_t literal_file_id;
    char literal_name[ENGINE_NAME_MAX];
    bool texlive;
    bool stream_mode;
    filesystem* fs;
    filecell state[FILECELL_COUNT];
    undo_log* log;
    channel* chan;
    snap_backend* backend;
    engine_process processes[ENGINE_MAX_PROCESSES];
    int32_t process_count;
    trace_entry* trace;
    int32_t trace_capacity;
    fence fences[ENGINE_MAX_FENCES];
    int32_t top_fence;
    uint32_t initial_log_mark;
    uint8_t fork_at_fence;
    uint8_t fork_start_point;  // the start point the last FORK was asked at (snapshot_policy.h)
    int32_t anchor_pages[2];
    int32_t anchors_wanted, anchors_pending, anchors_carried;
    incdvi* index;
    synctex_index* synctex;
    int32_t change_mark, change_offset;
    bool synchronised;
    bool relaunch_pending;  // this batch found a trace that does not add up
    int32_t relaunches;     // how often that happened (a fault; tests assert 0)
    bool held;
    channel_query held_request;
    char held_path[ENGINE_NAME_MAX];
    dir_listing dirs[ENGINE_DIR_CACHE];
    int32_t dir_count;
    int32_t fs_generation;
    uint64_t dir_uses;
    char failed_name[ENGINE_NAME_MAX];
    bool failed_flag;
    int32_t failed_generation;
    int32_t last_snapshot_time;  // engine time of the last snapshot (progress rule)
    int32_t progress_units;      // the progress rule's threshold (snapshot_policy.h); tests set their own
    uint64_t written;            // the running process's written count (see the state note)
    uint64_t written_bound;      // ENGINE_WRITTEN_BOUND; tests set their own
    uint64_t output_bound;       // ENGINE_OUTPUT_BOUND; tests set their own
    // What every run appended to the files held whole (the files the written count
    // covers, the output document and the SyncTeX file); unlike `written` it is never
    // rolled back, so the main loop sees a run's writes as work (files_written).
    uint64_t files_written;
    bool stashed;                // a request read while synchronising, answered by the next step
    channel_query stash;
    engine_fold_rule fold;
    fold_index* folds;     // entries by folded name, for engine_find_file's twin check
    uint64_t twin_checks;  // entries engine_find_file compared with a new name (for tests)
};

tex_engine* as_tex_engine(qvl_engine* engine);

// The running (top) process, or null when the stack is empty.
engine_process* engine_running(tex_engine* engine);
// Releases the running process, drops buffered traffic and rolls the file
// table back to the moment the record below was frozen (or to the start).
void engine_pop_process(tex_engine* engine, qvl_ctx* ctx);
// A frozen record becomes the running one again after the records above it went.
void engine_mark_resumed(engine_process* process);
// Reads and answers one request of the running process if it sends one
// within timeout_ms; true when one was answered.
bool engine_answer_next(tex_engine* engine, qvl_ctx* ctx, int timeout_ms);
// Lets the running process catch up before a change batch looks at the trace:
// answers a pending SEEN, and ends a process that asks nothing in time.
void engine_synchronise(tex_engine* engine, qvl_ctx* ctx);
// Tells the editor how long the terminal output and the log are now, after the
// file table went back to an earlier state.
void engine_report_lengths(tex_engine* engine);
void engine_set_fold_rule(tex_engine* engine, engine_fold_rule fold);
// An entry the engine writes that is an ordinary file: none of the preview's own
// outputs (terminal output, log, output document, SyncTeX file), which are known by
// their role, whatever their name. Its appends count towards the written bound.
bool engine_ordinary_output(const fileentry* entry);
unsigned char engine_fold_ascii(unsigned char c);

// ---- query answering ------------------------------------------------------------
void answer_query(qvl_ctx* ctx, tex_engine* engine, const channel_query* request);
// The entry a read of `name` starts from, before any disk lookup: a file the engine
// wrote under that name for the document; else the engine's own log, output document
// or SyncTeX file of that name (a document reading \jobname.log back gets what the
// engine wrote there, as it would from the file on disk); else the named entry, or
// null. The terminal output is the file of no name.
fileentry* engine_file_as_read(tex_engine* engine, const char* name);
void record_seen(qvl_ctx* ctx, tex_engine* engine, fileentry* file, int32_t position, int32_t time);

// ---- file lookup and case folding --------------------------------------------------
const char* lookup_path(tex_engine* engine, const char* name, char buffer[ENGINE_NAME_MAX], qvl_stat_t* status);
const char* casefold_lookup(tex_engine* engine, const char* name, char out[ENGINE_NAME_MAX]);
bool literal_as_written(tex_engine* engine, const channel_query* request, char out[ENGINE_NAME_MAX]);
fileentry* engine_find_file(qvl_engine* engine, qvl_ctx* ctx, const char* path);
void engine_free_dir_cache(tex_engine* engine);
void engine_free_fold_index(tex_engine* engine);
