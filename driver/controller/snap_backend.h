// Snapshot backends: how the controller's process records map onto engine
// processes. The fork backend serves an engine that forks itself at every
// snapshot (each frozen snapshot is a process of its own with its own socket);
// the layers backend serves an engine that keeps its snapshots as numbered
// layers inside one process, restored and dropped by message over one framed
// socket. The backend also counts engine deaths and ends the driver with
// status 70 when the engine keeps dying.
#pragma once

#include <cstdint>

#include "channel.h"

struct engine_process;

struct snap_backend;

struct snap_backend_ops {
    void (*registered)(snap_backend* backend, const channel_query* request, engine_process* parent,
                       engine_process* child);
    void (*release)(snap_backend* backend, engine_process* process);
    bool (*alive)(snap_backend* backend, engine_process* process);
    bool (*resume)(snap_backend* backend, engine_process* process);
};

extern const snap_backend_ops snap_backend_fork_ops;
extern const snap_backend_ops snap_backend_layers_ops;

struct qvl_proc;
constexpr int SNAP_MAX_LAYERS = 64;

struct snap_backend {
    const snap_backend_ops* ops;
    channel* chan;
    int32_t engine_pid;
    int32_t spawn_count;
    qvl_proc* engine;     // layers: the one engine process, or null
    int32_t engine_fd;    // layers: its socket, -1 when closed
    int32_t live_layers[SNAP_MAX_LAYERS];
    int32_t live_count;
    uint8_t run_active;       // layers: a run (first or restored) is in progress
    uint64_t early_releases;  // layers: restored runs released before their first frame
    uint64_t death_times[3];  // oldest first
    int32_t death_count;      // up to 3
    uint64_t (*now)();        // the clock deaths are measured on (monotonic ns)
    void (*exit_driver)(int status);  // how the driver ends when the engine keeps dying
};

enum : int {
    SNAP_SPAWN_OK = 0,
    SNAP_SPAWN_CHANNEL_FAILED = 1,
    SNAP_SPAWN_START_FAILED = 2,
    SNAP_SPAWN_HANDSHAKE_FAILED = 3,
};

constexpr int SNAP_DEATH_LIMIT = 3;
constexpr uint64_t SNAP_DEATH_WINDOW_NS = 60'000'000'000ull;
constexpr int SNAP_DYING_STATUS = 70;

snap_backend* snap_backend_new(channel* chan);
void snap_backend_free(snap_backend* backend);
// Launches the engine program; SNAP_SPAWN_* with the record's pid, descriptor
// and spawn number filled on success.
int snap_backend_spawn(snap_backend* backend, char* const argv[], engine_process* record);
int32_t snap_backend_engine_pid(const snap_backend* backend);
void snap_backend_registered(snap_backend* backend, const channel_query* request, engine_process* parent,
                             engine_process* child);
void snap_backend_release(snap_backend* backend, engine_process* process);
bool snap_backend_alive(snap_backend* backend, engine_process* process);
bool snap_backend_resume(snap_backend* backend, engine_process* process);
void snap_backend_note_death(snap_backend* backend, uint64_t now);
bool snap_backend_dying_at(const snap_backend* backend, uint64_t now);
