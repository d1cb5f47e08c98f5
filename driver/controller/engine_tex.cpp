// The TeX engine controller: record, class, launching, stepping and the
// process stack.
#include "engine_tex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "editor_messages.h"
#include "file_changes.h"
#include "held_output.h"
#include "platform.h"
#include "providers_link.h"
#include "qvcommon/channel_wire.h"

namespace {

[[noreturn]] void engine_abort(int line) {
    std::fprintf(stderr, "Aborting from engine_tex:%d\n", line);
    print_backtrace();
    std::abort();
}

char* copy_string(qvl_ctx* ctx, const char* s, size_t n) {
    auto* p = static_cast<char*>(qvl_malloc(ctx, n + 1));
    std::memcpy(p, s, n);
    p[n] = 0;
    return p;
}

size_t include_list_size(const char* list) {
    if (!list) return 0;
    size_t n = 0;
    while (list[n]) n += std::strlen(list + n) + 1;
    return n;
}

// The document name the engine program is given: "./" goes before a bare name when
// the include list holds the current directory.
std::string document_argument(const char* include_list, const char* document_name) {
    bool bare = !std::strchr(document_name, '/');
    return (bare && include_has_current_dir(include_list) ? "./" : "") + std::string(document_name);
}

// The engine program's command line for a launch (argv has room for five).
void launch_arguments(char* argv[], const char* engine_path, bool texlive, const char* document_arg) {
    argv[0] = const_cast<char*>(engine_path);
    argv[1] = const_cast<char*>(texlive ? "-texlive" : "-tectonic");
    argv[2] = const_cast<char*>("-quarvelle");
    argv[3] = const_cast<char*>(document_arg);
    argv[4] = nullptr;
}

void clear_process(engine_process* p) {
    p->trace_length = 0;
    p->pages = 0;
    p->anchor_flags = 0;
    p->start_point = SNAP_START_NONE;
    p->locus = p->log_closed = p->finished = p->resumed = p->first_answer = p->over_bound = 0;
    p->written = 0;
    p->halt[0] = 0;
}

// A launch whose handshake failed because the engine ended before it said hello: its
// end of the channel has closed, and the process has ended (an engine whose descriptors
// are closed is in its exit; the wait is a bound, not a guess).
bool ended_before_ready(const engine_process* p) {
    return p->fd >= 0 && p->pidfd >= 0 && qvl_wait_readable(p->fd, 0) > 0 && qvl_pidfd_wait_exit(p->pidfd, 5000) == 1;
}

void prepare_process(tex_engine* e, qvl_ctx* ctx) {
    e->held = false;
    e->stashed = false;
    log_rollback(ctx, e->log, e->initial_log_mark);
    if (e->backend->spawn_count > 0) engine_report_lengths(e);
    e->process_count = 1;
    engine_process* p = &e->processes[0];
    std::memset(p, 0, sizeof *p);
    p->pid = -1;
    p->fd = -1;
    p->pidfd = -1;
    char* argv[5];
    launch_arguments(argv, e->engine_path, e->texlive, e->document_name);
    int r = snap_backend_spawn(e->backend, argv, p);
    if (r == SNAP_SPAWN_HANDSHAKE_FAILED && ended_before_ready(p)) {
        // No broken protocol: the engine could not get ready (no format could be made,
        // on a volume out of room, say) and has said why on the standard error it shares
        // with us. Nothing can run without it: the driver ends, and whoever started it
        // decides what follows.
        std::fputs("[process] the engine ended before it was ready: the driver ends\n", stderr);
        std::fflush(stderr);
        e->backend->exit_driver(ENGINE_NOT_READY_STATUS);
        snap_backend_release(e->backend, p);  // only reached when exit_driver is a test's stand-in
        e->process_count = 0;
        return;
    }
    if (r != SNAP_SPAWN_OK) {
        if (r == SNAP_SPAWN_CHANNEL_FAILED) std::perror("exec_xelatex socketpair");
        if (r == SNAP_SPAWN_START_FAILED) std::perror("exec_xelatex vfork");
        engine_abort(__LINE__);
    }
    std::fprintf(stderr, "[process] launched pid %d (using %s)\n", snap_backend_engine_pid(e->backend),
                 e->engine_path);
    clear_process(p);
    e->anchors_pending = e->anchors_carried = 0;
    for (int i = 0; i < 2; i++)
        if (e->anchor_pages[i] >= 0) e->anchors_wanted |= 1 << i;
    e->last_snapshot_time = 0;
    e->fork_start_point = SNAP_START_NONE;
    e->written = 0;
}

// A resumed snapshot that has not shown it ran since: its end is not the end of
// the run but a snapshot killed while it was frozen.
bool fresh_from_snapshot(const engine_process* p) {
    return (p->resumed || p->first_answer) && !p->finished && !p->halt[0];
}

// One request of the running process; false when the process ended. A process
// that ends without FINI or HALT, unasked, counts as an engine death.
bool read_query(tex_engine* e, channel_query* q) {
    engine_process* p = engine_running(e);
    if (channel_read_query(e->chan, p->fd, q)) {
        // The first request of a resumed snapshot may have been queued while it
        // was frozen (it asks again once its child ends); only one after that
        // shows it ran.
        p->first_answer = p->resumed;
        p->resumed = 0;
        return true;
    }
    // A forking engine's death is seen here: the process ended on its own
    // before FINI or HALT (the layers backend notes its deaths when it lets
    // its one process go). A snapshot killed while frozen is not one.
    if (e->backend->ops == &snap_backend_fork_ops && !fresh_from_snapshot(p) && !p->finished && !p->halt[0])
        snap_backend_note_death(e->backend, e->backend->now());
    std::fputs("[process] terminating process\n", stderr);
    snap_backend_release(e->backend, p);
    return false;
}

void tex_destroy(qvl_engine* engine, qvl_ctx* ctx);
int tex_step(qvl_engine* engine, qvl_ctx* ctx, int restart);
void tex_begin_changes(qvl_engine* engine, qvl_ctx* ctx) { engine_begin_changes(as_tex_engine(engine), ctx); }
void tex_detect_changes(qvl_engine* engine, qvl_ctx* ctx) { engine_detect_changes(as_tex_engine(engine), ctx); }
int tex_end_changes(qvl_engine* engine, qvl_ctx* ctx) { return engine_end_changes(as_tex_engine(engine), ctx); }
int tex_page_count(qvl_engine* engine) { return incdvi_page_count(as_tex_engine(engine)->index); }
qvl_display_list* tex_render_page(qvl_engine* engine, qvl_ctx* ctx, int page, float scale) {
    tex_engine* e = as_tex_engine(engine);
    fileentry* out = e->state[FILECELL_DOCUMENT].entry;
    if (!out || !out->engine) qvl_throw(ctx, QVL_ERR_MALFORMED, "page %d: no output yet", page);
    return incdvi_render_display_list(ctx, e->index, out->engine, page, scale);
}
int tex_get_status(qvl_engine* engine) {
    tex_engine* e = as_tex_engine(engine);
    engine_process* p = engine_running(e);
    if (!p || p->over_bound) return 1;
    return snap_backend_alive(e->backend, p) ? 0 : 1;
}
// The running process's connection, unless a request is already stashed or the
// engine waits for a file the editor has not sent yet.
int tex_request_fd(qvl_engine* engine) {
    tex_engine* e = as_tex_engine(engine);
    engine_process* p = engine_running(e);
    if (!p || p->fd < 0 || e->stashed || e->held) return -1;
    return p->fd;
}
fileentry* tex_file_as_read(qvl_engine* engine, const char* path) {
    return engine_file_as_read(as_tex_engine(engine), path);
}
uint64_t tex_files_written(qvl_engine* engine) { return as_tex_engine(engine)->files_written; }
float tex_scale_factor(qvl_engine* engine) { return incdvi_tex_scale_factor(as_tex_engine(engine)->index); }

qvl_buffer* entry_data(fileentry* entry) {
    if (!entry) return nullptr;
    if (entry->engine) return entry->engine;
    if (entry->editor) return entry->editor;
    return entry->disk;
}

synctex_index* tex_synctex(qvl_engine* engine, qvl_buffer** bytes) {
    tex_engine* e = as_tex_engine(engine);
    if (bytes) *bytes = entry_data(e->state[FILECELL_SYNCTEX].entry);
    return e->synctex;
}
void tex_notify(qvl_engine* engine, qvl_ctx* ctx, fileentry* entry, int offset) {
    file_changed(as_tex_engine(engine), ctx, entry, offset);
}
qvl_buffer* tex_get_document(qvl_engine* engine) {
    fileentry* entry = as_tex_engine(engine)->state[FILECELL_DOCUMENT].entry;
    return entry ? entry->engine : nullptr;
}
incdvi* tex_get_incdvi(qvl_engine* engine) { return as_tex_engine(engine)->index; }

const char* engine_end_status(qvl_engine* engine, const char** detail) {
    tex_engine* e = as_tex_engine(engine);
    if (detail) *detail = nullptr;
    engine_process* p = engine_running(e);
    if (p && p->over_bound) {
        // Which bound it passed, and that bound in bytes, for the host to name it: the two
        // count different things, so the host's message must say which.
        static char bound[24];
        const bool output = p->over_bound == ENGINE_STOPPED_OUTPUT;
        const uint64_t bytes = output ? e->output_bound : e->written_bound;
        std::snprintf(bound, sizeof bound, "%llu", static_cast<unsigned long long>(bytes));
        if (detail) *detail = bound;
        return output ? "output-limit" : "file-limit";
    }
    if (!p || snap_backend_alive(e->backend, p)) return nullptr;
    if (p->halt[0]) {
        if (detail) *detail = p->halt;
        return "halted";
    }
    if (!p->finished && !p->log_closed) return "exited";
    return nullptr;
}
qvl_engine_class tex_class = {tex_destroy,      tex_step,         tex_begin_changes, tex_detect_changes,
                              tex_end_changes,  tex_page_count,   tex_render_page,   tex_get_status,
                              tex_scale_factor, tex_synctex,      engine_find_file,  tex_notify,
                              tex_get_document, tex_get_incdvi,   nullptr,           nullptr};

void tex_destroy(qvl_engine* engine, qvl_ctx* ctx) {
    tex_engine* e = as_tex_engine(engine);
    while (e->process_count > 0) engine_pop_process(e, ctx);
    snap_backend_free(e->backend);
    channel_free(e->chan);
    engine_free_dir_cache(e);
    engine_free_fold_index(e);
    incdvi_free(ctx, e->index);
    synctex_free(ctx, e->synctex);
    log_free(ctx, e->log);
    filesystem_free(ctx, e->fs);
    qvl_free(ctx, e->trace);
    qvl_free(ctx, e->document_name);
    qvl_free(ctx, e->engine_path);
    qvl_free(ctx, e->include_list);
    qvl_free(ctx, e);
}

// The running process, a resumed snapshot, is gone: the one below it runs instead
// (or a new launch when there is none).
void resume_below_gone(tex_engine* e, qvl_ctx* ctx) {
    std::fputs("[process] the resumed process was gone: resuming the one below\n", stderr);
    int32_t length = engine_running(e)->trace_length;
    engine_pop_process(e, ctx);
    if (e->process_count > 0) engine_mark_resumed(engine_running(e));
    // What the engine read since the snapshot below must be read again.
    engine_undo_trace(e, ctx, length);
    if (e->process_count == 0) prepare_process(e, ctx);
}

int tex_step(qvl_engine* engine, qvl_ctx* ctx, int restart) {
    tex_engine* e = as_tex_engine(engine);
    if (restart && e->process_count == 0) prepare_process(e, ctx);
    if (e->held) {
        fileentry* entry = filesystem_lookup(e->fs, e->held_path);
        if (!entry || !entry->editor) return 0;
        entry->seen = -1;
        e->held = false;
        engine_process* p = engine_running(e);
        snap_backend_resume(e->backend, p);
        channel_query request = e->held_request;
        request.path = e->held_path;
        answer_query(ctx, e, &request);
        channel_flush(e->chan, p->fd);
        return 1;
    }
    engine_process* p = engine_running(e);
    if (!p) return 0;
    if (snap_backend_alive(e->backend, p)) snap_backend_resume(e->backend, p);
    // A resumed snapshot killed while frozen is skipped, not taken for the end of
    // the run. Its pid tells as soon as it has ended; the end of its connection
    // may come much later (another process may still hold the socket's far end),
    // and whatever it queued before it died is not needed.
    if (fresh_from_snapshot(p) && snap_backend_gone(e->backend, p)) {
        resume_below_gone(e, ctx);
        return 0;
    }
    if (!snap_backend_alive(e->backend, p)) return 0;
    bool answered = engine_answer_next(e, ctx, 10);
    // The read found its end (the pid had not told yet).
    p = engine_running(e);
    if (p && !snap_backend_alive(e->backend, p) && fresh_from_snapshot(p)) resume_below_gone(e, ctx);
    return answered ? 1 : 0;
}

}  // namespace

