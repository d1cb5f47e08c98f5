// Environment seeding for sandboxed tool runs. The daemon runs no sandbox here, so the
// seeds change neither the environment nor the file system.
#pragma once

#include <optional>
#include <string>

namespace vornd::sandbox::env {

// The process-wide seed of biber's PAR cache; never set while no sandbox runs.
const std::optional<std::string>& PAR_SEED();

void seed_biber_par();
void seed_luaotfload();

}  // namespace vornd::sandbox::env
