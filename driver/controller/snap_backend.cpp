/*
 * Starts engine processes, tracks which engine_process records can still run, and sees that
 * released ones end. A launch goes through snap_backend_spawn, whose handshake picks one of two
 * function tables; registering, releasing, checking and resuming a record then go through that
 * table. Under fork a record has its own socket and pidfd; under layers the records of a launch
 * share one socket and one process, which is killed once no layer and no run is left. Released
 * pidfds gather in ending, which later releases poll and snap_backend_free empties. In a rollback
 * the running record must be released before a frozen one is resumed.
 */
#include "snap_backend.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine_tex.h"
#include "platform.h"
#include "providers_link.h"
#include "qvcommon/channel_wire.h"

namespace {

// How long destroying the engine waits for its processes to end after SIGKILL.
constexpr uint64_t ENDING_WAIT_NS = 30'000'000'000ull;

void default_exit(int status) { std::exit(status); }

// Fills the child's record from the request before answering, then sends DONE on the parent's
// socket. The child inherits the parent's spawn number because both belong to the same launch.
void fork_registered(snap_backend* b, const channel_query* request, engine_process* parent, engine_process* child) {
    channel_reset(b->chan);
    child->fd = request->fid;
    child->pid = request->pid;
    // Taken before DONE: until then the child cannot have been reaped by its parent.
    child->pidfd = qvl_pidfd_open(request->pid);
    child->spawn = parent->spawn;
    channel_answer done{};
    done.tag = qvwire::TAG_DONE;
    channel_write_answer(b->chan, parent->fd, &done);
    channel_flush(b->chan, parent->fd);
}

void fork_release(snap_backend*, engine_process* p) {
    // A second release does nothing, so the signal and the close happen once. The pidfd stays in
    // the record, and snap_backend_release moves it to the ending list.
    if (p->fd == -1) return;
    if (p->pidfd >= 0) qvl_pidfd_signal(p->pidfd, SIGTERM);
    qvl_chan_close(p->fd);
    p->fd = -1;
}

bool fork_alive(snap_backend*, engine_process* p) { return p->fd != -1; }
bool fork_resume(snap_backend*, engine_process*) { return false; }

[[noreturn]] void backend_abort(int line) {
    std::fprintf(stderr, "Aborting from snap_backend:%d\n", line);
    print_backtrace();
    std::abort();
}

// Fills the gap with the last entry, so the order of live_layers means nothing. False tells the
// caller that the layer is not listed and no drop message is due.
bool remove_layer(snap_backend* b, int32_t layer) {
    for (int32_t i = 0; i < b->live_count; i++)
        if (b->live_layers[i] == layer) {
            b->live_layers[i] = b->live_layers[--b->live_count];
            return true;
        }
    return false;
}

void layers_registered(snap_backend* b, const channel_query* request, engine_process* parent,
                       engine_process* child) {
    // The parent turns from running run into frozen layer here: its pid now holds the layer
    // number, while the child takes over pid -1, the mark of the running run, on the same socket.
    parent->pid = request->pid;
    // Checked before the store, because live_layers has exactly SNAP_MAX_LAYERS slots.
    if (b->live_count == SNAP_MAX_LAYERS) {
        std::fprintf(stderr, "[layers] more than %d live snapshots\n", SNAP_MAX_LAYERS);
        backend_abort(__LINE__);
    }
    b->live_layers[b->live_count++] = request->pid;
    child->pid = -1;
    child->fd = parent->fd;
    child->pidfd = -1;
    child->spawn = parent->spawn;
}

void layers_release(snap_backend* b, engine_process* p) {
    if (p->fd == -1) return;
    // Layer numbers only mean something within their own launch. A record of an earlier launch
    // just loses its descriptor, and nothing is sent to the current engine.
    if (p->spawn == b->spawn_count) {
        if (p->pid < 0) {
            if (channel_layers_restoring(b->chan)) {
                b->early_releases++;
                std::fprintf(stderr, "[layers] a restored run was released before its first frame (%llu so far)\n",
                             static_cast<unsigned long long>(b->early_releases));
            }
            b->run_active = 0;
        } else if (remove_layer(b, p->pid)) {
            channel_layers_drop(b->chan, p->fd, p->pid);
        }
    }
    p->fd = -1;
    // Without a live layer or a run, nothing could ever be resumed in this process. During a
    // rollback the frozen layer is still listed when the old run is released, which keeps the
    // engine from being killed here.
    if (b->live_count == 0 && !b->run_active && b->engine) {
        // Must come before the kill: afterwards an engine ended on purpose could not be told from
        // one that died by itself.
        if (channel_layers_dead(b->chan) || !qvl_proc_alive(b->engine)) snap_backend_note_death(b, b->now());
        qvl_proc_kill(b->engine);
        qvl_proc_free(b->engine);
        b->engine = nullptr;
        qvl_chan_close(b->engine_fd);
        b->engine_fd = -1;
    }
}

// The records of a launch share one process and one connection, so they die together; only a
// released record or one of an earlier launch differs.
bool layers_alive(snap_backend* b, engine_process* p) {
    if (p->fd == -1 || p->spawn != b->spawn_count || !b->engine || channel_layers_dead(b->chan)) return false;
    return qvl_proc_alive(b->engine);
}

bool layers_resume(snap_backend* b, engine_process* p) {
    if (p->pid < 0 || p->fd == -1 || p->spawn != b->spawn_count || !b->engine || channel_layers_dead(b->chan) ||
        !qvl_proc_alive(b->engine))
        return false;
    // The layer leaves the list because the record is now the running run: with pid -1, a later
    // release clears run_active instead of dropping a layer. When a check above fails, the record
    // is left unchanged.
    remove_layer(b, p->pid);
    channel_layers_restore(b->chan, p->fd, p->pid);
    p->pid = -1;
    b->run_active = 1;
    // The connection may have broken while the restore was sent, so it is tested again.
    return !channel_layers_dead(b->chan);
}

// Keeps the pidfd of a process that was told to end until it has.
void add_ending(snap_backend* b, int pidfd) {
    if (b->ending_count == b->ending_capacity) {
        // Capacity grows 16, 32, 64 and so on.
        int32_t capacity = b->ending_capacity ? b->ending_capacity * 2 : 16;
        auto* grown = static_cast<int32_t*>(std::realloc(b->ending, sizeof(int32_t) * static_cast<size_t>(capacity)));
        if (!grown) backend_abort(__LINE__);
        b->ending = grown;
        b->ending_capacity = capacity;
    }
    b->ending[b->ending_count++] = pidfd;
}

// Drops the pidfds of processes that have ended.
void collect_ending(snap_backend* b) {
    // Compacts the array in place; a timeout of 0 makes each wait a mere poll, so a release never
    // blocks here.
    int32_t keep = 0;
    for (int32_t i = 0; i < b->ending_count; i++) {
        if (qvl_pidfd_wait_exit(b->ending[i], 0) != 0)
            qvl_chan_close(b->ending[i]);
        else
            b->ending[keep++] = b->ending[i];
    }
    b->ending_count = keep;
}

// Ends every process the backend still knows of and waits for each: a frozen
// snapshot ends when its connection closes, but only once it is scheduled,
// which takes its time on a loaded machine. The wait is bounded only against
// a process the kernel cannot end (stuck in the kernel), never in normal use.
void end_all(snap_backend* b) {
    // All are signalled before the first wait, so they end side by side and share one deadline
    // rather than getting 30 seconds each.
    for (int32_t i = 0; i < b->ending_count; i++) qvl_pidfd_signal(b->ending[i], SIGKILL);
    const uint64_t deadline = qvl_monotonic_ns() + ENDING_WAIT_NS;
    for (int32_t i = 0; i < b->ending_count; i++) {
        for (;;) {
            uint64_t now = qvl_monotonic_ns();
            // Rounds down to whole milliseconds. With less than one left this is 0: the process is
            // polled one last time and then given up, and its pidfd is closed either way.
            int left = now < deadline ? static_cast<int>((deadline - now) / 1'000'000u) : 0;
            if (qvl_pidfd_wait_exit(b->ending[i], left) != 0 || left == 0) break;
        }
        qvl_chan_close(b->ending[i]);
    }
    b->ending_count = 0;
}

}  // namespace

