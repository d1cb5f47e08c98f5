#include "sandbox.h"

#include <cstdlib>
#include <filesystem>

namespace vornd::sandbox::env {

const std::optional<std::string>& PAR_SEED() {
    static const std::optional<std::string> seed;
    return seed;
}

void seed_biber_par() {}

void seed_luaotfload() {
    // Where the cache would be seeded inside a sandbox; nothing is done with it here.
    const char* var = std::getenv("TEXMFVAR");
    if (var && *var) (void)(std::filesystem::path(var) / "luatex-cache");
}

}  // namespace vornd::sandbox::env
