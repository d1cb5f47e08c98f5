// Input stack and tokenizer: token lists, file levels, get_next.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void begin_token_list(int32_t p, uint16_t t);
void end_token_list();
void back_input();
void back_error();
void ins_error();
void insert_relax();
void begin_file_reading();
void end_file_reading();
bool pseudo_input();
void pseudo_close();
void check_outer_validity();
void get_next();
void get_token();
void prepare_mag();

}  // namespace qx
