// When the engine controller asks for a snapshot, and which snapshots it keeps.
// Not built yet: stubs/controller/snapshot_policy_stub.cpp stands in with the bare
// progress rule.
#pragma once

#include <cstdint>

#include "context.h"

struct tex_engine;

bool need_snapshot(tex_engine* engine, int32_t time);
bool anchor_fork_now(tex_engine* engine);
void decimate_processes(tex_engine* engine, qvl_ctx* ctx);
