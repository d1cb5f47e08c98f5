// Main control: the command dispatch in every mode, and the character loop.
#include "xetex-maincontrol.h"

#include "xetex-stub.h"

namespace qx {

void main_control() { not_implemented("main_control"); }
void app_space() { not_implemented("app_space"); }
void insert_dollar_sign() { not_implemented("insert_dollar_sign"); }
void you_cant() { not_implemented("you_cant"); }
void report_illegal_case() { not_implemented("report_illegal_case"); }
bool privileged() { not_implemented("privileged"); }
bool its_all_over() { not_implemented("its_all_over"); }
void give_err_help() { not_implemented("give_err_help"); }

}  // namespace qx
