// The common part of the stand-ins that play a kernel or a sandbox: run a program under a
// seccomp filter that its children inherit.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qvtest/seccomp_filter.h"

// Runs PROGRAM ARG... (argv[1] on, PROGRAM an absolute path) under `rules`, which come
// after the architecture check and end with a return of their own; returns only on a
// failure, with 127 (2 for a missing PROGRAM), having said why on standard error.
inline int exec_under_filter(const char* name, const std::vector<sock_filter>& rules, char** argv) {
    if (!argv[1]) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", name);
        return 2;
    }
    if (!qvtest::install_seccomp_filter(rules)) {
        std::fprintf(stderr, "%s: cannot install the filter: %s\n", name, std::strerror(errno));
        return 127;
    }
    execv(argv[1], argv + 1);
    std::fprintf(stderr, "%s: cannot run %s: %s\n", name, argv[1], std::strerror(errno));
    return 127;
}
