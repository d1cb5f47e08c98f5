// Token-list display, meanings, the input context and the nesting warnings.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void show_token_list(int32_t p, int32_t q, int32_t l);
void token_show(int32_t p);
void print_meaning();
void show_cur_cmd_chr();
void runaway();
void show_context();
void print_mode(int32_t m);
void print_in_mode(int32_t m);
void print_group(bool e);
void group_warning();
void if_warning();
void file_warning();

}  // namespace qx
