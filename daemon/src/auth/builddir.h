// The job's build folder `build.tmp` brought into line with the staged project before the
// first pass: the source folder's skeleton, asset links to its plain input files, and
// (when the root file lies in a subfolder) a copy of the project's text files at their
// project-relative places, listed in a manifest. Also the mirror's content fingerprint,
// the last good family put back after a job that ended short, and the warm seed of a cold
// build folder from the cite store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assetlinks.h"
#include "config.h"
#include "error.h"

namespace vornd::auth {

namespace fs = std::filesystem;

// Where the manifest of the project-root image lay before it lay beside the build folder
// (owndir.h): at its top, a name a project's file may have.
inline constexpr const char* kOldImageManifest = ".vornd-project-image";
// A file larger than this is not copied into the image.
inline constexpr std::uint64_t kImageMaxBytes = 8u << 20;

// Never linked or copied from the sources: the job base with ".pdf", ".xdv", ".dvi",
// ".log", ".synctex.gz", ".fls".
std::vector<std::string> job_output_names(std::string_view base);

// A graphic by its suffix, without regard to ASCII case.
bool is_graphic(std::string_view name);
// A TeX source or product by its suffix (case-sensitive): never linked.
bool is_tex_source_or_product(std::string_view name);

// Makes the job's build folder a real folder before the job touches it. Inside the
// mirror (where it lives), a link planted in its place or at a folder above it is
// replaced, never followed, so the job's clean-up and writes cannot reach its target.
Status real_build_dir(const AuthConfig& cfg);

namespace mirror_dir_skeleton {
// Creates in `build` every folder of src/rel (".vornd" skipped at every depth), as deep as
// a file name in `build` reaches: what lies deeper (a document's Lua may nest folders
// without end) is left out, and the log says so (treewalk.h). An unlistable folder is no
// error.
Status walk(const fs::path& src, const fs::path& rel, const fs::path& build);
}  // namespace mirror_dir_skeleton

namespace sync_mirror_assets {
struct Search {
    fs::path project_root;
    std::string root_rel;  // the root file's folder relative to the project, "" at the top
};
// Which places a walk links.
enum class Placing {
    // Every place: each link placed afresh, one a project file now shadows removed (the
    // job's preparation).
    All,
    // Only the places where nothing stands yet: what a pass made beside the sources
    // reaches the build folder, and every link already there stays as it is.
    Vacant,
};
// Places an asset link in `build` for every plain input file of src/rel that no other
// project file shadows, as deep as the skeleton goes; a real file in its place wins.
// `graphics_exempt` spares graphics the shadowing test (every route but the native one).
Status walk(const fs::path& src, const fs::path& rel, const fs::path& build, const std::vector<std::string>& skip,
            const Search& search, bool graphics_exempt, const assetlinks::AssetLinks& links,
            Placing placing = Placing::All);
// Deletes every symbolic link below `dir` whose target is gone, at any depth; errors are
// ignored. Folders there deeper than a file name reaches are told of in the log: the walks
// of the build folder that go by name leave them out.
void prune_dangling(const fs::path& dir);
}  // namespace sync_mirror_assets

namespace sync_project_image {
struct Listed {
    std::string rel;  // "/"-separated, relative to the project root
    std::uint64_t size = 0;
    std::optional<fs::file_time_type> mtime;
};
// Every regular file below dir/prefix (".vornd" skipped at the top only), as deep as a
// name reaches.
void walk(const fs::path& dir, const std::optional<std::string>& prefix, std::vector<Listed>& out);
// Copies the project's text files into `build` at their project-relative places (those a
// name there reaches), keeping copies whose size and time still match, removing stale
// ones, and rewriting the manifest (image_manifest in owndir.h). Each copy is made whole
// in the daemon's own folder and renamed into place.
Status sync(const fs::path& project_root, const fs::path& build, std::string_view root_rel, std::string_view root_name,
            std::string_view base, const assetlinks::AssetLinks& links);
// The manifest's lines (missing or unreadable: none).
std::vector<std::string> read_manifest(const fs::path& build);
// Takes the manifest an earlier daemon left at the top of `build` (kOldImageManifest) as
// the manifest where there is none beside the build folder: the copies it lists stay the
// image's, kept up to date and removed when stale, and its name is free for a project's
// file. A regular file alone counts; where a manifest lies beside the folder, a file of
// that name is an image copy and stays.
void take_old_manifest(const fs::path& build);
}  // namespace sync_project_image

// The mirror's content fingerprint: relative names, the bytes of TeX text files and the
// sizes of everything else, as deep as a name reaches; hidden entries and modification
// times never enter it.
std::uint64_t mirror_fingerprint(const fs::path& project_root);

// For a job that ends short of a build: its runs' writes were taken back to the sizes the
// files had, which leaves an auxiliary file a run rewrote (TeX and its tools write the family
// from the start on every run) cut, by a full volume or by the stop, or at its old size with
// new text; the next job's first pass would read that as the document's errors. Makes the
// family in `build` the one the last good job left in `published` (.vornd/build) again,
// each file whole or none; where that cannot be done, every family file of `build` goes,
// and the next job builds the family afresh. A family that is already that one is left.
void put_back_last_good_family(const fs::path& published, const fs::path& build);

// Restores the cite-store family whose key matches the published family into `build`;
// the key restored from, or nothing (a cold job).
std::optional<std::string> maybe_warm_seed(const CiteSeed& seed, const fs::path& project_root, const std::string& root,
                                           const fs::path& build);

}  // namespace vornd::auth
