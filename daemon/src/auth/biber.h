// The biber half of the aux-tool phase and biblatex's .bbl format versions: biber's
// datasources are read from the .bcf and biber is vetoed when one cannot be found (so an
// existing .bbl survives); biber runs with the source folder as input folder, or its
// earlier outputs are reused; a .bbl written by another biblatex version is replaced in
// build.tmp by an entry-free stand-in, rechecked at the next job, and reported.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bibfiles.h"
#include "job.h"

namespace vornd::auth {

namespace fs = std::filesystem;

std::vector<std::string> biber_args(const fs::path& input_dir, const fs::path& bcf);
void take_biber_outputs(const fs::path& from, const fs::path& to);

std::vector<TexError> bbl_version_errors(std::map<std::string, IgnoredBbl>& ignored, const fs::path& build,
                                         const LogFacts& log, bool bib_missing);

// At the end of an aux-tool phase in which no bibliography tool ran.
void ignore_mismatched_bbls(const JobCtx& ctx, JobState& st);
// At the start of a job.
void recheck_ignored_bbls(const JobCtx& ctx, JobState& st);

std::optional<JobEnd> biber_step(const JobCtx& ctx, JobState& st);

}  // namespace vornd::auth
