// Engine run: start-up, initial tables, the run itself and the final clean-up.
#include "xetex-ini.h"

#include "xetex-stub.h"

namespace qx {

run_history tt_run_engine(const char* /*dump_name*/, const char* /*input_file_name*/, int64_t /*build_date*/) { not_implemented("tt_run_engine"); }
void tt_cleanup() { not_implemented("tt_cleanup"); }
void tt_start_run(const char* /*dump_name*/, int64_t /*build_date*/) { not_implemented("tt_start_run"); }
void tt_build_initex_tables() { not_implemented("tt_build_initex_tables"); }
void initialize_math_variables() { not_implemented("initialize_math_variables"); }

}  // namespace qx
