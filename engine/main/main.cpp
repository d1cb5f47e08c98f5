// quarvelle-xetex. The program entry (options, distribution, formats, the run and
// its report) is not built yet. Started by the preview driver ("-quarvelle"), the
// engine already connects over the channel named by QUARVELLE_FD and stops with
// HALT, so the driver reports a halted run rather than a dead engine.
#include <cstdio>
#include <cstring>

#include "channel_client.h"
#include "xetex-globals.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-quarvelle") != 0) continue;
        if (!qx::connect_to_driver()) return 1;
        qx::use_quarvelle = true;
        qx::qvl_halt(qx::quarvelle, "the engine program is not built yet");
        break;
    }
    std::fprintf(stderr, "quarvelle-xetex: the engine is not built yet\n");
    return 2;
}
