// Fork snapshots taken when the driver answers a read with FORK.
#include "snap_fork.h"

#include "xetex-stub.h"

namespace qx {

int qvl_fork(qvl_client* /*client*/) { not_implemented("qvl_fork"); }
int qvl_snap_take(int /*fd*/, int32_t /*time*/) { not_implemented("qvl_snap_take"); }

}  // namespace qx
