// Sparse registers (numbers above 255 and mark classes).
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// None of these procedures returns a value or takes a pointer, so what a lookup finds reaches its
// caller through state shared with the engine.
void new_index(uint16_t i, int32_t q);
void find_sa_element(small_number t, int32_t n, bool w);
void delete_sa_ref(int32_t q);
void sa_destroy(int32_t p);
void sa_save(int32_t p);
void sa_def(int32_t p, int32_t e);
void sa_w_def(int32_t p, int32_t w);
void gsa_def(int32_t p, int32_t e);
void gsa_w_def(int32_t p, int32_t w);
void sa_restore();

}  // namespace qx
