// Extensions (\openout, \write, \special ...) and the end of the run.
#include "xetex-extensions.h"

#include "xetex-stub.h"

namespace qx {

void new_whatsit(small_number /*s*/, small_number /*w*/) { not_implemented("new_whatsit"); }
void new_write_whatsit(small_number /*w*/) { not_implemented("new_write_whatsit"); }
void do_extension() { not_implemented("do_extension"); }
void close_files_and_terminate() { not_implemented("close_files_and_terminate"); }
str_number tokens_to_string(int32_t /*p*/) { not_implemented("tokens_to_string"); }

}  // namespace qx
