// Expansion of expandable commands.
#include "xetex-expand.h"

#include "xetex-stub.h"

namespace qx {

// Hands the name of the called expansion routine to not_implemented; no routine here takes an
// argument or returns a value.
void expand() { not_implemented("expand"); }
void get_x_token() { not_implemented("get_x_token"); }
void x_token() { not_implemented("x_token"); }
void get_x_or_protected() { not_implemented("get_x_or_protected"); }
void scan_register_num() { not_implemented("scan_register_num"); }
void ins_the_toks() { not_implemented("ins_the_toks"); }

}  // namespace qx
