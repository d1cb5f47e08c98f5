// The driver's thin layer over the operating system: processes, descriptors,
// polling, the clock, signals, background jobs, files and paths. The rest of
// the driver reaches the system only through these functions.
//
// Every descriptor made here is close-on-exec unless it is meant for a child.
// Programs are started with posix_spawn and an argument vector (never a
// shell), and are found only through absolute PATH entries. A program gets its
// standard streams and what it is meant to have, no other descriptor of the
// driver's, not even one the driver inherited without close-on-exec.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- processes and the engine channel ----------------------------------------

struct qvl_proc;

enum : int {
    QVL_SPAWN_CHANNEL_FAILED = 1,  // socket pair or closing the child's end
    QVL_SPAWN_START_FAILED = 2,    // the program could not be started (errno kept)
};

// Starts argv[0] with argv and one end of a stream socket pair, its descriptor 3,
// whose number is handed to the child in its environment as `env_name` (the driver's own
// environment is left alone). The child's standard output is its standard error.
// With an engine group (qvl_engine_group_start) the child starts in that group.
qvl_proc* qvl_spawn_with_channel(char* const argv[], const char* env_name, int* fd, int* failure);
pid_t qvl_proc_pid(const qvl_proc* proc);
int qvl_proc_kill(qvl_proc* proc);
bool qvl_proc_alive(qvl_proc* proc);
void qvl_proc_free(qvl_proc* proc);
void qvl_collect_dropped();
int qvl_dropped_count();

// One recvmsg; *passed_fd is -1 when no descriptor came, the descriptor when
// exactly one came, -2 for a malformed or truncated control message.
ssize_t qvl_chan_recv(int fd, void* buffer, size_t n, int* passed_fd);
// Sends bytes and, when passed_fd >= 0, one descriptor with them.
ssize_t qvl_chan_send_fd(int fd, const void* data, size_t n, int passed_fd);
ssize_t qvl_chan_send(int fd, const void* data, size_t n);
int qvl_chan_close(int fd);
int qvl_wait_readable(int fd, int timeout_ms);

// A descriptor referring to the process, taken while it is known to be ours,
// so that a later signal never reaches a process that reused the pid.
int qvl_pidfd_open(pid_t pid);
int qvl_pidfd_signal(int pidfd, int sig);
// Waits up to timeout_ms (0: just looks) for the process to end: 1 when it has
// ended (a zombie counts), 0 while it runs, -1 on an error. Works for any
// process, not only our children, and never reaps.
int qvl_pidfd_wait_exit(int pidfd, int timeout_ms);

void qvl_stdin_init();
// Restores the flags standard input had before qvl_stdin_init (also run at exit).
void qvl_stdin_restore();
ssize_t qvl_stdin_read(void* buffer, size_t n);
bool qvl_stdin_wait(int timeout_ms);
// qvl_stdin_wait that also ends as soon as fd is readable or hung up (the engine's
// next request): QVL_WAIT_STDIN when standard input is ready, plus QVL_WAIT_FD when
// fd is; 0 when the time ran out.
enum : int { QVL_WAIT_STDIN = 1, QVL_WAIT_FD = 2 };
int qvl_stdin_or_fd_wait(int fd, int timeout_ms);
// True once the writer of standard input is gone (a pipe hung up), looked at
// without reading: input still buffered stays for the main loop. False before
// qvl_stdin_init (standard input is not yet the command stream).
bool qvl_stdin_hung_up();
// True once the command stream has ended and the driver is being closed: standard
// input hung up, unless it ended before it carried a single byte and the command loop
// has read that end (a batch run fed no commands, which still draws its figures).
// It stays true: every later wait deep inside a page ends at once.
bool qvl_input_ended();
uint64_t qvl_monotonic_ns();
// Installs handler for SIGINT and SIGTERM (and ignores SIGPIPE).
void qvl_on_terminate(void (*handler)(int));
// True once SIGINT or SIGTERM came after qvl_on_terminate: a wait deep inside a
// page (a figure conversion) ends early on it instead of holding up the shutdown.
bool qvl_terminate_requested();
// Reaps exited children without blocking, until none is left. A child the
// driver tracks (an engine process or a job keeper) keeps its status cached for
// its owner; only the others are simply reaped.
int qvl_reap_children();
// At shutdown: reaps children as they end, orphaned snapshots included, until
// none is left or timeout_ms pass; true when none is left. The engine's
// snapshots end on their own after the driver signals them, and their orphans
// come back to the driver only as their parents end, so one pass is not enough.
bool qvl_reap_children_until_none(int timeout_ms);
pid_t qvl_getpid();
void qvl_process_init(int argc, char** argv);

