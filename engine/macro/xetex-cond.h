// Conditionals.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void conditional();
void pass_text();
void change_if_limit(uint8_t l, int32_t p);
// \fi, \else or \or (the current command) met by expansion.
void expand_fi_or_else();

}  // namespace qx
