// Font loading and character nodes (TFM and native fonts).
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

internal_font_number read_font_info(int32_t u, str_number nom, str_number aire, scaled s);
int32_t new_character(internal_font_number f, UTF16_code c);
int32_t new_native_character(internal_font_number f, UnicodeScalar c);
int32_t new_native_word_node(internal_font_number f, int32_t n);
void do_locale_linebreaks(int32_t s, int32_t len);
void char_warning(internal_font_number f, int32_t c);
// " at SIZEpt", or " scaled FACTOR" for a scaled request other than the design size:
// how the errors of a font that cannot be loaded, TFM or native, name the request.
void print_size_request(scaled s);

}  // namespace qx
