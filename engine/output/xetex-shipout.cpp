// XDV output: ship-out of pages, the XDV buffer and the postamble.
#include "xetex-shipout.h"

#include <cstdlib>

#include "bridge_output.h"
#include "xetex-globals.h"
#include "xetex-output.h"
#include "xetex-stub.h"

namespace qx {

namespace {
constexpr int32_t dvi_buf_size = 16384;
}  // namespace

void initialize_shipout_variables() {
    std::free(dvi_buf);
    dvi_buf = static_cast<uint8_t*>(std::calloc(dvi_buf_size + 1, 1));
    if (dvi_buf == nullptr) _tt_abort("failed to allocate the XDV buffer");
    dvi_limit = dvi_buf_size;
    dvi_ptr = 0;
    dvi_offset = 0;
    dvi_gone = 0;
    down_ptr = null_pointer;
    right_ptr = null_pointer;
    cur_s = -1;
    output_file_name = 0;
}

void deinitialize_shipout_variables() {
    std::free(dvi_buf);
    dvi_buf = nullptr;
}
void ship_out(int32_t /*p*/) { not_implemented("ship_out"); }
void finalize_dvi_file() {
    if (total_pages == 0) {
        print_nl_cstr("No pages of output.");
        return;
    }
    not_implemented("finalize_dvi_file");
}

}  // namespace qx
