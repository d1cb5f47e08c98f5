// Equivalents, grouping, the save stack and the semantic nest.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// Records a new high-water mark of the save stack and checks the room there:
// "save size" overflow when it comes within 7 entries of the end.
void check_save_room();
void push_nest();
void pop_nest();
void new_save_level(int32_t c);
void eq_destroy(memory_word w);
void eq_save(int32_t p, uint16_t l);
void eq_define(int32_t p, uint16_t t, int32_t e);
void eq_word_define(int32_t p, int32_t w);
void geq_define(int32_t p, uint16_t t, int32_t e);
void geq_word_define(int32_t p, int32_t w);
void save_for_after(int32_t t);
void unsave();

}  // namespace qx