// A launched engine that no backend has taken over yet. argv is a copy for the later comparison,
// and greeted records whether the hello went out, which decides the kind of handshake.
struct snap_early_launch {
    std::vector<std::string> argv;
    qvl_proc* proc;
    int fd;
    int pidfd;
    bool greeted;
};

namespace {

// Kills an early launch's process and waits for its end, bounded as in end_all.
void end_early(snap_early_launch* early) {
    if (early->pidfd >= 0) {
        qvl_pidfd_signal(early->pidfd, SIGKILL);
        qvl_pidfd_wait_exit(early->pidfd, static_cast<int>(ENDING_WAIT_NS / 1'000'000u));
        qvl_chan_close(early->pidfd);
    } else {
        // Without a pidfd there is nothing to wait on, so the process is only killed.
        qvl_proc_kill(early->proc);
    }
    qvl_chan_close(early->fd);
    qvl_proc_free(early->proc);  // reaped later among the dropped children
    delete early;
}

bool same_arguments(const snap_early_launch* early, char* const argv[]) {
    size_t i = 0;
    for (; argv[i]; i++)
        if (i >= early->argv.size() || early->argv[i] != argv[i]) return false;
    // The loop catches a differing or extra argument in argv; this catches a shorter one. A launch
    // with {a, b, c} compared to {a, b} stops at i = 2, not 3, and does not match.
    return i == early->argv.size();
}

}  // namespace

