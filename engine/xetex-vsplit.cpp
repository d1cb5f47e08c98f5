// Vertical breaking, \vsplit, marks, \showgroups.
#include "xetex-vsplit.h"

#include "xetex-stub.h"

namespace qx {

int32_t vert_break(int32_t /*p*/, scaled /*h*/, scaled /*d*/) { not_implemented("vert_break"); }
int32_t vsplit(int32_t /*n*/, scaled /*h*/) { not_implemented("vsplit"); }
int32_t prune_page_top(int32_t /*p*/, bool /*s*/) { not_implemented("prune_page_top"); }
bool do_marks(small_number /*a*/, small_number /*l*/, int32_t /*q*/) { not_implemented("do_marks"); }
void box_error(int32_t /*n*/) { not_implemented("box_error"); }
void show_save_groups() { not_implemented("show_save_groups"); }

}  // namespace qx
