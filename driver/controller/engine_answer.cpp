// Answering the engine's requests from the file table: opens, reads with the
// fork decision, seen positions, appended output, sizes, times, pictures and
// snapshots.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "editor_messages.h"
#include "engine_tex.h"
#include "figure_measure.h"
#include "held_output.h"
#include "platform.h"
#include "providers_link.h"
#include "qvcommon/channel_wire.h"

using namespace qvwire;

namespace {

// Ends the driver when a request contradicts the file table, for instance an id out of range, an
// open onto an occupied cell or a read outside the file. Callers pass __LINE__, so the printed
// number tells which check failed.
[[noreturn]] void answer_abort(int line) {
    std::fprintf(stderr, "Aborting from engine_tex:%d\n", line);
    print_backtrace();
    std::abort();
}

// The precedence decides what the engine reads: bytes the engine wrote hide the editor's copy,
// which hides the disk copy. Null means that the entry has none of the three.
qvl_buffer* data_of(fileentry* entry) {
    if (entry->engine) return entry->engine;
    if (entry->editor) return entry->editor;
    return entry->disk;
}
bool has_data(fileentry* entry) { return entry->engine || entry->editor || entry->disk; }
// Gives 0 both for an entry without any copy and for an empty file; where the difference matters,
// has_data tells them apart.
int32_t data_length(fileentry* entry) {
    qvl_buffer* b = data_of(entry);
    return b ? static_cast<int32_t>(b->len) : 0;
}

// The answer goes to the descriptor of the running process and stays in the channel's output
// buffer until a flush.
void send(tex_engine* e, uint32_t tag, int32_t value = 0) {
    channel_answer a{};
    a.tag = tag;
    a.value = value;
    channel_write_answer(e->chan, engine_running(e)->fd, &a);
}

// Answers with a run of n bytes, staged in the channel's payload buffer. A decoded query's strings
// point into that same buffer, so q->path must not be relied on after this call; the open
// functions work from a local copy of the name. An empty run still asks for one byte of room, and
// bytes may then be null because nothing is copied.
void send_run(tex_engine* e, uint32_t tag, const void* bytes, size_t n) {
    unsigned char* staged = channel_get_buffer(e->chan, static_cast<int32_t>(n ? n : 1));
    if (n) std::memmove(staged, bytes, n);
    send(e, tag, static_cast<int32_t>(n));
}

// The four floats travel as their bit patterns in integer words, so no precision is lost: box[0]
// goes in value, and box[1] to box[3] in more[0] to more[2].
void send_box(tex_engine* e, const float box[4]) {
    channel_answer a{};
    a.tag = TAG_GPIC;
    a.value = static_cast<int32_t>(float_bits(box[0]));
    for (int i = 0; i < 3; i++) a.more[i] = static_cast<int32_t>(float_bits(box[i + 1]));
    channel_write_answer(e->chan, engine_running(e)->fd, &a);
}

// The range check comes before the indexing, as the id comes straight from the engine.
filecell* cell_of(tex_engine* e, int32_t id) {
    if (!valid_file_id(id)) answer_abort(__LINE__);
    return &e->state[id];
}

// The entry behind a file id that the engine has open.
fileentry* open_entry(tex_engine* e, int32_t id) {
    fileentry* entry = cell_of(e, id)->entry;
    // A cell without an entry, or an entry used neither for reading nor for writing, means the
    // engine named an id it does not have open.
    if (!entry || (entry->engine_use != FILE_READ && entry->engine_use != FILE_WRITTEN)) answer_abort(__LINE__);
    return entry;
}

// Ties a channel id to an entry. Both records go to the undo log before anything changes; the open
// functions rely on this when they go on to alter the entry's use, copies and status without
// logging it again.
void bind(qvl_ctx* ctx, tex_engine* e, filecell* cell, fileentry* entry) {
    log_filecell(ctx, e->log, cell);
    log_fileentry(ctx, e->log, entry);
    cell->entry = entry;
}

// Notes the trace position of the first request that depended on the whole file, such as its size
// or a picture's box. A negative value means there was none yet; later uses leave the earliest
// position in place.
void set_whole_use(tex_engine* e, fileentry* entry) {
    if (entry->whole_use < 0) entry->whole_use = engine_running(e)->trace_length;
}

// Doubles the capacity once, from 8 to 16 and so on. That is enough because record_seen asks for
// one entry more than it has; a caller needing a larger jump would have to loop. The array may
// move, so references into it do not survive this call.
void grow_trace(qvl_ctx* ctx, tex_engine* e, int32_t needed) {
    if (needed <= e->trace_capacity) return;
    int32_t cap = e->trace_capacity ? e->trace_capacity * 2 : 8;
    std::fprintf(stderr, "[info] trace has %d entries, growing to %d\n", e->trace_capacity, cap);
    e->trace = static_cast<trace_entry*>(qvl_realloc(ctx, e->trace, sizeof(trace_entry) * static_cast<size_t>(cap)));
    e->trace_capacity = cap;
}

void report(const channel_query* q, const char* path, const char* outcome) {
    editor_notify_lookup(q->tag == TAG_OPWR ? "write" : "read", outcome, path);
}

// Not found anywhere: the open fails and the engine depends on the file's absence.
void answer_missing(qvl_ctx* ctx, tex_engine* e, const channel_query* q, fileentry* entry, const char* name) {
    log_fileentry(ctx, e->log, entry);
    // An absent file gets a trace entry too, so the dependence on its absence has a position in
    // the run just like a read.
    record_seen(ctx, e, entry, SEEN_ALL, q->time);
    char variant[ENGINE_NAME_MAX];
    // PSCF tells the engine that the case-folding lookup found a variant of the name; OPCF repeats
    // that lookup and opens what it finds. PASS means there is no variant either.
    send(e, casefold_lookup(e, name, variant) ? TAG_PSCF : TAG_PASS);
    report(q, name, "failed");
}

// Opens a file for reading in stages: settle the name, find an entry with data or a path on disk,
// bind the id, then serve the copy in use, the editor's copy or a fresh disk copy. Each path sends
// one answer, except the one that holds the request for a promised file.
void open_read(qvl_ctx* ctx, tex_engine* e, const channel_query* q, const char* asked, bool as_written) {
    filecell* cell = cell_of(e, q->fid);
    if (cell->entry) answer_abort(__LINE__);
    char name[ENGINE_NAME_MAX];
    std::snprintf(name, sizeof name, "%s", asked);
    char rewritten[ENGINE_NAME_MAX];
    // OPCF passes as_written as false, since its name already comes from a lookup and must not be
    // rewritten again.
    if (as_written && literal_as_written(e, q, rewritten)) {
        std::fprintf(stderr, "[lookup] %s -> %s (as written, project root)\n", name, rewritten);
        std::snprintf(name, sizeof name, "%s", rewritten);
    }
    char joined[ENGINE_NAME_MAX];
    const char* disk_path = nullptr;
    fileentry* entry = engine_file_as_read(e, name);
    // An entry that already has data needs no search here. disk_path then stays null, and the
    // search further down runs only if the entry turns out not to be in use yet.
    if (!entry || !has_data(entry)) {
        disk_path = lookup_path(e, name, joined, nullptr);
        if (!disk_path) {
            entry = filesystem_lookup_or_create(ctx, e->fs, name);
            // A promised file is not reported missing: the request is kept and no answer is sent,
            // so the engine waits. The path is copied and the kept query pointed at the copy,
            // because the payload buffer is reused by the next query. If a request is already
            // held, the open is answered as missing instead.
            if (entry->promised && !e->held) {
                e->held = true;
                e->held_request = *q;
                std::snprintf(e->held_path, sizeof e->held_path, "%s", name);
                e->held_request.path = e->held_path;
                report(q, name, "promised");
                return;
            }
            answer_missing(ctx, e, q, entry, name);
            return;
        }
        entry = filesystem_lookup_or_create(ctx, e->fs, name);
    }
    bind(ctx, e, cell, entry);
    // A file not seen before enters the trace at position 0 when it is opened, before any of its
    // bytes are read.
    if (entry->seen < 0) record_seen(ctx, e, entry, 0, q->time);
    // The entry is already in use, so its present bytes are served without going back to the disk.
    // Reloading here could change the text under positions the engine has already read.
    if (entry->engine_use != FILE_UNUSED) {
        send_run(e, TAG_OPEN, name, std::strlen(name));
        report(q, name, "successful");
        return;
    }
    // In stream mode an editor copy is enough and the disk is not searched. Otherwise the disk is
    // searched even when the editor has a copy, so that the disk copy and its status are refreshed
    // as well.
    if (!disk_path && !(e->stream_mode && entry->editor)) disk_path = lookup_path(e, name, joined, nullptr);
    if (!disk_path) {
        // The file exists only in the editor. The disk status is cleared so that no time or
        // identity of an earlier disk file remains with it.
        if (entry->editor) {
            entry->engine_use = FILE_READ;
            qvl_stat_clear(&entry->disk_status);
            send_run(e, TAG_OPEN, name, std::strlen(name));
            report(q, name, "successful");
            return;
        }
        // The table held data for a file that the search no longer finds. Its disk copy, status
        // and measured figure are dropped together, and the page index forgets the figure, so
        // nothing derived from the old bytes is used again.
        if (!e->stream_mode) {
            std::fprintf(stderr, "[info] %s: gone from disk, read as missing\n", name);
            fileentry_set_fs_data(ctx, entry, nullptr);
            qvl_stat_clear(&entry->disk_status);
            entry->gone = 1;
            entry->figure.type = -1;
            incdvi_forget_figure(e->index, entry);
        }
        // The open failed after the id was bound, so the cell is emptied again. A later open with
        // the same id would otherwise hit the occupied-cell check and abort.
        log_filecell(ctx, e->log, cell);
        cell->entry = nullptr;
        answer_missing(ctx, e, q, entry, name);
        return;
    }
    // The old status is kept for the comparison after the reload, which decides whether the
    // measured figure still holds.
    qvl_stat_t old = entry->disk_status;
    qvl_buffer* copy = nullptr;
    // An error while reading is caught and treated like a file that vanished, so the engine gets
    // an ordinary missing answer.
    qvl_try(ctx) { copy = fileentry_read_disk_copy(ctx, disk_path); }
    qvl_catch(ctx) { copy = nullptr; }
    if (!copy) {  // vanished between the search and the read
        log_filecell(ctx, e->log, cell);
        cell->entry = nullptr;
        answer_missing(ctx, e, q, entry, name);
        return;
    }
    fileentry_set_fs_data(ctx, entry, copy);
    entry->engine_use = FILE_READ;
    qvl_stat(disk_path, &entry->disk_status);
    entry->gone = 0;
    // With an unchanged status the stored figure box survives the reload, and a later GPIC can be
    // answered without measuring again.
    if (!qvl_stat_same(&old, &entry->disk_status)) entry->figure.type = -1;
    send_run(e, TAG_OPEN, name, std::strlen(name));
    report(q, name, "successful");
}

// The special cell of the engine's own output an open's kind tag marks, or 0 for an
// ordinary file. Only the engine's own opens carry these tags; a file the document
// writes comes with KIND_OTHR whatever it is called, so no name makes it special.
int32_t role_of_kind(uint32_t kind) {
    if (kind == KIND_OLOG) return FILECELL_LOG;
    if (kind == KIND_ODOC) return FILECELL_DOCUMENT;
    if (kind == KIND_OSYN) return FILECELL_SYNCTEX;
    return 0;
}

// The special cell whose own channel id this is, or 0.
int32_t role_of_id(tex_engine* e, int32_t id) {
    for (int32_t role : {FILECELL_TERMINAL, FILECELL_DOCUMENT, FILECELL_SYNCTEX, FILECELL_LOG})
        if (e->state[role].entry && e->state[role].id == id) return role;
    return 0;
}

// Starts what the engine writes to the entry anew (the undo log keeps its own references
// to what it had). The terminal output and the log are held in part (held_output.h).
void start_output(qvl_ctx* ctx, fileentry* entry, bool held) {
    // Both new buffers are made before the old ones are dropped. If the second allocation throws,
    // the first is released and the entry still has what it had.
    qvl_buffer* data = qvl_buffer_new(ctx, 1024);
    held_output* part = nullptr;
    if (held) {
        qvl_try(ctx) { part = held_output_new(ctx); }
        qvl_catch(ctx) {
            qvl_buffer_drop(ctx, data);
            qvl_rethrow(ctx);
        }
    }
    qvl_buffer_drop(ctx, entry->engine);
    entry->engine = data;
    held_output_drop(ctx, entry->held);
    entry->held = part;
    entry->engine_use = FILE_WRITTEN;
}

// Gives a role to the entry the channel id `id` writes. The engine opens each of its
// outputs once; a second open of the same role (it never sends one) is reported and
// the newer one takes the role, as the output the engine now writes.
void set_special_cell(qvl_ctx* ctx, tex_engine* e, int32_t which, fileentry* entry, int32_t id, const char* twice) {
    filecell* cell = &e->state[which];
    if (cell->entry) std::fputs(twice, stderr);
    // The entry is now reachable through two cells, the one indexed by its channel id and this one
    // indexed by role; both changes are logged so that they can be undone.
    log_filecell(ctx, e->log, cell);
    cell->entry = entry;
    cell->id = id;
}

// Opens a file for writing: the id is bound, the open is traced, and the output starts empty
// before any role is assigned.
void open_write(qvl_ctx* ctx, tex_engine* e, const channel_query* q) {
    filecell* cell = cell_of(e, q->fid);
    if (cell->entry) answer_abort(__LINE__);
    char name[ENGINE_NAME_MAX];
    std::snprintf(name, sizeof name, "%s", q->path);
    const int32_t role = role_of_kind(q->kind);
    // The role is part of the lookup, so a document's own file with the same name as the engine's
    // log or output gets a separate entry.
    fileentry* entry = filesystem_lookup_or_create_role(ctx, e->fs, role, name);
    bind(ctx, e, cell, entry);
    if (entry->seen < 0) record_seen(ctx, e, entry, 0, q->time);
    start_output(ctx, entry, role == FILECELL_LOG);
    std::fprintf(stderr, "[info] writing %s\n", name);
    if (role == FILECELL_DOCUMENT) {
        set_special_cell(ctx, e, FILECELL_DOCUMENT, entry, q->fid, "[error] two outputs!\n");
        // The page index describes the bytes of the output document, which has just started again
        // from nothing, so it must start again too. The SyncTeX branch rolls its index back to 0
        // for the same reason.
        incdvi_reset(ctx, e->index);
        std::fputs("[info] this is the output document\n", stderr);
    } else if (role == FILECELL_SYNCTEX) {
        set_special_cell(ctx, e, FILECELL_SYNCTEX, entry, q->fid, "[error] two synctex!\n");
        synctex_rollback(ctx, e->synctex, 0);
        std::fputs("[info] this is the synctex\n", stderr);
    } else if (role == FILECELL_LOG) {
        set_special_cell(ctx, e, FILECELL_LOG, entry, q->fid, "[error] two log files!\n");
        std::fputs("[info] this is the log file\n", stderr);
    }
    send_run(e, TAG_OPEN, name, std::strlen(name));
    report(q, name, "successful");
}

void answer_read(qvl_ctx* ctx, tex_engine* e, const channel_query* q) {
    (void)ctx;
    fileentry* entry = open_entry(e, q->fid);
    qvl_buffer* data = data_of(entry);
    int32_t len = data ? static_cast<int32_t>(data->len) : 0;
    int32_t p = q->pos;
    // A position equal to the length is allowed and yields an empty run, which is how the end of
    // the file is answered.
    if (p < 0 || p > len) {
        std::fprintf(stderr, "read:%d\ndata->len:%d\n", p, len);
        answer_abort(__LINE__);
    }
    // The run is cut at the end of the data: with 3000 bytes, position 1000 and a requested size
    // of 4096, n is 2000. A negative size becomes 0 on the next line.
    int32_t n = q->size < len - p ? q->size : len - p;
    if (n < 0) n = 0;
    // A FORK is followed by the process's CHLD, never by another READ: a point left
    // pending here belongs to a process that ended before it forked.
    e->fork_start_point = SNAP_START_NONE;
    // A fence is a file offset at which the engine must fork before reading on. With a read of 50
    // bytes at 100 and a fence at 120, n becomes 20; the next read, at 120, finds the fence
    // reached, gets FORK instead of bytes and takes the fence off the stack. A fence exactly at p
    // + n does not shorten the read, as the following one meets it.
    if (e->top_fence >= 0 && e->fences[e->top_fence].file == entry && e->fences[e->top_fence].offset < p + n) {
        int32_t offset = e->fences[e->top_fence].offset;
        if (offset <= p) {
            send(e, TAG_FORK);
            e->top_fence--;
            // These two fields carry the reason for the fork to answer_snapshot, which stores them
            // in the parent's record and clears them.
            e->fork_at_fence = 1;
            e->fork_start_point = snap_start_point(e, entry, data, p);
            return;
        }
        n = offset - p;
    }
    // The other reasons to fork are asked only when no fence forked. body_fork_now receives n by
    // address and may change the length of the run sent below. These forks leave fork_at_fence
    // alone, so the snapshot is not marked as taken at a fence.
    if (body_fork_now(e, entry, data, p, &n) || anchor_fork_now(e) || need_snapshot(e, q->time)) {
        send(e, TAG_FORK);
        return;
    }
    send_run(e, TAG_READ, data ? data->data + p : nullptr, static_cast<size_t>(n));
}

// The terminal's entry, made on its first output. It has no channel id of its own to
// open it with, and no name: a project file called "stdout" is another file.
fileentry* terminal_entry(qvl_ctx* ctx, tex_engine* e) {
    filecell* cell = &e->state[FILECELL_TERMINAL];
    if (!cell->entry) {
        fileentry* out = filesystem_lookup_or_create_role(ctx, e->fs, FILECELL_TERMINAL, "stdout");
        log_fileentry(ctx, e->log, out);
        log_filecell(ctx, e->log, cell);
        cell->entry = out;
        cell->id = TERMINAL_ID;
    }
    fileentry* entry = cell->entry;
    // The buffer is checked apart from the cell, because an entry can already be bound without
    // having output. It is logged first so that the start of the output can be undone.
    if (!entry->engine) {
        log_fileentry(ctx, e->log, entry);
        start_output(ctx, entry, true);
    }
    return entry;
}

// The append that would take the run's ordinary files past the written bound, or its
// output document and SyncTeX file past the output bound, is not taken and not answered:
// the engine waits for an answer that never comes, and the run ends here (engine_tex.h).
// Held this way the process costs no time and its file table state stays what it was, so
// the next change rolls back from it like from any run.
void stop_at_bound(tex_engine* e, const fileentry* entry, uint8_t bound) {
    engine_process* p = engine_running(e);
    p->over_bound = bound;
    // Shifting by 20 turns bytes into whole MiB: 1073741824 is printed as 1024.
    if (bound == ENGINE_STOPPED_OUTPUT)
        std::fprintf(stderr,
                     "[limit] %s: the output document and its SyncTeX file passed %llu MiB in this run; the engine is "
                     "stopped until the next change\n",
                     entry->path, static_cast<unsigned long long>(e->output_bound >> 20));
    else
        std::fprintf(stderr,
                     "[limit] %s: the document wrote more than %llu MiB to its files in this run; the engine is "
                     "stopped until the next change\n",
                     entry->path, static_cast<unsigned long long>(e->written_bound >> 20));
}

// What the output document and the SyncTeX file hold now (their lengths, engine_tex.h).
uint64_t output_held(tex_engine* e) {
    // The sum is taken from the buffers each time, so when an output starts anew no separate
    // counter has to be corrected.
    uint64_t held = 0;
    for (int32_t role : {FILECELL_DOCUMENT, FILECELL_SYNCTEX})
        if (const fileentry* entry = e->state[role].entry; entry && entry->engine) held += entry->engine->len;
    return held;
}

// Takes bytes the engine wrote. Output held in part (terminal and log) is stored and passed to the
// editor; other files are checked against their bounds, appended whole, and fed to the page or
// SyncTeX index when they have that role.
void answer_append(qvl_ctx* ctx, tex_engine* e, const channel_query* q) {
    fileentry* entry;
    if (q->fid == TERMINAL_ID) {
        entry = terminal_entry(ctx, e);
    } else {
        entry = cell_of(e, q->fid)->entry;
        if (!entry || entry->engine_use != FILE_WRITTEN) answer_abort(__LINE__);
    }
    const int32_t role = role_of_id(e, q->fid);
    // Logged before the append, so that a rollback can return to the earlier state.
    log_fileentry(ctx, e->log, entry);
    // This branch returns early, so terminal and log bytes count neither towards the bounds nor in
    // files_written.
    if (entry->held) {
        const editor_stream stream = role == FILECELL_LOG ? EDITOR_STREAM_LOG : EDITOR_STREAM_OUT;
        const bool told = role == FILECELL_LOG || role == FILECELL_TERMINAL;
        // The offset must be read before the append: it is where these bytes start in the stream,
        // and the append moves the size past them. The last line is fetched before the append for
        // the same reason.
        const uint64_t offset = entry->held->size;
        const auto length = static_cast<size_t>(q->length);
        // A line-based append starts at the line's start, which may lie before these bytes.
        std::string line;
        if (told && editor_line_output() && std::memchr(q->data, '\n', length)) line = held_output_last_line(entry);
        held_output_append(ctx, entry, q->data, length);
        if (told) editor_append(stream, offset, q->data, length, line);
        send(e, TAG_DONE);
        return;
    }
    const auto length = static_cast<size_t>(q->length);
    const bool ordinary = engine_ordinary_output(entry);
    // The room left is computed with a clamp, because these are unsigned numbers and a plain
    // subtraction would wrap once written exceeds the bound. With a bound of 100 and 90 written,
    // 20 more bytes exceed the 10 left and stop the run; with 120 written the room is 0. The check
    // precedes the append, so a refused append changes no data.
    if (ordinary && length > e->written_bound - std::min(e->written, e->written_bound)) {
        stop_at_bound(e, entry, ENGINE_STOPPED_WRITTEN);
        return;
    }
    if ((role == FILECELL_DOCUMENT || role == FILECELL_SYNCTEX) &&
        length > e->output_bound - std::min(output_held(e), e->output_bound)) {
        stop_at_bound(e, entry, ENGINE_STOPPED_OUTPUT);
        return;
    }
    qvl_buffer_append_data(ctx, entry->engine, q->data, length);
    // The two counters differ: written belongs to the run and is saved with each snapshot, while
    // files_written only grows and serves as a sign of activity.
    if (ordinary) e->written += length;
    e->files_written += length;
    if (role == FILECELL_DOCUMENT) {
        // The index is updated on each append, but the page count is printed only when it has
        // changed.
        int before = incdvi_page_count(e->index);
        incdvi_update(ctx, e->index, entry->engine);
        int after = incdvi_page_count(e->index);
        if (after != before) std::fprintf(stderr, "[info] output %d pages long\n", after);
    } else if (role == FILECELL_SYNCTEX) {
        int pages = 0, inputs = 0;
        if (synctex_update(ctx, e->synctex, entry->engine, &pages, &inputs))
            std::fprintf(stderr, "[info] synctex used %d input files, is %d pages long\n", inputs, pages);
    }
    send(e, TAG_DONE);
}

// Closing an id ends a role only when it is the role's own id: a document that opened
// the engine's log to read it back closes only its reading. The engine gives the id
// back, so the role lets go of it (file_table.h); the log's role ends whole.
void answer_close(qvl_ctx* ctx, tex_engine* e, const channel_query* q) {
    filecell* cell = cell_of(e, q->fid);
    fileentry* entry = cell->entry;
    if (!entry) answer_abort(__LINE__);
    const int32_t role = role_of_id(e, q->fid);
    log_filecell(ctx, e->log, cell);
    cell->entry = nullptr;
    if (role != 0) {
        filecell* own = &e->state[role];
        log_filecell(ctx, e->log, own);
        // The role cell keeps its entry, so the finished output can still be found, but loses its
        // id. If the engine reused the id for another file, role_of_id would otherwise take that
        // file for the role.
        own->id = FILECELL_CLOSED_ID;
    }
    if (role == FILECELL_DOCUMENT) std::fputs("[info] finished output\n", stderr);
    if (role == FILECELL_LOG) {
        e->state[FILECELL_LOG].entry = nullptr;
        engine_running(e)->log_closed = 1;
    }
    send(e, TAG_DONE);
}

// Records a fork. The running process becomes the parent, whose record keeps all that is needed to
// return to this moment, and a new last record is set up for the child that continues.
void answer_snapshot(qvl_ctx* ctx, tex_engine* e, const channel_query* q) {
    // A full table is thinned out first; if that frees no place, there is nowhere to record the
    // child and the driver stops.
    if (e->process_count == ENGINE_MAX_PROCESSES) decimate_processes(e, ctx);
    if (e->process_count == ENGINE_MAX_PROCESSES) answer_abort(__LINE__);
    // The parent is fetched after the thinning and before the count is raised, since the running
    // process is the last record of the table.
    engine_process* parent = engine_running(e);
    engine_process* child = &e->processes[e->process_count++];
    parent->log_mark = log_snapshot(ctx, e->log);
    // The fork's reason moves from the engine to the parent and is cleared at once, so that the
    // next snapshot does not inherit it.
    parent->locus = e->fork_at_fence;
    e->fork_at_fence = 0;
    parent->start_point = e->fork_start_point;
    e->fork_start_point = SNAP_START_NONE;
    parent->pages = incdvi_page_count(e->index);
    parent->written = e->written;
    parent->anchor_flags = e->anchors_pending | e->anchors_carried;
    // Only the pending anchors are struck from the wanted set; carried ones are stored with the
    // parent but leave that set as it is.
    e->anchors_wanted &= ~e->anchors_pending;
    if (parent->anchor_flags)
        std::fprintf(stderr, "[snapshot] anchor at page %d, position %d [pid %d]\n", parent->pages,
                     parent->trace_length, parent->pid);
    e->anchors_pending = e->anchors_carried = 0;
    // The slot may still hold an earlier process's record. The descriptors are then set to -1
    // because 0 would be a valid descriptor.
    std::memset(child, 0, sizeof *child);
    child->pid = -1;
    child->fd = -1;
    child->pidfd = -1;
    // The child continues the same trace. record_seen uses the parent's length as the limit below
    // which entries must stay unchanged.
    child->trace_length = parent->trace_length;
    e->last_snapshot_time = q->time;
    snap_backend_registered(e->backend, q, parent, child);
}

// GPIC asks for a remembered box and SPIC stores one, both by path; MPIC measures and PDFN counts
// pages, both on an open file id.
void answer_picture(qvl_ctx* ctx, tex_engine* e, const channel_query* q) {
    if (q->tag == TAG_GPIC || q->tag == TAG_SPIC) {
        // GPIC must not create an entry just by asking, so its result can be null; SPIC creates
        // one when needed.
        fileentry* entry = q->tag == TAG_GPIC ? filesystem_lookup(e->fs, q->path)
                                              : filesystem_lookup_or_create(ctx, e->fs, q->path);
        if (q->tag == TAG_SPIC) {
            // The box is kept only for a file in use for reading, yet the engine gets DONE either
            // way.
            if (entry->engine_use == FILE_READ) {
                entry->figure.type = q->type;
                entry->figure.page = q->page;
                std::memcpy(entry->figure.box, q->box, sizeof q->box);
            }
            send(e, TAG_DONE);
            return;
        }
        // The remembered box answers only for the same picture type and page; a negative type
        // marks that nothing is remembered. Any mismatch gives PASS.
        if (entry && entry->engine_use == FILE_READ && entry->figure.type >= 0 && entry->figure.type == q->type &&
            entry->figure.page == q->page) {
            set_whole_use(e, entry);
            send_box(e, entry->figure.box);
            return;
        }
        send(e, TAG_PASS);
        return;
    }
    fileentry* entry = open_entry(e, q->fid);
    qvl_buffer* data = data_of(entry);
    const uint8_t* bytes = data ? data->data : nullptr;
    size_t length = data ? data->len : 0;
    // Set before measuring, because a failed measurement depends on the file's contents as much as
    // a successful one.
    set_whole_use(e, entry);
    if (q->tag == TAG_PDFN) {
        send(e, TAG_SIZE, qv::providers::figm_pdf_page_count(bytes, length));
        return;
    }
    qv::providers::figm_bounds b;
    int r = qv::providers::figm_measure(bytes, length, q->type, q->page, &b);
    if (r != qv::providers::figm_ok) {
        std::fprintf(stderr, "[pic] %s: cannot measure (type %d, page %d)\n", entry->path, q->type, q->page);
        send(e, TAG_PASS);
        return;
    }
    float box[4] = {b.x, b.y, b.width, b.height};
    // The result is remembered in the entry, so a later GPIC for the same type and page finds it.
    entry->figure.type = q->type;
    entry->figure.page = q->page;
    std::memcpy(entry->figure.box, box, sizeof box);
    send_box(e, box);
}

}  // namespace

