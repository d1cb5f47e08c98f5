// Stand-in for the TeX file providers until they are built: TeX Live counts as
// available when kpsewhich can be found; no tectonic bundle exists here.
#include <execinfo.h>

#include <cstdio>

#include "platform.h"
#include "providers_link.h"

bool texlive_available() {
    char path[4096];
    return qvl_find_program("kpsewhich", path, sizeof path);
}

bool tectonic_available() { return false; }

void print_backtrace() {
    void* frames[100];
    int n = backtrace(frames, 100);
    std::fprintf(stderr, "backtrace() returned %d addresses\n", n);
    backtrace_symbols_fd(frames, n, 2);
}
