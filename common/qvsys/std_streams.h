// The standard streams every program of the system counts on: descriptors 0, 1 and 2 are
// open from the program's first instruction on, whatever its starter left closed.
#pragma once

#include <fcntl.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>

namespace qv {

// Puts the read end of a pipe whose write end is closed at `fd`, which must be the lowest
// closed number: it reads as an input that has ended, and refuses every write with EBADF
// (the end is not open for writing), so a program writing there neither blocks, nor gets
// SIGPIPE, nor fills memory or disk. False when no pipe can be made.
inline bool open_ended_pipe_at(int fd) {
    int ends[2];
    if (::pipe(ends) != 0) return false;
    ::close(ends[1]);
    // The read end is the lowest number, as the kernel hands them out; moved there otherwise.
    if (ends[0] == fd) return true;
    const bool moved = ::dup2(ends[0], fd) == fd;
    ::close(ends[0]);
    return moved;
}

// Opens each of descriptors 0, 1 and 2 that is closed on `null_device` (/dev/null, another
// path only in its tests), so that a program started without its standard input, output or
// error (`vornd serve <&-`, `>&-`, `2>&-`) reads an input that has ended and writes into
// nothing, as with /dev/null given. Left closed, the number would go to the first
// descriptor the program opens: vornd read its own wake-up pipe as the host's input, which
// never ends, and a program's output or log went into a pipe or file of its own.
//
// It must run before anything opens a descriptor, and static initialisers do (a library's
// reads its configuration as it is loaded), so each program runs it from its executable's
// .preinit_array: the dynamic linker calls that before the initialisers of every shared
// library and of the program itself, which a constructor, whatever its priority, cannot
// be. Only system calls, no allocation and no other state: the C library's own initialiser
// may not have run yet.
//
// Each number is opened in turn from 0 up, so those below it are open by then and open()
// returns the number itself. Without a /dev/null to open (a bare chroot, a container whose
// /dev is an empty tmpfs) the number gets the read end of an ended pipe instead, an output's
// too: a write end with no reader would raise SIGPIPE before the program ignores it, and
// one with a reader would fill and then block, where a read end refuses each write at once,
// as a write that failed. Where not even a pipe can be made (no descriptor or memory left),
// the program ends at once with EX_OSERR rather than run with the number free for its own
// files.
inline void open_closed_standard_streams(const char* null_device = "/dev/null") {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (::open(null_device, O_RDWR) < 0 && !open_ended_pipe_at(fd)) ::_exit(EX_OSERR);
    }
}

}  // namespace qv

// Puts open_closed_standard_streams, with /dev/null, in the program's .preinit_array. Written
// once, at the top level of each program's main.cpp: the dynamic linker runs that array for
// the executable only, and the test programs, which link the same libraries but not those
// files, keep the descriptors their starter gave them. constinit: the entry must be set as
// the program is loaded, since no initialiser runs before the array.
#define QV_OPEN_CLOSED_STANDARD_STREAMS_FIRST()                                                                \
    [[gnu::used, gnu::section(".preinit_array")]] static constinit auto const qv_open_standard_streams_first = \
        +[] { ::qv::open_closed_standard_streams(); }
