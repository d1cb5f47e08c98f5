// Snapshot backends: how the controller's process records map onto engine
// processes. The fork backend serves an engine that forks itself at every
// snapshot (each frozen snapshot is a process of its own with its own socket);
// the layers backend serves an engine that keeps its snapshots as numbered
// layers inside one process, restored and dropped by message over one framed
// socket. The backend also counts engine deaths and ends the driver with
// status 70 when the engine keeps dying.
//
// State (single-threaded: the engine controller's thread only)
//
//   ops is the fork backend until a launch's handshake says the engine keeps layers
//   (snap_backend_spawn sets it on every launch).
//
//   Fork backend, per record: fd >= 0 (live: its own socket) --fork_release--> fd -1
//   (SIGTERM through the pidfd taken at registration, socket closed). Nothing is
//   resumed in place: a frozen process simply becomes the running one.
//
//   Layers backend: one engine process (engine, engine_fd) for the whole launch.
//     running run (run_active) --layers_registered--> the parent record names a live
//       layer (pid = layer number, listed in live_layers), the child continues the run;
//     frozen record --layers_resume--> the layer is restored and leaves live_layers;
//       the record runs again (pid -1, run_active);
//     record --layers_release--> its layer is dropped; when no layer is live and no run
//       is active, the engine process is killed (a death when it had already ended).
//
//   Deaths: snap_backend_note_death keeps the last three death times;
//   snap_backend_spawn ends the driver with SNAP_DYING_STATUS through exit_driver when
//   all three fall within SNAP_DEATH_WINDOW_NS.
//
//   Ending processes: a released record's pidfd moves to `ending` (the process was
//   signalled and is on its way out); snap_backend_release drops the pidfds of those
//   that have ended, and snap_backend_free kills what is left with SIGKILL and waits
//   until each has ended, so that destroying the engine leaves no engine process
//   running however slow the machine is. snap_backend_end_child adds a child the
//   engine announced but the driver never took on.
//
//   Early launch: snap_backend_take_early gives the backend an engine process started
//   before the controller existed (started and greeted by snap_early_launch_start).
//   The next snap_backend_spawn takes it over when its arguments are the same, else
//   ends it and starts the engine as usual; snap_backend_free ends one never taken.
//
//   Invariants: a record whose spawn is not spawn_count belongs to an earlier launch
//   and is never alive; live_count <= SNAP_MAX_LAYERS; a record's pidfd is -1 once
//   its fd is released (it is then in `ending` until its process has ended).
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
struct snap_early_launch;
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
    int32_t* ending;                  // pidfds of released processes that may not have ended yet
    int32_t ending_count, ending_capacity;
    snap_early_launch* early;  // an engine started ahead of the first launch, not yet taken over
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

// An engine launch made before its controller exists, so that the engine's own
// start (its tables and its format) runs while the driver is still starting. The
// process gets the driver's hello at once. Null when it could not be started: the
// launch then happens as usual, with its usual messages.
snap_early_launch* snap_early_launch_start(char* const argv[]);
int32_t snap_early_launch_pid(const snap_early_launch* early);
// Ends an early launch that no backend took over, and waits until its process has
// ended. Null does nothing.
void snap_early_launch_drop(snap_early_launch* early);
// The backend owns `early` from here on (see the state note).
void snap_backend_take_early(snap_backend* backend, snap_early_launch* early);
void snap_backend_registered(snap_backend* backend, const channel_query* request, engine_process* parent,
                             engine_process* child);
void snap_backend_release(snap_backend* backend, engine_process* process);
bool snap_backend_alive(snap_backend* backend, engine_process* process);
// The record's process can never run again: released, or (seen through its
// pidfd) ended, even while the end of its connection has not reached us yet.
bool snap_backend_gone(snap_backend* backend, engine_process* process);
// A child the engine announced (CHLD with its pid and the driver's end of its
// socket) that the driver drops unregistered: the socket is closed and the child
// killed, so that it neither waits for an answer nor outlives the driver's engine.
void snap_backend_end_child(snap_backend* backend, int32_t pid, int fd);
bool snap_backend_resume(snap_backend* backend, engine_process* process);
void snap_backend_note_death(snap_backend* backend, uint64_t now);
bool snap_backend_dying_at(const snap_backend* backend, uint64_t now);
