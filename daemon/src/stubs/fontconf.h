// Stand-in for the preview font configuration until it is built: the fontconfig file a
// preview engine is given is passed on as it is.
#pragma once

#include <filesystem>

namespace vornd::fontconf {
inline std::filesystem::path engine_path(const std::filesystem::path& conf) { return conf; }
}  // namespace vornd::fontconf
