// SyncTeX recorder.
#include "xetex-synctex.h"

#include "xetex-stub.h"

namespace qx {

void synctex_init_command() { not_implemented("synctex_init_command"); }
void synctex_start_input() { not_implemented("synctex_start_input"); }
void synctex_end_file_reading() { not_implemented("synctex_end_file_reading"); }
void synctex_terminate() { not_implemented("synctex_terminate"); }

}  // namespace qx
