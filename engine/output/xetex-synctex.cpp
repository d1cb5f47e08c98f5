// SyncTeX recorder.
#include "xetex-synctex.h"

#include "xetex-globals.h"
#include "xetex-nodes.h"
#include "xetex-stub.h"

namespace qx {

void synctex_init_command() {
    // The recorder keeps no state of its own yet; the switch is the \synctex parameter.
    int_par(synctex_code) = synctex_enabled ? 1 : 0;
}
namespace {
// Nothing is recorded while SyncTeX is off, so the recorder has nothing to do.
bool recording() { return synctex_enabled || int_par(synctex_code) != 0; }
}  // namespace

void synctex_start_input() {
    if (recording()) not_implemented("synctex_start_input");
}
void synctex_end_file_reading() {
    if (recording()) not_implemented("synctex_end_file_reading");
}
void synctex_terminate() {
    if (recording()) not_implemented("synctex_terminate");
}

}  // namespace qx