snap_early_launch* snap_early_launch_start(char* const argv[]) {
    int fd = -1, failure = 0;
    qvl_proc* proc = qvl_spawn_with_channel(argv, "QUARVELLE_FD", &fd, &failure);
    if (!proc) return nullptr;
    auto* early = new snap_early_launch{{}, proc, fd, qvl_pidfd_open(qvl_proc_pid(proc)), false};
    for (size_t i = 0; argv[i]; i++) early->argv.emplace_back(argv[i]);
    early->greeted = channel_greet(fd);
    return early;
}

int32_t snap_early_launch_pid(const snap_early_launch* early) { return qvl_proc_pid(early->proc); }

void snap_early_launch_drop(snap_early_launch* early) {
    if (early) end_early(early);
}

void snap_backend_take_early(snap_backend* b, snap_early_launch* early) {
    // The backend holds one early launch at a time, so an earlier one is ended rather than lost.
    if (b->early) end_early(b->early);
    b->early = early;
}

const snap_backend_ops snap_backend_fork_ops = {fork_registered, fork_release, fork_alive, fork_resume};
const snap_backend_ops snap_backend_layers_ops = {layers_registered, layers_release, layers_alive, layers_resume};

snap_backend* snap_backend_new(channel* chan) {
    // Zeroed memory gives empty lists and no early launch. engine_fd needs its own -1 below, since
    // 0 is a valid descriptor.
    auto* b = static_cast<snap_backend*>(std::calloc(1, sizeof(snap_backend)));
    if (!b) backend_abort(__LINE__);
    b->ops = &snap_backend_fork_ops;
    b->chan = chan;
    b->engine_fd = -1;
    b->now = qvl_monotonic_ns;
    b->exit_driver = default_exit;
    return b;
}

void snap_backend_free(snap_backend* b) {
    if (!b) return;
    if (b->early) end_early(b->early);
    // Reaches only pidfds already in ending, so records have to be released before the backend is
    // freed. The array itself is freed after this.
    end_all(b);
    std::free(b->ending);
    if (b->engine) {
        qvl_proc_kill(b->engine);
        qvl_proc_free(b->engine);
    }
    if (b->engine_fd >= 0) qvl_chan_close(b->engine_fd);
    std::free(b);
}

