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

#include "job.h"

namespace vornd::auth {

namespace fs = std::filesystem;

// (tag text, decoded value) pairs in document order.
std::vector<std::pair<std::string, std::string>> bcf_datasources(std::string_view bcf);
std::optional<std::string> bcf_attr(std::string_view tag, std::string_view attribute);
std::vector<std::string> biber_args(const fs::path& input_dir, const fs::path& bcf);
void take_biber_outputs(const fs::path& from, const fs::path& to);

// The "bbl format version" of a biblatex .bbl header (first 512 bytes).
std::optional<std::string> bbl_format_version(std::string_view bytes);
// The entry-free stand-in the daemon writes in place of a mismatched .bbl.
std::string bbl_stand_in(const std::string& name, const std::string& found, const std::string& expected);
bool is_bbl_stand_in(const fs::path& path);
// biblatex's own bbl format version, from its style file's \def\blx@bblversion.
std::optional<std::string> biblatex_version_of(std::string_view sty);

std::vector<TexError> bbl_version_errors(std::map<std::string, IgnoredBbl>& ignored, const fs::path& build,
                                         std::string_view log, bool bib_missing);

// At the end of an aux-tool phase in which no bibliography tool ran.
void ignore_mismatched_bbls(const JobCtx& ctx, JobState& st);
// At the start of a job.
void recheck_ignored_bbls(const JobCtx& ctx, JobState& st);

std::optional<JobEnd> biber_step(const JobCtx& ctx, JobState& st);

}  // namespace vornd::auth
