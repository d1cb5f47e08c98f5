// Stand-in for change detection and rollback until they are built: a changed file
// rolls nothing back.
#include "rollback.h"

void file_changed(tex_engine*, qvl_ctx*, fileentry*, int) {}
