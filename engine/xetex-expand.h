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

}  // namespace qx
