// Dynamic memory: the two allocators, reference counts, node constructors, copying and releasing lists, badness.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

int32_t get_avail();
void flush_list(int32_t p);
int32_t get_node(int32_t s);
void free_node(int32_t p, int32_t s);
void delete_token_ref(int32_t p);
void delete_glue_ref(int32_t p);
int32_t new_null_box();
int32_t new_rule();
int32_t new_ligature(internal_font_number f, UTF16_code c, int32_t q);
// The character ligature p stands for, as a character node at lig_trick linked to what
// follows p, where a walk that measures or writes characters goes on; notes that a
// ligature was met (xtx_ligature_present).
int32_t ligature_stand_in(int32_t p);
int32_t new_lig_item(UTF16_code c);
int32_t new_disc();
int32_t new_math(scaled w, small_number s);
int32_t new_spec(int32_t p);
int32_t new_param_glue(small_number n);
int32_t new_glue(int32_t q);
int32_t new_skip_param(small_number n);
int32_t new_kern(scaled w);
int32_t new_penalty(int32_t m);
// Glyph-information blocks of native word nodes live outside mem. Every live block is
// on one list, so that the clean-up frees those still held by nodes when mem goes (a
// box register at \end, any list after a fatal stop). new_glyph_info gives a zeroed
// block (nullptr when memory is short); free_glyph_info takes nullptr too.
void* new_glyph_info(size_t bytes);
void free_glyph_info(void* info);
void free_all_glyph_info();
size_t live_glyph_info_blocks();
void copy_native_glyph_info(int32_t src, int32_t dest);
int32_t prev_rightmost(int32_t s, int32_t e);
void flush_node_list(int32_t p);
int32_t copy_node_list(int32_t p);
// A copy of whatsit p: the token list of a \write or \special gains a reference,
// and a native word gets glyph information of its own, so each copy is freed apart.
int32_t copy_whatsit(int32_t p);
int32_t badness(scaled t, scaled s);

}  // namespace qx
