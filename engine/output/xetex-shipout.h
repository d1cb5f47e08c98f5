// XDV output: ship-out of pages, the XDV buffer and the postamble.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void initialize_shipout_variables();
void deinitialize_shipout_variables();
void ship_out(int32_t p);
void finalize_dvi_file();

// Byte primitives and movements of the page being written.
void dvi_out(uint8_t b);
void dvi_two(int32_t v);
void dvi_four(int32_t v);
void movement(scaled w, uint8_t o);
void dvi_pop(int32_t l);
void dvi_eop();
void dvi_font_def(internal_font_number f);
// Brings the file's position up to (cur_h, cur_v).
void synch_h();
void synch_v();
// A special of n bytes: XXX1 below 256 bytes, else XXX4.
void dvi_special_bytes(const uint8_t* bytes, int32_t n);

// List output of the box in temp_ptr at (cur_h, cur_v).
void hlist_out();
void vlist_out();

}  // namespace qx
