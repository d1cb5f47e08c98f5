// Packaging: hpack, vpackage, interline glue, box specifications, margin protrusion.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

int32_t hpack(int32_t p, scaled w, small_number m);
int32_t vpackage(int32_t p, scaled h, small_number m, scaled l);
void append_to_vlist(int32_t b);
void scan_spec(int32_t c, bool three_codes);
scaled char_pw(int32_t p, small_number side);
int32_t new_margin_kern(scaled w, int32_t p, small_number side);
// The TeX--XeT direction stack LR_ptr: push_LR records the end code that math node
// p (a \beginL, \beginR or \beginM) expects; pop_LR drops the top entry.
void push_LR(int32_t p);
void pop_LR();

}  // namespace qx
