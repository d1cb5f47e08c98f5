// The standard streams every program of the system counts on: descriptors 0, 1 and 2 are
// open from the program's first instruction on, whatever its starter left closed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qv {

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that a program started
// without its standard input, output or error (`vornd serve <&-`, `>&-`, `2>&-`) reads an
// input that has ended and writes into nothing, as with /dev/null given. Left closed, the
// number would go to the first descriptor the program opens: vornd read its own wake-up pipe
// as the host's input, which never ends, and a program's output or log went into a pipe or
// file of its own.
//
// It must run before anything opens a descriptor, and static initialisers do (a library's
// reads its configuration as it is loaded), so each program runs it from its executable's
// .preinit_array: the dynamic linker calls that before the initialisers of every shared
// library and of the program itself, which a constructor, whatever its priority, cannot
// be. Only system calls, no allocation and no other state: the C library's own initialiser
// may not have run yet.
//
// Each number is opened in turn from 0 up, so those below it are open by then and open()
// returns the number itself. Without a /dev/null to open (a bare chroot) nothing can stand
// in quietly, and the descriptors stay as they were.
inline void open_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (::open("/dev/null", O_RDWR) < 0) return;
    }
}

}  // namespace qv

// Puts open_closed_standard_streams in the program's .preinit_array. Written once, at the top
// level of each program's main.cpp: the dynamic linker runs that array for the executable
// only, and the test programs, which link the same libraries but not those files, keep the
// descriptors their starter gave them.
#define QV_OPEN_CLOSED_STANDARD_STREAMS_FIRST()                                                           \
    [[gnu::used, gnu::section(".preinit_array")]] static void (*const qv_open_standard_streams_first)() = \
        ::qv::open_closed_standard_streams