// The engine group: a process group of their own for the engine's processes, the
// snapshots they fork included, and for nothing else of the driver's, so that a stop
// sent to it (the daemon's, when a run goes on too long) holds the engine and never a
// program the driver runs or is starting: a group stop reaches a child of a fork under
// way too, and a child of the driver's own starts outside the group. The group is led
// by a keeper that never stops for such a stop's sake (the one stopping spares it) and
// that ends the whole group once the driver lets go of it or dies, however the driver
// ends. Started once, before the first engine; false (errno set) when no group could be
// made, and the engines then start in the driver's own group.
bool qvl_engine_group_start();
// The group's number (its keeper's process id), 0 without one.
pid_t qvl_engine_group();
// Lets go of the group at shutdown: the keeper ends what is left in it, and itself.
void qvl_engine_group_end();

// ---- jobs and programs ---------------------------------------------------------

struct qvl_job;

// Runs argv[0] under a keeper process that leads its own process group. Whatever the
// program starts, in the group or out of it (a background child, one in a session of its
// own), ends with the job: the keeper ends it all as the program ends, however it ends,
// and when the driver frees the job or dies. The program ends with its keeper however the
// keeper ends, and each of its processes may use a few minutes of processor time at
// most. `env` holds name=value settings that override the driver's environment. Null
// with errno (ENOENT when the program is not found, or when /dev/null, its standard input
// and error, cannot be opened: said on standard error, "[process] cannot open /dev/null
// for gs's standard input: ...; it is not started").
//
// Each job has a folder of its own in the driver's TMPDIR, which the program is given
// as TMPDIR, TMP and TEMP: what it holds, with the files the job's processes hold open
// after deleting them, is bounded (128 MiB) while the job runs, the keeper ending the job
// once they take more (qvl_job_wrote_too_much), and it is removed with all it holds when
// the job is freed, however the job ended.
qvl_job* qvl_job_start(char* const argv[], char* const env[]);
// The same, with the folder the program's working folder too: a program that writes its
// output there (Ghostscript's, named relative) has it bounded and removed with the rest.
qvl_job* qvl_job_start_in_folder(char* const argv[], char* const env[]);
// Drains output and checks the keeper until it has exited or the time-out
// (ms, negative counts as 0) has passed; true with the status once done: the
// program's exit code or 128 + its signal, 126 when the keeper could not set the
// job up (its own group, its descriptors), 127 when the program could not start.
bool qvl_job_wait(qvl_job* job, int timeout_ms, int* status);
const char* qvl_job_output(const qvl_job* job);
pid_t qvl_job_pid(const qvl_job* job);
const char* qvl_job_folder(const qvl_job* job);
// Once done: whether the job was ended because its folder and the files its processes
// held open with no name took more than the bound (or a file it wrote reached the bound).
bool qvl_job_wrote_too_much(const qvl_job* job);
// That bound, in bytes.
uint64_t qvl_job_write_bound();
// The processor time (user and system, ns) the job has used so far: that of every
// process of its group, the ones a process of it forked and left included, each with
// what it collected of the children it waited for (the keeper's own watching aside: it
// counts only what it reaped). The group is what freeing the job ends, so the time of
// everything that ending stops counts. A process that left the group no longer counts.
uint64_t qvl_job_cpu_ns(const qvl_job* job);
// Ends the job when it still runs (its keeper ends all it runs, then itself), then removes
// the job's folder.
void qvl_job_free(qvl_job* job);