// A file being written under this very name comes first, then the engine's own log, document or
// SyncTeX output of that name. Failing those, the ordinary entry is returned, which may be null.
fileentry* engine_file_as_read(tex_engine* e, const char* name) {
    fileentry* named = filesystem_lookup(e->fs, name);
    if (named && named->engine_use == FILE_WRITTEN) return named;
    for (int32_t role : {FILECELL_LOG, FILECELL_DOCUMENT, FILECELL_SYNCTEX}) {
        fileentry* own = filesystem_lookup_role(e->fs, role, name);
        if (own && own->engine_use == FILE_WRITTEN) return own;
    }
    return named;
}

// Moves a file's seen position and traces it. Consecutive moves in one file share a single trace
// entry, which keeps the position from before the first of them, so undoing the entry undoes them
// all.
void record_seen(qvl_ctx* ctx, tex_engine* e, fileentry* file, int32_t position, int32_t time) {
    engine_process* p = engine_running(e);
    // Entries below base belong to the parent's snapshot and must not be altered. If the parent
    // stopped at length 5, the child's first move appends entry 5 even when entry 4 names the same
    // file; the next move in that file then updates entry 5.
    int32_t base = e->process_count > 1 ? e->processes[e->process_count - 2].trace_length : 0;
    if (p->trace_length > 0 && e->trace[p->trace_length - 1].file == file && p->trace_length > base) {
        e->trace[p->trace_length - 1].time = time;
        file->seen = position;
        return;
    }
    grow_trace(ctx, e, p->trace_length + 1);
    trace_entry& t = e->trace[p->trace_length];
    t.file = file;
    // The earlier position and whole-file flag are saved here, before the position is overwritten,
    // so that the trace can be walked back.
    t.previous_seen = file->seen;
    t.time = time;
    t.previous_seen_all = file->seen_all;
    file->seen = position;
    p->trace_length++;
}