tex_engine* as_tex_engine(qvl_engine* engine) { return reinterpret_cast<tex_engine*>(engine); }

engine_process* engine_running(tex_engine* e) {
    return e->process_count > 0 ? &e->processes[e->process_count - 1] : nullptr;
}

bool engine_answer_next(tex_engine* e, qvl_ctx* ctx, int timeout_ms) {
    engine_process* p = engine_running(e);
    if (!p || p->fd < 0) return false;
    channel_query q;
    if (e->stashed) {
        q = e->stash;
        e->stashed = false;
    } else {
        if (!channel_has_pending_query(e->chan, p->fd, timeout_ms)) return false;
        if (!read_query(e, &q)) return false;
    }
    int fd = p->fd;
    answer_query(ctx, e, &q);
    channel_flush(e->chan, fd);
    return true;
}

void engine_synchronise(tex_engine* e, qvl_ctx* ctx) {
    engine_process* p = engine_running(e);
    if (!p) return;
    snap_backend_resume(e->backend, p);
    if (!snap_backend_alive(e->backend, p)) return;
    e->synchronised = true;
    if (e->stashed) return;
    int wait = p->trace_length == 0 ? 3000 : 10;
    if (!channel_has_pending_query(e->chan, p->fd, wait)) {
        std::fprintf(stderr, "[kill] worker might be stuck (no query in %dms), killing\n", wait);
        snap_backend_release(e->backend, p);
        return;
    }
    // Only a SEEN is answered now; anything else waits for the next step. The
    // tag is peeked when it is buffered; otherwise the request is read (an
    // engine that just ended reads as a failed request, not a broken stream)
    // and kept for the next step.
    // A resumed process stays resumed while only these reads happened: none is
    // an answer, and a resumed snapshot found gone is then skipped, not taken
    // for the end of the run.
    const uint8_t resumed = p->resumed;
    channel_query q;
    if (e->chan->input_fill - e->chan->input_pos >= 4) {
        if (channel_peek_query(e->chan, p->fd) != qvwire::TAG_SEEN) return;
        if (read_query(e, &q)) answer_query(ctx, e, &q);
        p->resumed = resumed;
        return;
    }
    const bool read = read_query(e, &q);
    p->resumed = resumed;
    if (!read) return;
    if (q.tag == qvwire::TAG_SEEN) {
        answer_query(ctx, e, &q);
        return;
    }
    e->stash = q;
    e->stashed = true;
}

