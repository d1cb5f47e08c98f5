// vornd: the build daemon's program entry. Everything but wiring lives in the library.
#include <signal.h>

#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    vornd::init_logging();
    vornd::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
    vornd::MainHooks hooks = vornd::default_hooks();
    static std::mutex out_lock;
    vornd::end_process(vornd::main(args, hooks, vornd::Io{std::cout, std::cerr, &out_lock}));
}
