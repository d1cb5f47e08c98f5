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
void synctex_start_input() { not_implemented("synctex_start_input"); }
void synctex_end_file_reading() { not_implemented("synctex_end_file_reading"); }
void synctex_terminate() { not_implemented("synctex_terminate"); }

}  // namespace qx
