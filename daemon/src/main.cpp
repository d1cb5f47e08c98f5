// vornd: the build daemon's program entry. Everything but wiring lives in the library.
#include <signal.h>

#include <iostream>

#include "cli.h"
#include "qvsys/std_streams.h"

// Descriptors 0, 1 and 2 open before any initialiser of this program or of its libraries runs.
QV_OPEN_CLOSED_STANDARD_STREAMS_FIRST();

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    vornd::init_logging();
    vornd::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
    vornd::MainHooks hooks = vornd::default_hooks();
    static std::mutex out_lock;
    vornd::end_process(vornd::main(args, hooks, vornd::Io{std::cout, std::cerr, &out_lock}));
}