void engine_mark_resumed(engine_process* p) {
    p->resumed = 1;
    p->first_answer = 0;
}

void engine_pop_process(tex_engine* e, qvl_ctx* ctx) {
    engine_process* p = engine_running(e);
    if (!p) engine_abort(__LINE__);
    // A child the process announced but the driver never took on goes with it:
    // nothing else would ever answer or end it.
    if (e->stashed && e->stash.tag == qvwire::TAG_CHLD && !channel_is_layers(e->chan))
        snap_backend_end_child(e->backend, e->stash.pid, e->stash.fid);
    else if (int32_t child = channel_buffered_child(e->chan); child > 0)
        snap_backend_end_child(e->backend, child, -1);  // its socket is closed with the buffered input
    snap_backend_release(e->backend, p);
    channel_reset(e->chan);
    e->stashed = false;
    e->process_count--;
    log_rollback(ctx, e->log, e->process_count > 0 ? engine_running(e)->log_mark : e->initial_log_mark);
    e->written = e->process_count > 0 ? engine_running(e)->written : 0;
}

void engine_report_lengths(tex_engine* e) {
    for (auto [cell, stream] : {std::pair{FILECELL_TERMINAL, EDITOR_STREAM_OUT}, std::pair{FILECELL_LOG, EDITOR_STREAM_LOG}}) {
        const held_output* held = e->state[cell].entry ? e->state[cell].entry->held : nullptr;
        editor_truncate(stream, held ? held->size : 0, held ? held->lines : 0);
    }
}