int snap_backend_spawn(snap_backend* b, char* const argv[], engine_process* record) {
    if (snap_backend_dying_at(b, b->now())) {
        std::fprintf(stderr, "[process] the engine died %d times within %d s: the driver ends\n", SNAP_DEATH_LIMIT,
                     static_cast<int>(SNAP_DEATH_WINDOW_NS / 1'000'000'000ull));
        std::fflush(stderr);
        b->exit_driver(SNAP_DYING_STATUS);
        return SNAP_SPAWN_START_FAILED;  // only reached when exit_driver is a test's stand-in
    }
    int fd = -1, failure = 0;
    qvl_proc* proc = nullptr;
    int pidfd = -1;
    bool greeted = false;
    if (snap_early_launch* early = b->early) {
        // Cleared first, as the early launch is either taken over or ended below and must not be
        // ended again by snap_backend_free.
        b->early = nullptr;
        if (same_arguments(early, argv)) {
            proc = early->proc;
            fd = early->fd;
            pidfd = early->pidfd;
            greeted = early->greeted;
            // Frees only the struct: the process, socket and pidfd now belong to this launch.
            delete early;
        } else {
            end_early(early);
        }
    }
    if (!proc) {
        proc = qvl_spawn_with_channel(argv, "QUARVELLE_FD", &fd, &failure);
        if (!proc) return failure == QVL_SPAWN_CHANNEL_FAILED ? SNAP_SPAWN_CHANNEL_FAILED : SNAP_SPAWN_START_FAILED;
        pidfd = qvl_pidfd_open(qvl_proc_pid(proc));
    }
    b->engine_pid = qvl_proc_pid(proc);
    // From here on the layers backend treats the records of earlier launches as dead. The record
    // is filled before the handshake, so even after a failed one it holds what a release needs.
    b->spawn_count++;
    record->fd = fd;
    record->spawn = b->spawn_count;
    record->pid = b->engine_pid;
    record->pidfd = pidfd;
    // An early launch has already been sent its hello, so only the rest of the handshake remains.
    bool ok = greeted ? channel_handshake_greeted(b->chan, fd) : channel_handshake(b->chan, fd);
    if (ok && channel_is_layers(b->chan)) {
        if (b->engine) {  // the previous launch's process is no longer needed
            qvl_proc_kill(b->engine);
            qvl_proc_free(b->engine);
        }
        if (b->engine_fd >= 0 && b->engine_fd != fd) qvl_chan_close(b->engine_fd);
        b->ops = &snap_backend_layers_ops;
        b->engine = proc;
        b->engine_fd = fd;
        b->live_count = 0;
        b->run_active = 1;
        // Marks the record as the running run; the real process id stays in engine_pid.
        record->pid = -1;
    } else {
        b->ops = &snap_backend_fork_ops;
        qvl_proc_free(proc);  // reaped later among the dropped children
    }
    if (ok) {
        const char* require = std::getenv("QVL_REQUIRE_LAYERS");
        // Only the value 1 counts. The test has to follow the handshake, which is what tells
        // whether the engine keeps layers.
        if (require && std::strcmp(require, "1") == 0 && !channel_is_layers(b->chan)) {
            std::fprintf(stderr, "[process] QVL_REQUIRE_LAYERS: %s is not a snapshot-layers engine\n", argv[0]);
            return SNAP_SPAWN_HANDSHAKE_FAILED;
        }
    }
    return ok ? SNAP_SPAWN_OK : SNAP_SPAWN_HANDSHAKE_FAILED;
}

int32_t snap_backend_engine_pid(const snap_backend* b) { return b->engine_pid; }

void snap_backend_registered(snap_backend* b, const channel_query* request, engine_process* parent,
                             engine_process* child) {
    b->ops->registered(b, request, parent, child);
}
void snap_backend_release(snap_backend* b, engine_process* p) {
    b->ops->release(b, p);
    // Handing the pidfd over and setting it to -1 keeps it from being closed twice.
    if (p->pidfd >= 0 && p->fd == -1) {
        add_ending(b, p->pidfd);
        p->pidfd = -1;
    }
    collect_ending(b);
}
bool snap_backend_alive(snap_backend* b, engine_process* p) { return b->ops->alive(b, p); }
bool snap_backend_gone(snap_backend* b, engine_process* p) {
    // The fork table's alive looks only at the descriptor, so a process that has just ended still
    // counts as alive there; the pidfd shows its exit.
    return !b->ops->alive(b, p) || (p->pidfd >= 0 && qvl_pidfd_wait_exit(p->pidfd, 0) == 1);
}

void snap_backend_end_child(snap_backend* b, int32_t pid, int fd) {
    if (fd >= 0) qvl_chan_close(fd);
    if (pid <= 0) return;
    int pidfd = qvl_pidfd_open(pid);
    if (pidfd < 0) return;  // already gone
    qvl_pidfd_signal(pidfd, SIGKILL);
    add_ending(b, pidfd);
}
bool snap_backend_resume(snap_backend* b, engine_process* p) { return b->ops->resume(b, p); }

void snap_backend_note_death(snap_backend* b, uint64_t now) {
    // Shifts the times so that the oldest stays in slot 0; the count stops at the limit.
    b->death_times[0] = b->death_times[1];
    b->death_times[1] = b->death_times[2];
    b->death_times[2] = now;
    if (b->death_count < SNAP_DEATH_LIMIT) b->death_count++;
}

bool snap_backend_dying_at(const snap_backend* b, uint64_t now) {
    // With deaths at 10, 30 and 65 s, a launch at 69 s is 59 s after the oldest and is refused; at
    // 71 s it is 61 s and goes ahead. Fewer than three deaths never count as dying.
    return b->death_count == SNAP_DEATH_LIMIT && now - b->death_times[0] <= SNAP_DEATH_WINDOW_NS;
}
