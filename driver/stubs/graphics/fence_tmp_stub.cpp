// Stand-in for the figure fence's temporary files until they are built: nothing to
// clean up.
#include "fence_tmp.h"

void fence_tmp_begin_session(const char*) {}
