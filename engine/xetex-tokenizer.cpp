// Input stack and tokenizer: token lists, file levels, get_next.
#include "xetex-tokenizer.h"

#include "xetex-stub.h"

namespace qx {

// Directs every input-stack and token routine to not_implemented by name. get_r_token depends on
// three of them: get_token to fetch, back_input to return a token that is no control sequence, and
// ins_error to insert the replacement.
void begin_token_list(int32_t /*p*/, uint16_t /*t*/) { not_implemented("begin_token_list"); }
void end_token_list() { not_implemented("end_token_list"); }
void back_input() { not_implemented("back_input"); }
void back_error() { not_implemented("back_error"); }
void ins_error() { not_implemented("ins_error"); }
void insert_relax() { not_implemented("insert_relax"); }
void begin_file_reading() { not_implemented("begin_file_reading"); }
void end_file_reading() { not_implemented("end_file_reading"); }
// The bool result is never produced, so not_implemented must not return here.
bool pseudo_input() { not_implemented("pseudo_input"); }
void pseudo_close() { not_implemented("pseudo_close"); }
void check_outer_validity() { not_implemented("check_outer_validity"); }
void get_next() { not_implemented("get_next"); }
void get_token() { not_implemented("get_token"); }
void prepare_mag() { not_implemented("prepare_mag"); }

}  // namespace qx