// The path of a program, by the one lookup rule of common/qvsys/find_program.h (a
// name with '/' as it is; otherwise absolute PATH entries only; nothing when PATH is
// unset). False when nothing matches or the path does not fit in out.
bool qvl_find_program(const char* name, char* out, size_t out_size);
// Runs a program to completion: its exit code, 128 + signal, 127 when it could
// not be started, -1 when waiting failed.
int qvl_run_wait(char* const argv[]);
// First line of `kpsewhich --progname=P --format=F -- NAME` into out (4096 bytes). False
// when nothing was read or kpsewhich could not be started (where /dev/null cannot be
// opened, said as qvl_job_start says it).
bool qvl_kpsewhich(const char* progname, const char* format, const char* name, char* out);
bool qvl_exe_path(char* buffer);  // 4096 bytes
// Opens a shared library with its own symbols first (RTLD_DEEPBIND), so a library
// that carries its own copy of a system library (PDFium's FreeType) never mixes
// with ours. AddressSanitizer refuses RTLD_DEEPBIND: a sanitized build opens it in
// a new link-map namespace instead (dlmopen).
void* qvl_dlopen(const char* path);
void* qvl_dlsym(void* library, const char* name);
const char* qvl_dlerror();
const char* qvl_temp_dir();

// ---- paths, files and directories ---------------------------------------------

char* qvl_canon_path(const char* path, char* buffer);  // buffer of 4096 bytes
char* qvl_getcwd(char* buffer, size_t size);
int qvl_chdir(const char* path);
const char* qvl_path_from_native(const char* path);
const char* qvl_path_to_native(const char* path);
const char* qvl_path_from_engine(const char* path);

typedef struct stat qvl_stat_t;
int qvl_stat(const char* path, qvl_stat_t* status);
bool qvl_stat_is_reg(const qvl_stat_t* status);
bool qvl_stat_present(const qvl_stat_t* status);
void qvl_stat_clear(qvl_stat_t* status);
int64_t qvl_stat_mtime_s(const qvl_stat_t* status);
int64_t qvl_stat_ctime_s(const qvl_stat_t* status);
// device, inode, size, mtime s, ctime s, mtime ns, ctime ns
void qvl_stat_identity(const qvl_stat_t* status, uint64_t identity[7]);
bool qvl_stat_same(const qvl_stat_t* a, const qvl_stat_t* b);

int qvl_access_read(const char* path);
int qvl_mkdir(const char* path, mode_t mode);
int qvl_unlink(const char* path);
// Creates an empty file exclusively (no link followed, close-on-exec, mode 0600)
// and closes it: 0, else the errno value (EEXIST when the name is taken).
int qvl_create_exclusive(const char* path);
// Regular file, checked without following a final link.
bool qvl_lstat_is_reg(const char* path);
// True when no process has this id (a signal-0 probe fails with ESRCH).
bool qvl_process_gone(pid_t pid);
// fopen with close-on-exec added to the mode, so no child inherits the file.
FILE* qvl_fopen(const char* path, const char* mode);
int qvl_replace_file(const char* from, const char* to);
// A folder opened once and written through: opened without following a link (a link
// planted at its path is refused with ELOOP), -1 with errno set on failure. The names
// given to the *_in calls are entries of that folder; none of them follows a link.
int qvl_open_dir_nofollow(const char* path);
// A new or truncated file for writing ("wb"), close-on-exec.
FILE* qvl_fopen_in(int dir, const char* name);
int qvl_replace_file_in(int dir, const char* from, const char* to);
int qvl_unlink_in(int dir, const char* name);
void qvl_close_fd(int fd);

struct qvl_dir;
qvl_dir* qvl_opendir(const char* path);
const char* qvl_readdir_name(qvl_dir* dir);
void qvl_closedir(qvl_dir* dir);