// Handles one decoded query against the running process. Not each query is answered: SEEN only
// updates the table, an open of a promised file is held, and an append past a bound leaves the
// engine waiting.
void answer_query(qvl_ctx* ctx, tex_engine* e, const channel_query* q) {
    switch (q->tag) {
        case TAG_OPRD:
            open_read(ctx, e, q, q->path, true);
            break;
        case TAG_OPCF: {
            char found[ENGINE_NAME_MAX];
            if (!casefold_lookup(e, q->path, found)) {
                send(e, TAG_PASS);
                report(q, q->path, "failed");
                break;
            }
            std::fprintf(stderr, "[casefold] %s -> %s\n", q->path, found);
            open_read(ctx, e, q, found, false);
            break;
        }
        case TAG_OPWR:
            open_write(ctx, e, q);
            break;
        case TAG_READ:
            answer_read(ctx, e, q);
            break;
        case TAG_SEEN: {
            fileentry* entry = open_entry(e, q->fid);
            // This sets a flag and adds no trace entry. Positions at or below the current one are
            // ignored, so seen does not move backwards through this request.
            if (q->pos == SEEN_ALL) {
                entry->seen_all = 1;
            } else if (q->pos > entry->seen) {
                // answer_read cuts reads at the fence, so a position beyond it means the engine
                // consumed bytes before the fork that was due there.
                if (e->top_fence >= 0 && e->fences[e->top_fence].file == entry &&
                    q->pos > e->fences[e->top_fence].offset) {
                    std::fprintf(stderr,
                                 "Seen position invalid wrt fence:\n  file %s, seen: %d -> %d\n  fence #%d "
                                 "position: %d\n",
                                 entry->path, entry->seen, q->pos, e->top_fence, e->fences[e->top_fence].offset);
                    answer_abort(__LINE__);
                }
                log_fileentry(ctx, e->log, entry);
                record_seen(ctx, e, entry, q->pos, q->time);
            }
            break;
        }
        case TAG_APND:
            answer_append(ctx, e, q);
            break;
        case TAG_SIZE: {
            fileentry* entry = open_entry(e, q->fid);
            // SIZE makes the run depend on the whole file, whereas FSIZ below reports the same
            // length without recording such a use.
            set_whole_use(e, entry);
            send(e, TAG_SIZE, data_length(entry));
            break;
        }
        case TAG_FSIZ:
            send(e, TAG_SIZE, data_length(open_entry(e, q->fid)));
            break;
        case TAG_MTIM:
            // The time comes from the disk status, which open_read clears for a file that exists
            // only in the editor.
            send(e, TAG_MTIM, static_cast<int32_t>(qvl_stat_mtime_s(&open_entry(e, q->fid)->disk_status)));
            break;
        case TAG_CLOS:
            answer_close(ctx, e, q);
            break;
        case TAG_GPIC:
        case TAG_SPIC:
        case TAG_MPIC:
        case TAG_PDFN:
            answer_picture(ctx, e, q);
            break;
        case TAG_CHLD:
            answer_snapshot(ctx, e, q);
            break;
        case TAG_FINI:
            engine_running(e)->finished = 1;
            send(e, TAG_DONE);
            break;
        case TAG_HALT: {
            std::fprintf(stderr, "[halt] %s\n", q->path ? q->path : "");
            engine_process* p = engine_running(e);
            // A halt without a message is stored as "halted", so the field is non-empty after any
            // halt; a long message is cut to fit.
            std::snprintf(p->halt, sizeof p->halt, "%s", q->path && q->path[0] ? q->path : "halted");
            send(e, TAG_DONE);
            break;
        }
        default:
            break;
    }
}
