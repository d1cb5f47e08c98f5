// The published build folder of a newly opened project starts with an auxiliary file for
// the root document and, when a top-level source uses a bibliography, an empty
// bibliography file, so the preview driver's first run finds both. Existing files are
// never touched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vornd::preseed {

// Returns the names written, in order.
Result<std::vector<std::string>> preseed_build(const std::filesystem::path& mirror, const std::filesystem::path& build,
                                               std::string_view jobname);

}  // namespace vornd::preseed