void engine_set_fold_rule(tex_engine* e, engine_fold_rule fold) {
    e->fold = fold ? fold : engine_fold_ascii;
    e->fs_generation++;         // listings keyed with the old rule are stale
    engine_free_fold_index(e);  // and so is the index of folded names
}

bool engine_ordinary_output(const fileentry* entry) { return entry->role == 0; }

unsigned char engine_fold_ascii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

qvl_engine* qvl_create_tex_engine(qvl_ctx* ctx, const char* engine_path, bool texlive, bool stream_mode,
                                  const char* include_list, const char* document_name, dvi_hooks* hooks) {
    auto* e = static_cast<tex_engine*>(qvl_calloc(ctx, 1, sizeof(tex_engine)));
    tex_class.end_status = engine_end_status;
    tex_class.set_view = engine_set_view;
    tex_class.request_fd = tex_request_fd;
    tex_class.file_as_read = tex_file_as_read;
    tex_class.files_written = tex_files_written;
    e->base.cls = &tex_class;
    bool current = include_has_current_dir(include_list);
    std::string document_arg = document_argument(include_list, document_name);
    e->document_name = copy_string(ctx, document_arg.data(), document_arg.size());
    e->engine_path = copy_string(ctx, engine_path, std::strlen(engine_path));
    size_t isize = include_list_size(include_list);
    e->include_list = static_cast<char*>(qvl_calloc(ctx, isize + 2, 1));
    if (isize) std::memcpy(e->include_list, include_list, isize);
    e->literal_file_id = -1;
    state_init(e->state);
    e->fs = filesystem_new(ctx);
    if (current) filesystem_keep_dot_slash(e->fs, true);
    e->log = log_new(ctx);
    e->initial_log_mark = log_snapshot(ctx, e->log);
    e->chan = channel_new();
    e->backend = snap_backend_new(e->chan);
    e->anchor_pages[0] = e->anchor_pages[1] = -1;
    e->index = incdvi_new(ctx, hooks);
    e->texlive = texlive;
    e->stream_mode = stream_mode;
    e->synctex = synctex_new(ctx);
    e->change_mark = -2;
    e->top_fence = -1;
    e->fold = engine_fold_ascii;
    e->progress_units = snap_progress_units();
    e->written_bound = ENGINE_WRITTEN_BOUND;
    e->output_bound = ENGINE_OUTPUT_BOUND;
    return &e->base;
}

snap_early_launch* qvl_tex_engine_launch_early(const char* engine_path, bool texlive, const char* include_list,
                                               const char* document_name) {
    std::string document_arg = document_argument(include_list, document_name);
    char* argv[5];
    launch_arguments(argv, engine_path, texlive, document_arg.c_str());
    return snap_early_launch_start(argv);
}

void qvl_tex_engine_take_early(qvl_engine* engine, snap_early_launch* early) {
    snap_backend_take_early(as_tex_engine(engine)->backend, early);
}
