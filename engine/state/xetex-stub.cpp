// Marks a procedure whose body is not built yet.
#include "xetex-stub.h"

#include <cstdio>
#include <cstdlib>

#include "bridge_output.h"

namespace qx {

void not_implemented(const char* name) {
    // The log and the other open outputs keep what was written before the stop.
    flush_outputs_before_exit();
    std::fflush(stdout);
    std::fprintf(stderr, "not implemented: %s\n", name);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace qx
