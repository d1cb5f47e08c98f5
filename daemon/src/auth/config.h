// The authoritative job's configuration for one project: where the mirror and the build
// folder are, which engine and tools run, the time budgets and pass limits, and the small
// functions around it (base name, kpathsea search lists, environment parsing, ship-log
// path).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "convtmp.h"
#include "error.h"
#include "reasons.h"
#include "tool_reuse.h"
#include "writebound.h"

namespace vornd::auth {

namespace fs = std::filesystem;

enum class EngineKind : std::uint8_t { Xelatex = 0, Pdflatex = 1, Lualatex = 2 };
// "xelatex", "pdflatex", "lualatex": the name reported in outcomes.
const char* engine_name(EngineKind k);

// The engine identity that enters cite-store keys. Every caller that keys, looks up or
// admits a family uses this one label (and the host's `root` as given as the root name),
// so that their keys agree.
std::string cite_engine_id(EngineKind k);

// Present when the project has a cite store.
struct CiteSeed {
    fs::path store_dir;      // the cite store
    fs::path published_dir;  // the project's .vornd/build
    std::string engine_id;   // the engine identity that enters the cite key
};

struct AuthConfig {
    std::optional<std::uint64_t> published_pages;
    fs::path mirror;
    fs::path root_dir;
    fs::path build_dir;
    // The project's published build folder (.vornd/build): the auxiliary family the last
    // good job left, which a job that ends short puts back in the build folder (empty:
    // none is known, and such a job leaves no family there).
    fs::path published_dir;
    // Where each run's temporary folder goes (convtmp.h).
    convtmp::Root convert_tmp_root{fs::path()};
    std::string root;
    fs::path engine_path;
    std::optional<fs::path> native_engine_path;
    std::optional<fs::path> xdvipdfmx, dvipdfmx, bibtex, biber, makeindex, kpsewhich;
    std::optional<CiteSeed> cite_seed;
    std::chrono::seconds pass_timeout{600};
    std::chrono::seconds job_timeout{1800};
    std::unordered_set<std::uint64_t> dvi_proven;
    tool_reuse::ToolOutputs tool_outputs;  // shared by every copy
    // What staging makes in the mirror while a job runs (hostwrites.h); shared likewise.
    std::shared_ptr<mirror::HostWrites> host_writes;
    std::uint64_t epoch = 1769900000;
    std::uint64_t page_ceiling = 50000;
    // What the job's runs may grow its folders by (writebound.h); 0 bounds nothing.
    std::uint64_t write_bound = kWriteBound;
    // The most the jobs answered ok this session grew their folders by (WriteBase::ok_grew).
    Held ok_grew;
    std::uint32_t max_repeat = 5;
    std::uint32_t extra_passes = 3;
    bool shiplog = false;
    bool xdv_walk = false;
    bool pdflatex_dvi = false;
    bool best_effort = true;
    EngineKind engine = EngineKind::Xelatex;
    std::optional<reasons::FallbackCause> sticky_cause;

    // Fails with "<program> not found on PATH" when the engine program is not found.
    static Result<AuthConfig> new_with_engine(const fs::path& mirror, const fs::path& build_dir,
                                              const convtmp::Root& convert_tmp_root, const std::string& root,
                                              EngineKind engine);
    // The root document's stem ("main" for chapters/main.tex).
    std::string base() const;
};

// An environment variable's value; unset or not valid UTF-8 counts as absent.
std::optional<std::string> env_var(const char* name);

std::string texinputs_for(const fs::path& dir, bool dir_first, const fs::path& seen_from);
std::optional<std::string> kpse_search_entry(const fs::path& dir, const fs::path& seen_from);
std::string kpse_entries(const std::vector<fs::path>& dirs, const fs::path& seen_from);
std::vector<fs::path> bib_search_dirs(const fs::path& first, const fs::path& second);
std::uint64_t env_timeout_secs(std::string_view name, const std::optional<std::string>& value, std::uint64_t def);
std::optional<fs::path> env_tool_override(std::string_view name, const std::optional<std::string>& value);
std::optional<fs::path> xelatex_kpsewhich();
// Removes a file a job made earlier (an old output, a converter's PDF); one that is not
// there is no error, any other failure is logged.
void remove_stale_file(const fs::path& path);
// Removes whatever stands at a name of the daemon's own that a document may have taken: a
// file, a link (not followed) or a folder with all it holds. Logged as remove_stale_file.
void remove_stale_entry(const fs::path& path);
fs::path shiplog_path(const fs::path& dir, std::string_view auth_id);

}  // namespace vornd::auth
