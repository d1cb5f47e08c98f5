/*
 * Spawns the engine, takes in the children it forks and ends them, through descriptors kept in
 * engine_process records. Spawning fills a record and shakes hands on the channel; a later fork
 * request goes through the ops table, which fills the child's record and answers the parent.
 * Deaths must be reported with snap_backend_note_death, because spawning consults that history
 * first and ends the driver when engines die too quickly.
 */
#include "snap_backend.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine_tex.h"
#include "platform.h"
#include "providers_link.h"
#include "qvcommon/channel_wire.h"

namespace {

void default_exit(int status) { std::exit(status); }

void fork_registered(snap_backend* b, const channel_query* request, engine_process* parent, engine_process* child) {
    // Clears leftovers of earlier traffic so that DONE goes out first. The child's socket survives
    // this, since channel_read_query unset pending_fd when it handed the descriptor over.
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
    // A descriptor of -1 marks a record already released, so a second call sends no signal and
    // closes nothing.
    if (p->fd == -1) return;
    if (p->pidfd >= 0) qvl_pidfd_signal(p->pidfd, SIGTERM);
    qvl_chan_close(p->fd);
    p->fd = -1;
}

bool fork_alive(snap_backend*, engine_process* p) { return p->fd != -1; }
bool fork_resume(snap_backend*, engine_process*) { return false; }

}  // namespace

const snap_backend_ops snap_backend_fork_ops = {fork_registered, fork_release, fork_alive, fork_resume};

snap_backend* snap_backend_new(channel* chan) {
    auto* b = static_cast<snap_backend*>(std::calloc(1, sizeof(snap_backend)));
    if (!b) {
        std::fprintf(stderr, "Aborting from snap_backend:%d\n", __LINE__);
        print_backtrace();
        std::abort();
    }
    b->ops = &snap_backend_fork_ops;
    b->chan = chan;
    b->now = qvl_monotonic_ns;
    b->exit_driver = default_exit;
    return b;
}

void snap_backend_free(snap_backend* b) { std::free(b); }

int snap_backend_spawn(snap_backend* b, char* const argv[], engine_process* record) {
    if (snap_backend_dying_at(b, b->now())) {
        std::fprintf(stderr, "[process] the engine died %d times within %d s: the driver ends\n", SNAP_DEATH_LIMIT,
                     static_cast<int>(SNAP_DEATH_WINDOW_NS / 1'000'000'000ull));
        std::fflush(stderr);
        b->exit_driver(SNAP_DYING_STATUS);
        return SNAP_SPAWN_START_FAILED;  // only reached when exit_driver is a test's stand-in
    }
    int fd = -1, failure = 0;
    qvl_proc* proc = qvl_spawn_with_channel(argv, "QUARVELLE_FD", &fd, &failure);
    if (!proc) return failure == QVL_SPAWN_CHANNEL_FAILED ? SNAP_SPAWN_CHANNEL_FAILED : SNAP_SPAWN_START_FAILED;
    b->engine_pid = qvl_proc_pid(proc);
    b->spawn_count++;
    // From here on the record owns its descriptors even if the handshake fails, so the caller
    // still has to release it; the earlier returns leave it untouched.
    record->fd = fd;
    record->spawn = b->spawn_count;
    record->pid = b->engine_pid;
    record->pidfd = qvl_pidfd_open(b->engine_pid);
    bool ok = channel_handshake(b->chan, fd);
    b->ops = &snap_backend_fork_ops;
    qvl_proc_free(proc);  // reaped later among the dropped children
    if (ok) {
        const char* require = std::getenv("QVL_REQUIRE_LAYERS");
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
    // The pidfd has to outlive the ops call because fork_release signals through it.
    if (p->pidfd >= 0 && p->fd == -1) {
        qvl_chan_close(p->pidfd);
        p->pidfd = -1;
    }
}
bool snap_backend_alive(snap_backend* b, engine_process* p) { return b->ops->alive(b, p); }
bool snap_backend_resume(snap_backend* b, engine_process* p) { return b->ops->resume(b, p); }

// Keeps the three latest deaths, oldest in slot 0, by shifting down. Deaths at 10, 20, 30 and 40
// leave 20, 30 and 40.
void snap_backend_note_death(snap_backend* b, uint64_t now) {
    b->death_times[0] = b->death_times[1];
    b->death_times[1] = b->death_times[2];
    b->death_times[2] = now;
    if (b->death_count < SNAP_DEATH_LIMIT) b->death_count++;
}

bool snap_backend_dying_at(const snap_backend* b, uint64_t now) {
    // The window includes its end. The subtraction is unsigned, so now must not be earlier than
    // the oldest stored death.
    return b->death_count == SNAP_DEATH_LIMIT && now - b->death_times[0] <= SNAP_DEATH_WINDOW_NS;
}
