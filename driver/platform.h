// The driver's thin layer over the operating system: processes, descriptors,
// jobs, files and paths. The rest of the driver reaches the system only
// through these functions.
#pragma once

#include <cstdio>

// fopen with close-on-exec added to the mode, so no child inherits the file.
FILE* qvl_fopen(const char* path, const char* mode);
