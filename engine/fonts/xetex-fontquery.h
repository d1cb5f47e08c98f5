// Native font queries for primitives (features, scripts, glyph names).
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// Answers font primitives from a native font's layout engine. In the OpenType queries, what
// selects the question, a numeric suffix counts the further arguments, and an unhandled code
// yields 0. The Graphite lookups by name read the text from name_of_file, so it must be filled
// before they are called.
int32_t map_glyph_to_index(internal_font_number f);
int32_t get_font_char_range(internal_font_number f, bool first);
int32_t ot_font_get(int32_t what, void* engine);
int32_t ot_font_get_1(int32_t what, void* engine, int32_t param);
int32_t ot_font_get_2(int32_t what, void* engine, int32_t param1, int32_t param2);
int32_t ot_font_get_3(int32_t what, void* engine, int32_t param1, int32_t param2, int32_t param3);
int32_t gr_font_get_named(int32_t what, void* engine);
int32_t gr_font_get_named_1(int32_t what, void* engine, int32_t param);
int32_t aat_font_get(int32_t what, void* engine);
int32_t aat_font_get_1(int32_t what, void* engine, int32_t param);
int32_t aat_font_get_2(int32_t what, void* engine, int32_t param1, int32_t param2);
int32_t aat_font_get_named(int32_t what, void* engine);
int32_t aat_font_get_named_1(int32_t what, void* engine, int32_t param);
void aat_print_font_name(int32_t what, void* engine, int32_t param1, int32_t param2);
// Prints nothing when no label is found; otherwise the label is released here once printed.
void gr_print_font_name(int32_t what, void* engine, int32_t param1, int32_t param2);
void print_glyph_name(internal_font_number f, int32_t g);

}  // namespace qx
