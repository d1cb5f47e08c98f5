// Marks a procedure whose body is not built yet.
#include "xetex-stub.h"

#include <cstdio>
#include <cstdlib>

#include "bridge_output.h"
#include "channel_client.h"
#include "xetex-globals.h"

namespace qx {

void not_implemented(const char* name) {
    // The log and the other open outputs keep what was written before the stop.
    flush_outputs_before_exit();
    std::fflush(stdout);
    std::fprintf(stderr, "not implemented: %s\n", name);
    std::fflush(stderr);
    // Under the driver the stop is a fatal one it must hear of, as after _tt_abort.
    if (quarvelle != nullptr) {
        char message[256];
        std::snprintf(message, sizeof message, "not implemented: %s", name);
        qvl_halt(quarvelle, message);
    }
    std::exit(1);
}

}  // namespace qx
