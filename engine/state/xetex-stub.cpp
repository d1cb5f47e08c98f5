// Marks a procedure whose body is not built yet.
#include "xetex-stub.h"

#include <cstdio>
#include <cstdlib>

namespace qx {

void not_implemented(const char* name) {
    std::fflush(stdout);
    std::fprintf(stderr, "not implemented: %s\n", name);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace qx
