// XDV output: ship-out of pages, the XDV buffer and the postamble.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// The rule being output (read by the SyncTeX rule record).
extern scaled rule_ht, rule_dp, rule_wd;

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

// The width of glue node p in box: its natural width, stretched or shrunk with the
// box's glue setting when its order is the box's, through the list's accumulators
// cur_g and cur_glue. With freeze, glue set that way is fixed in the node: a plain
// glue becomes a kern, leaders get a spec of that width that no order stretches.
scaled glue_width(int32_t box, int32_t p, scaled& cur_g, double& cur_glue, bool freeze);

// List output of the box in temp_ptr at (cur_h, cur_v).
void hlist_out();
void vlist_out();

}  // namespace qx
