// Conditionals.
#include "xetex-cond.h"

#include "xetex-stub.h"

namespace qx {

// Passes the name of the called conditional routine to not_implemented, leaving change_if_limit's
// arguments unread.
void conditional() { not_implemented("conditional"); }
void pass_text() { not_implemented("pass_text"); }
void change_if_limit(uint8_t /*l*/, int32_t /*p*/) { not_implemented("change_if_limit"); }

}  // namespace qx
