// What a job's keeper watches of its job: the tree below the job's folder, the files the
// job's processes hold open after deleting them, and the processes themselves, found
// through /proc. The keeper runs in a child forked from the driver, which may have had
// threads then: everything here is async-signal-safe (system calls only, nothing
// allocated, no lock taken), so the driver's own calls share it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <type_traits>

namespace qvl_jobwatch {

// A process's stat line as far as a job needs it: its state, its parent, its group, and
// the clock ticks of its own time and of the children it waited for.
struct proc_stat {
    char state;
    pid_t parent;
    pid_t group;
    unsigned long long own_ticks;
    unsigned long long waited_ticks;
};

// /proc opened for the calls below (close-on-exec): -1 when it cannot be.
int open_proc();
// The stat line of `pid`, read through the open /proc `proc`: false once it has ended.
bool read_stat(int proc, pid_t pid, proc_stat* out);

using process_fn = void (*)(void* with, pid_t pid, const proc_stat& st);
void each_process_raw(int proc, process_fn fn, void* with);
using child_fn = void (*)(void* with, pid_t child);
void each_child_raw(int proc, pid_t pid, child_fn fn, void* with);

// Calls f(pid, stat) for every process /proc lists.
template <class F>
void each_process(int proc, F&& f) {
    each_process_raw(
        proc,
        [](void* with, pid_t pid, const proc_stat& st) { (*static_cast<std::remove_reference_t<F>*>(with))(pid, st); },
        &f);
}

// Calls f(child) for every child of `pid`, forked by whichever of its threads. Linux lists
// them in /proc/<pid>/task/<tid>/children; a kernel built without that list has them
// found through the parent of every process /proc lists.
template <class F>
void each_child(int proc, pid_t pid, F&& f) {
    each_child_raw(
        proc, pid, [](void* with, pid_t child) { (*static_cast<std::remove_reference_t<F>*>(with))(child); }, &f);
}

// What the regular files that `ancestor`'s descendants hold open with no name left (deleted
// after they were opened, or made without one) take on their volumes, each file counted
// once however many descriptors or processes hold it. Nothing names such a file, so no walk
// of a folder sees it, and each is bounded by the file size limit alone; it goes once the
// last process holding it ends. The descendants are taken breadth first, the first
// kMaxProcesses of them: a job of more processes than that has the rest left out. A process
// whose descriptors its owner may not read (made undumpable) holds nothing here either.
constexpr int kMaxProcesses = 1024;
uint64_t unlinked_bytes_below(int proc, pid_t ancestor);

// What the tree below the open folder `root` takes on its volume, its entries' blocks and
// each entry one block at least: an empty file or folder takes no block but an inode and a
// place in its folder, of which a volume has as few. Counting stops once it has reached
// `stop`, so a walk visits at most stop / 4 KiB entries. Links are never followed.
uint64_t tree_bytes(int root, uint64_t stop);
// Removes everything below the open folder `root` that can be removed.
void remove_tree(int root);

}  // namespace qvl_jobwatch
