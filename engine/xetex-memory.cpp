// Dynamic memory: the two allocators, reference counts, node constructors, copying and releasing lists, badness.
#include "xetex-memory.h"

#include "xetex-stub.h"

namespace qx {

int32_t get_avail() { not_implemented("get_avail"); }
void flush_list(int32_t /*p*/) { not_implemented("flush_list"); }
int32_t get_node(int32_t /*s*/) { not_implemented("get_node"); }
void free_node(int32_t /*p*/, int32_t /*s*/) { not_implemented("free_node"); }
void delete_token_ref(int32_t /*p*/) { not_implemented("delete_token_ref"); }
void delete_glue_ref(int32_t /*p*/) { not_implemented("delete_glue_ref"); }
int32_t new_null_box() { not_implemented("new_null_box"); }
int32_t new_rule() { not_implemented("new_rule"); }
int32_t new_ligature(internal_font_number /*f*/, UTF16_code /*c*/, int32_t /*q*/) { not_implemented("new_ligature"); }
int32_t new_lig_item(UTF16_code /*c*/) { not_implemented("new_lig_item"); }
int32_t new_disc() { not_implemented("new_disc"); }
int32_t new_math(scaled /*w*/, small_number /*s*/) { not_implemented("new_math"); }
int32_t new_spec(int32_t /*p*/) { not_implemented("new_spec"); }
int32_t new_param_glue(small_number /*n*/) { not_implemented("new_param_glue"); }
int32_t new_glue(int32_t /*q*/) { not_implemented("new_glue"); }
int32_t new_skip_param(small_number /*n*/) { not_implemented("new_skip_param"); }
int32_t new_kern(scaled /*w*/) { not_implemented("new_kern"); }
int32_t new_penalty(int32_t /*m*/) { not_implemented("new_penalty"); }
void copy_native_glyph_info(int32_t /*src*/, int32_t /*dest*/) { not_implemented("copy_native_glyph_info"); }
int32_t prev_rightmost(int32_t /*s*/, int32_t /*e*/) { not_implemented("prev_rightmost"); }
void flush_node_list(int32_t /*p*/) { not_implemented("flush_node_list"); }
int32_t copy_node_list(int32_t /*p*/) { not_implemented("copy_node_list"); }
int32_t badness(scaled /*t*/, scaled /*s*/) { not_implemented("badness"); }

}  // namespace qx
