// Change detection, fences and rollback: what the controller does when a file the
// engine depends on changed. Not built yet: stubs/controller/rollback_stub.cpp
// stands in (nothing is rolled back).
#pragma once

#include "context.h"

struct tex_engine;
struct fileentry;

// A file the engine depends on changed from offset on.
void file_changed(tex_engine* engine, qvl_ctx* ctx, fileentry* entry, int offset);
