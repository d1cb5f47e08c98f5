// Expansion of expandable commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void expand();
void get_x_token();
void x_token();
void get_x_or_protected();
void scan_register_num();
void ins_the_toks();

// The name of \csname and \ifcsname: reads tokens with expansion up to the first
// control sequence, which should be \endcsname (otherwise the missing-\endcsname
// error, with that control sequence put back); the character codes read are copied
// into buffer from `first` on. Returns the position after the last one.
int32_t scan_cs_name_into_buffer();
// The number of the primitive that control sequence cs is named after (its text in
// the primitive table), or 0 when no primitive has its name: always 0 for
// characters, active characters, the null control sequence and one-character
// names above U+FFFF.
int32_t primitive_number(int32_t cs);

}  // namespace qx
