// Equivalents, grouping, the save stack and the semantic nest.
#include "xetex-eqtb.h"

#include "xetex-stub.h"

namespace qx {

void push_nest() { not_implemented("push_nest"); }
void pop_nest() { not_implemented("pop_nest"); }
void new_save_level(int32_t /*c*/) { not_implemented("new_save_level"); }
void eq_destroy(memory_word /*w*/) { not_implemented("eq_destroy"); }
void eq_save(int32_t /*p*/, uint16_t /*l*/) { not_implemented("eq_save"); }
void eq_define(int32_t /*p*/, uint16_t /*t*/, int32_t /*e*/) { not_implemented("eq_define"); }
void eq_word_define(int32_t /*p*/, int32_t /*w*/) { not_implemented("eq_word_define"); }
void geq_define(int32_t /*p*/, uint16_t /*t*/, int32_t /*e*/) { not_implemented("geq_define"); }
void geq_word_define(int32_t /*p*/, int32_t /*w*/) { not_implemented("geq_word_define"); }
void save_for_after(int32_t /*t*/) { not_implemented("save_for_after"); }
void unsave() { not_implemented("unsave"); }

}  // namespace qx
