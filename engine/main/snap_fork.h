// Fork snapshots taken when the driver answers a read with FORK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "channel_client.h"

namespace qx {

int qvl_fork(qvl_client* client);
int qvl_snap_take(int fd, int32_t time);

}  // namespace qx
