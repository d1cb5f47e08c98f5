// Command modifiers, the primitive table and the display of (command, modifier) pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// One built-in primitive: its name (ASCII), command code and modifier, and an
// extra field: 0 for most; primitive_is_par and primitive_is_write mark \par and
// \write; any other value is the frozen eqtb position that receives a copy of the
// meaning (\relax, \cr, \endgroup, \right, \fi, \special, \nullfont).
struct primitive_row {
    const char* name;  // null for the unused last row
    uint16_t cmd;
    int32_t chr;
    int32_t extra;
};
inline constexpr int32_t primitive_is_par = 1;
inline constexpr int32_t primitive_is_write = 2;
inline constexpr int primitive_table_rows = 500;
inline constexpr int primitive_count = 499;
// The rows in the order INITEX enters them: the order decides the hash and
// primitive positions the names take.
extern const primitive_row primitive_table[primitive_table_rows];

// A new pool string holding the bytes of name.
str_number make_name_string(const char* name);
// Enters every row of the primitive table into the hash, the primitive table and
// eqtb (INITEX).
void enter_primitives();

void print_cmd_chr(uint16_t cmd, int32_t chr_code);
// The name of font f (in quotes when it is a native font) followed by " at SIZEpt"
// when it is not at its design size, as \fontname and a font selection show it.
void print_font_name_and_size(int32_t f);

}  // namespace qx
