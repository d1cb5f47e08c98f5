/*
 * Works out the names beside a build folder from the path alone, without touching the disk, and
 * makes the folders there; make_fresh_in_own works through the descriptor make_own_dir returned.
 */
#include "owndir.h"

#include "config.h"
#include "pathx.h"
#include "text.h"

namespace vornd::auth {

// A trailing slash leaves no filename, so parent_path() drops it first: "/m/b" and "/m/b/" with
// ".own" both give "/m/b.own", not "/m/b/.own" inside the build folder.
fs::path beside_build(const fs::path& build, std::string_view suffix) {
    const fs::path b = build.lexically_normal();
    const fs::path dir = b.has_filename() ? b : b.parent_path();
    return dir.parent_path() / (dir.filename().native() + std::string(suffix));
}

fs::path own_dir(const fs::path& build) { return beside_build(build, ".own"); }

fs::path image_manifest(const fs::path& build) { return beside_build(build, ".image"); }

fs::path job_dir(const fs::path& build) { return own_dir(build) / kJobFolder; }

// Removal comes before the open, since a descriptor taken earlier would still refer to the removed
// folder.
Result<pathx::Dir> make_own_dir(const fs::path& mirror, const fs::path& build, bool emptied) {
    const fs::path own = own_dir(build);
    if (emptied) remove_stale_entry(own);
    auto made = pathx::real_dir_below(mirror, own);
    if (!made) return std::move(made).error().context("making the daemon's folder " + text::quoted(pathx::slash(own)));
    return made;
}

Result<pathx::Dir> make_fresh_in_own(const pathx::Dir& own, std::string_view name) {
    return pathx::fresh_dir_at(own.fd.get(), own.path / name, name);
}

}  // namespace vornd::auth
