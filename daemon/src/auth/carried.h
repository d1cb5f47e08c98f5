// What earlier jobs left in `build.tmp` that must not pass for this job's own work: text
// inputs they copied there (purged), their tool requests (.idx, .bcf, <base>N-blx.aux:
// removed at the start), their tool outputs (.bbl, .ind: carried, and discarded after a
// pass when this job does not request them), and files of another root file compiled in
// the same folder (held, never touched).
//
// State of one job (worker thread only, no lock):
//   CarriedToolFiles: made by take() at the job's start and again at a restart from an
//     empty family; retire_unrequested() acts once per take; claim() and drop_vetoed()
//     shrink `taken`; note_written() moves requests this job's TeX wrote out of `held`,
//     adds their existing outputs to `taken` and drops from `taken` what a pass wrote.
//   Discards: created empty per job; `held` only grows; `restart` and `removed` are set by
//     apply() and cleared by the pass loop after every pass.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "outcome.h"

namespace vornd::auth {

namespace fs = std::filesystem;

// Deletes the text inputs an earlier job wrote into the build folder (sources, databases,
// styles, data), except the project-root image's files when the root lies in a subfolder.
void purge_carried_inputs(const fs::path& build, bool root_in_subdir);

enum class Removal { Removed, Absent };
Result<Removal> remove_held(const fs::path& path);

// A name of the form <base><digits>-blx<suffix>.
bool is_blx_name(std::string_view name, std::string_view base, std::string_view suffix);
// The stem of a family name: without ".run.xml", else up to its last ".".
std::string family_stem(std::string_view name);
bool of_other_root(std::string_view name, const std::vector<std::string>& other_roots);
// The job base's name in another letter case: `name` itself when it starts with base.
std::optional<std::string> respelled_for_base(std::string_view name, std::string_view base,
                                              const std::set<std::string>& known,
                                              const std::function<bool(const std::string&)>& exists);

struct CarriedToolFiles {
    std::vector<fs::path> taken;
    std::vector<std::string> held;
    std::vector<std::string> other_roots;
    std::optional<fs::path> main_bbl;
    bool retired = false;

    static CarriedToolFiles take(const fs::path& build, std::string_view base);
    std::optional<std::size_t> position(const fs::path& path, std::string_view base) const;
    void claim(const fs::path& path, std::string_view base);
    void note_written(const fs::path& build, std::string_view base, const std::vector<std::string>& names);
    std::vector<fs::path> drop_vetoed(const fs::path& build, const fs::path& path, std::string_view base);
    // `format_version` reads a .bbl's biblatex format version (none for plain bibtex).
    std::vector<fs::path> retire_unrequested(
        const fs::path& build, std::string_view base, const std::vector<std::string>& bibdata,
        const std::function<std::optional<std::string>(std::string_view)>& format_version);
    bool is_held(std::string_view name) const;
};

struct Discards {
    std::vector<fs::path> held;
    bool restart = false;
    bool removed = false;

    // Restarts when the log file (read line by line) reads a candidate, else removes them.
    void apply(const fs::path& build, const fs::path& log, const std::vector<fs::path>& candidates);
};

std::optional<TexError> held_files_error(const std::vector<fs::path>& held);

// Whether a log line reads `name` (the read test of Discards::apply).
bool log_reads(std::string_view log, std::string_view file_name);

}  // namespace vornd::auth
