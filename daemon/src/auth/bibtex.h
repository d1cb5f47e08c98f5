// The bibtex half of the aux-tool phase: which databases the document's .aux files ask
// for (\bibdata, following \@input), where each one is (literal path, kpsewhich, or a
// case-insensitive scan), and whether bibtex may run at all. bibtex runs on a stem only
// when every database of it is found; with one missing it is vetoed, so that a usable
// .bbl is not overwritten by a stub. Resolution, the veto note and the empty-.bbl removal
// serve biber too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job.h"
#include "outcome.h"

namespace vornd::auth {

namespace fs = std::filesystem;

inline constexpr std::size_t kAuxClosureBound = 128;

struct AuxClosure {
    std::vector<std::pair<std::string, std::string>> files;  // (name, text) in reading order
    bool truncated = false;
    // (deduplicated \bibdata names, names of the files that carry one)
    std::pair<std::vector<std::string>, std::vector<std::string>> bibdata() const;
};

struct BibResolution {
    std::string name;
    std::string how;
};
struct BibResolutionAll {
    std::vector<BibResolution> resolved;
    std::vector<std::string> missing;
};

std::vector<std::string> bibdata_names(std::string_view text);
AuxClosure aux_input_closure(const fs::path& root_aux, const fs::path& base_dir);
BibResolutionAll resolve_bibdata_all_in(const std::vector<std::string>& names, const fs::path& dir,
                                        const std::vector<fs::path>& search_dirs,
                                        const std::optional<fs::path>& kpsewhich, const std::string& bib_search);
std::optional<fs::path> casefold_find(const fs::path& dir, std::string_view relative_name);
// Puts each \bibdata database named with a folder (found in `search_dirs`) at that name in
// the build folder, bibtex's working folder, as a link or else a copy; the names put there.
// A copy that finds no room (ENOSPC, EDQUOT) is the error, which ends the job; one that
// fails otherwise is passed over, and bibtex may find the database by its name all the same.
Result<std::vector<std::string>> materialize_pathy_bibs(const std::vector<std::string>& names,
                                                        const fs::path& build_dir,
                                                        const std::vector<fs::path>& search_dirs);
std::string bibtex_bibinputs(const std::string& search_text);
std::uint64_t bib_input_signature(const std::vector<std::string>& texts);
std::optional<std::uint64_t> file_fnv64(const fs::path& path);
bool bibtex_no_citations(const fs::path& tool_log);
BblAfterFailure bbl_after_failure(const std::optional<std::string>& before, const fs::path& bbl,
                                  const std::optional<fs::path>& shipped);
void drop_empty_build_bbl(const fs::path& bbl);
void note_veto_without_bbl(std::map<std::string, TexError>& notes, const std::string& key, const std::string& tool,
                           const std::vector<std::string>& missing, const std::string& bbl_name, const fs::path& build,
                           const fs::path& source_dir, bool has_citations);

// A stem of a document-made name is used only when it is relative, has no "..", no
// leading "-", no control characters, names an existing <stem>.aux inside the build
// folder, and is not the root stem.
bool safe_secondary_stem(std::string_view stem, const fs::path& build, std::string_view root_stem);
// The secondary stems of this pass: <job><digits>-blx first, then the .aux files the
// pass wrote; each list sorted, held requests and unsafe names dropped.
std::vector<std::string> secondary_stems(const JobCtx& ctx, const JobState& st);

// The steps of the aux-tool phase; each returns an end of the job when one is due.
std::optional<JobEnd> bibtex_root_step(const JobCtx& ctx, JobState& st);
std::optional<JobEnd> bibtex_secondary_steps(const JobCtx& ctx, JobState& st);

// A missing bibliography program: the job fails when it has no LaTeX errors yet, else the
// note joins the best-effort errors and the step ends (nullopt).
std::optional<JobEnd> bib_program_missing(JobState& st, const std::string& tool);

}  // namespace vornd::auth
