// Main control: the command dispatch in every mode, and the character loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void main_control();
void app_space();
void insert_dollar_sign();
void you_cant();
void report_illegal_case();
bool privileged();
bool its_all_over();
void give_err_help();

}  // namespace qx
