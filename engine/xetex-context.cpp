// Token-list display, meanings, the input context and the nesting warnings.
#include "xetex-context.h"

#include "xetex-stub.h"

namespace qx {

void show_token_list(int32_t /*p*/, int32_t /*q*/, int32_t /*l*/) { not_implemented("show_token_list"); }
void token_show(int32_t /*p*/) { not_implemented("token_show"); }
void print_meaning() { not_implemented("print_meaning"); }
void show_cur_cmd_chr() { not_implemented("show_cur_cmd_chr"); }
void runaway() { not_implemented("runaway"); }
void show_context() { not_implemented("show_context"); }
void print_mode(int32_t /*m*/) { not_implemented("print_mode"); }
void print_in_mode(int32_t /*m*/) { not_implemented("print_in_mode"); }
void print_group(bool /*e*/) { not_implemented("print_group"); }
void group_warning() { not_implemented("group_warning"); }
void if_warning() { not_implemented("if_warning"); }
void file_warning() { not_implemented("file_warning"); }

}  // namespace qx
