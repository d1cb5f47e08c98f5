/*
 * Fills and tends the build folder of a job from the project's tree: folders are mirrored, assets
 * linked in, project files copied beside them, and auxiliary files put back from the last good job
 * or seeded from a store. The walks share one pattern, in which a callback gets each entry, joins
 * its relative path to the build folder, and answers whether to go down into it. Paths too long to
 * be opened by name are left out. The copied files are recorded in a manifest beside the build
 * folder, and a later sync replaces or deletes real files only when that list names them.
 * Separately, the project tree can be reduced to one hash that shows whether it changed.
 */
#include "builddir.h"

#include <fcntl.h>
#include <limits.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include "citecache.h"
#include "family.h"
#include "owndir.h"
#include "pathx.h"
#include "projpath.h"
#include "siphash.h"
#include "sys.h"
#include "text.h"
#include "treewalk.h"

namespace vornd::auth {

namespace {

// Only `s` is lowered, so `suf` must be given in lower case: "A.PDF" matches ".pdf", but a suffix
// ".PDF" would match nothing. Only ASCII letters are folded.
bool ends_with_ci(std::string_view s, std::string_view suf) {
    if (s.size() < suf.size()) return false;
    for (std::size_t i = 0; i < suf.size(); ++i) {
        char a = s[s.size() - suf.size() + i], b = suf[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The relative path joined with a name, as "/" text ("" + name at the top).
std::string child_rel(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// A path too deep to show whole in the log: its first and last folder, and its depth.
std::string shown_deep(std::string_view rel) {
    // A path without a slash is shown whole. For "a/b/c" the slashes are at 1 and 3, which gives
    // "a/…/c" and a depth of 2 + 1 = 3 folders.
    const std::size_t first = rel.find('/'), last = rel.rfind('/');
    if (first == std::string_view::npos) return text::quoted(rel);
    const auto depth = std::count(rel.begin(), rel.end(), '/') + 1;
    return text::quoted(std::string(rel.substr(0, first)) + "/\u2026/" + std::string(rel.substr(last + 1))) + " (" +
           std::to_string(depth) + " folders deep)";
}

// Relative paths as "/" text, for the log.
std::vector<std::string> rels_text(const std::vector<fs::path>& rels) {
    std::vector<std::string> out;
    for (const auto& p : rels) out.push_back(pathx::slash(p));
    return out;
}

}  // namespace

// Keeps only success or the error of real_dir_below; the folder it resolves to is dropped. A
// caller that needs that path calls real_dir_below itself, as maybe_warm_seed does.
Status real_build_dir(const AuthConfig& cfg) {
    auto dir = pathx::real_dir_below(cfg.mirror, cfg.build_dir);
    if (!dir) return std::move(dir).error();
    return {};
}

// For the base "main" this gives "main.pdf", "main.log" and so on. The image sync uses the list to
// keep old outputs at the top of the project from being copied over those of the job.
std::vector<std::string> job_output_names(std::string_view base) {
    std::vector<std::string> out;
    for (const char* ext : {".pdf", ".xdv", ".dvi", ".log", ".synctex.gz", ".fls"})
        out.push_back(std::string(base) + ext);
    return out;
}

// Case does not matter here, so "FIG.PNG" is a graphic, while is_tex_source_or_product compares
// exactly and does not accept "A.TEX".
bool is_graphic(std::string_view name) {
    for (const char* suf : {".png", ".jpg", ".jpeg", ".pdf", ".eps", ".ps", ".bmp", ".jb2", ".jbig2", ".jp2", ".j2k",
                            ".gif", ".tif", ".tiff"})
        if (ends_with_ci(name, suf)) return true;
    return false;
}

bool is_tex_source_or_product(std::string_view name) {
    // ".fd" is the one suffix of the list with no more than three bytes, so a name of three bytes
    // can match nothing else. Adding another suffix that short means changing this shortcut too.
    if (name.size() == 3) return name == ".fd";
    for (const char* suf :
         {".tex", ".ltx", ".bib", ".bst", ".cls", ".sty", ".clo", ".def", ".fd", ".log", ".blg", ".fls", ".synctex.gz"})
        if (name.ends_with(suf)) return true;
    return false;
}

// ---- skeleton ---------------------------------------------------------------------------

namespace mirror_dir_skeleton {
// `rel` limits the walk to one subtree, and an empty one means all of `src`. After the first
// failure `made` holds the error and the callback turns down the remaining entries, so that error
// is the one returned.
Status walk(const fs::path& src, const fs::path& rel, const fs::path& build) {
    Status made;
    std::optional<std::string> left_out;
    treewalk::walk_below(rel.empty() ? src : src / rel, [&](const treewalk::Place& e) {
        if (!made || !S_ISDIR(e.st.st_mode) || std::string_view(e.name) == ".vornd") return false;
        const fs::path child = rel / e.rel();
        const fs::path dest = build / child;
        // The length is tested on the destination, not the source, because the build folder's own
        // path may be the longer prefix. Only the first folder left out is remembered, so a deep
        // tree gives one warning.
        if (!treewalk::reachable(dest.native())) {
            if (!left_out) left_out = pathx::slash(child);
            return false;
        }
        if (auto r = sys::create_dir_all(dest); !r) {
            made = std::move(r).error().context("creating build.tmp skeleton dir " + text::quoted(child));
            return false;
        }
        return true;
    });
    if (left_out)
        spdlog::warn(
            "build.tmp leaves out the source folders below {}: their paths would be longer than any file name a "
            "TeX program opens ({} bytes)",
            shown_deep(*left_out), PATH_MAX - 1);
    return made;
}
}  // namespace mirror_dir_skeleton

// ---- asset links ------------------------------------------------------------------------

namespace sync_mirror_assets {

// Links the regular files below `src` at the same relative place in `build`. The checks by name
// come first, then what already stands at the destination, then which file the project's search
// order picks; the link is made only when all of them agree.
Status walk(const fs::path& src, const fs::path& rel, const fs::path& build, const std::vector<std::string>& skip,
            const Search& search, bool graphics_exempt, const assetlinks::AssetLinks& links, Placing placing) {
    Status placed;
    treewalk::walk_below(rel.empty() ? src : src / rel, [&](const treewalk::Place& e) {
        if (!placed) return false;
        const std::string name = text::lossy_utf8(e.name);
        const fs::path child = rel / e.rel();
        const fs::path dest = build / child;
        // The skeleton leaves out what lies deeper than a name reaches; so do the links.
        if (!treewalk::reachable(dest.native())) return false;
        if (S_ISDIR(e.st.st_mode)) return name != ".vornd";
        // `skip` holds only for files directly in `src`: a walk that starts at a subtree ignores
        // it, and so does a file of the same name further down.
        if (rel.empty() && e.at_top() && std::find(skip.begin(), skip.end(), name) != skip.end()) return false;
        if (!S_ISREG(e.st.st_mode)) return false;
        if (is_tex_source_or_product(name) || publish::is_aux_family(name)) return false;
        std::error_code lec;
        const auto there = fs::symlink_status(dest, lec);
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // taken, and Placing::Vacant leaves it as it is.
        const bool taken = !lec && fs::exists(there);
        if (placing == Placing::Vacant && taken) return false;
        // A file is linked only if it is the one the search finds for its relative name. With
        // root_rel "paper" and the child "data/a.csv", the winner must be "paper/data/a.csv"; if
        // it is another file or none, a link placed earlier is taken away, since it would hide the
        // right result. Graphics pass without this test when `graphics_exempt` is set.
        if (!search.root_rel.empty() && !(graphics_exempt && is_graphic(name))) {
            const std::string child_text = pathx::slash(child);
            auto win = projpath::winner(child_text, search.project_root, search.root_rel, false);
            if (!win || *win != search.root_rel + "/" + child_text) {
                if (links.is_placed(dest)) links.remove(dest);
                return false;
            }
        }
        if (taken) {
            if (!fs::is_symlink(there)) return false;  // a file a job wrote wins over a link
            // The old link goes without a look at its target and is placed again below, so a link
            // to an earlier source does not survive.
            links.remove(dest);
        }
        if (auto made = sys::create_dir_all(dest.parent_path()); !made) {
            placed = std::move(made);
            return false;
        }
        links.place(src / child, dest);
        return false;
    });
    return placed;
}

// Visits the whole tree, including folders that no full path reaches, because it works through the
// open folder and the bare entry name. Such a deep folder is only noted for the warning.
void prune_dangling(const fs::path& dir) {
    std::optional<std::string> deep;
    treewalk::each_below(dir, [&](const treewalk::Place& e) {
        if (!deep && S_ISDIR(e.st.st_mode) && !treewalk::reachable(e.path)) deep = std::string(e.rel());
        struct stat target;
        // With flags 0 fstatat follows the link, so a failure means that the target cannot be
        // reached, be it missing or part of a loop of links. unlinkat then removes the link
        // itself.
        if (S_ISLNK(e.st.st_mode) && ::fstatat(e.dir, e.name, &target, 0) != 0) (void)::unlinkat(e.dir, e.name, 0);
    });
    if (deep)
        spdlog::warn(
            "build.tmp holds folders deeper than any file name reaches, below {}: the job's walks of its files by "
            "name leave them out",
            shown_deep(*deep));
}

}  // namespace sync_mirror_assets

// ---- project-root image -----------------------------------------------------------------

namespace sync_project_image {

// Appends the regular files below `dir`, or below its subfolder `prefix`, to `out`. The names stay
// relative to `dir` in both cases: prefix "sec" and entry "a.tex" give "sec/a.tex".
void walk(const fs::path& dir, const std::optional<std::string>& prefix, std::vector<Listed>& out) {
    treewalk::walk_below(prefix ? dir / *prefix : dir, [&](const treewalk::Place& e) {
        if (!treewalk::reachable(e.path)) return false;
        const std::string rel = text::lossy_utf8(prefix ? *prefix + "/" + std::string(e.rel()) : std::string(e.rel()));
        // ".vornd" is passed over only at the top of a walk without a prefix; a folder of that
        // name further down is walked like the others.
        if (S_ISDIR(e.st.st_mode)) return prefix || !e.at_top() || std::string_view(e.name) != ".vornd";
        if (!S_ISREG(e.st.st_mode)) return false;
        Listed l;
        l.rel = rel;
        l.size = static_cast<std::uint64_t>(e.st.st_size);
        std::error_code sec;
        auto t = fs::last_write_time(e.path, sec);
        // A time that cannot be read stays empty, and sync then copies the file again instead of
        // taking it as unchanged.
        if (!sec) l.mtime = t;
        out.push_back(std::move(l));
        return false;
    });
}

// A manifest that cannot be read gives an empty list, so sync then takes no real file in the build
// folder for its own and leaves them all alone.
std::vector<std::string> read_manifest(const fs::path& build) {
    std::vector<std::string> out;
    auto text = sys::read_file(image_manifest(build));
    if (!text) return out;
    std::string_view s = *text;
    while (!s.empty()) {
        std::size_t nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        // Line ends of both kinds are accepted, empty lines are dropped, and a last line without a
        // newline still counts: "a\r\n\nb" gives "a" and "b".
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

// Must run before sync reads the manifest, or the image's earlier copies would pass for files of a
// job and never be refreshed. The move happens only when the old manifest is a regular file and
// nothing stands at the new place, because a rename would replace a newer list.
void take_old_manifest(const fs::path& build) {
    const fs::path old = build / kOldImageManifest, manifest = image_manifest(build);
    std::error_code ec;
    if (fs::symlink_status(old, ec).type() != fs::file_type::regular) return;
    if (fs::symlink_status(manifest, ec).type() != fs::file_type::not_found) return;
    fs::rename(old, manifest, ec);
    if (ec)
        spdlog::warn("could not move the image manifest {} beside the build folder: {}",
                     text::quoted(pathx::slash(old)), ec.message());
}

namespace {

// Every copy uses this one name, so two syncs that share the daemon's own folder must not run at
// the same time. What an interrupted copy left here is removed by the next one.
constexpr const char* kImageCopying = "image.copying";

// Deletes build/rel when it is a regular file, reaching it without following any link:
// the manifest lies beside the build folder, where a document's Lua can write, and its
// lines must not steer a deletion outside the build folder.
void remove_regular_beneath(const fs::path& build, const std::string& rel) {
    UniqueFd top(::open(build.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return;
    auto parent = pathx::parent_beneath(top.get(), rel);
    if (!parent) return;
    struct stat st;
    const char* name = parent->name.c_str();
    if (::fstatat(parent->dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        (void)::unlinkat(parent->dir.get(), name, 0);
}

// The copy is made under a name of the daemon's own folder `own`, which no file of the
// project has, through the folder's descriptor (a link at the name removed, never
// followed), and renamed into place on the same volume.
Status copy_into_image(const fs::path& src, const fs::path& dest, const std::optional<fs::file_time_type>& mtime,
                       const pathx::Dir& own) {
    if (auto made = sys::create_dir_all(dest.parent_path()); !made) return made;
    const char* name = kImageCopying;
    const fs::path tmp = own.path / name;
    if (auto removed = pathx::remove_tree_at(own.fd.get(), name); !removed) return removed;
    if (auto copied = pathx::copy_whole_at(src, own.fd.get(), tmp, name); !copied) return copied;
    // The source's time is set before the rename, so the file appears in the build folder with its
    // final time. sync compares that time later to see that a file is unchanged.
    if (mtime) {
        const auto since_epoch = std::chrono::file_clock::to_sys(*mtime).time_since_epoch();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
        // UTIME_OMIT leaves the access time as it is. The modification time is split into seconds
        // and the rest: 1'500'000'000 ns become 1 s and 500'000'000 ns.
        const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
        (void)::utimensat(own.fd.get(), name, times, AT_SYMLINK_NOFOLLOW);
    }
    if (::renameat(own.fd.get(), name, AT_FDCWD, dest.c_str()) != 0) {
        // errno is saved first, since the unlinkat that clears the temporary file may overwrite
        // it.
        const int err = errno;
        ::unlinkat(own.fd.get(), name, 0);
        return Error::os(err).context("renaming " + text::quoted(tmp));
    }
    return {};
}
}  // namespace

// Brings the project's files into the build folder at their paths relative to the project root,
// and removes copies that no longer belong there. `old` is what the last sync put there, `now`
// what this one stands for. A file passed over before it enters `now` loses its earlier copy at
// the end.
Status sync(const fs::path& project_root, const fs::path& build, std::string_view root_rel, std::string_view root_name,
            std::string_view base, const assetlinks::AssetLinks& links) {
    // An empty root_rel ends the call before the daemon's folder, the build folder or the manifest
    // is touched.
    if (root_rel.empty()) return {};
    auto own = make_own_dir(project_root, build);
    if (!own) return std::move(own).error();
    const auto old_list = read_manifest(build);
    const std::set<std::string> old(old_list.begin(), old_list.end());
    std::set<std::string> now;
    const auto outputs = job_output_names(base);

    std::vector<Listed> files;
    walk(project_root, std::nullopt, files);
    for (const auto& f : files) {
        const std::size_t slash = f.rel.rfind('/');
        const std::string name = slash == std::string::npos ? f.rel : f.rel.substr(slash + 1);
        const bool nested = slash != std::string::npos;
        if (is_graphic(name) || name.ends_with(".bib") || name.ends_with(".bst") || publish::is_aux_family(name))
            continue;
        // Only names at the top of the project are held back here. With the root "main.tex", the
        // project's own "main.tex" is passed over so that it does not take the root's place, while
        // "sec/main.tex" is copied.
        if (!nested && (name == root_name || std::find(outputs.begin(), outputs.end(), name) != outputs.end()))
            continue;
        if (f.size > kImageMaxBytes) continue;
        // Names come from a directory listing of the project, but the destination is still
        // joined through the checked form so that no listed name can leave the build folder.
        auto checked = pathx::checked_relative(f.rel);
        if (!checked) continue;
        const fs::path src = project_root / f.rel;
        const fs::path dest = build / *checked;
        // As the skeleton, the image leaves out what lies deeper than a name reaches.
        if (!treewalk::reachable(dest.native())) continue;
        std::error_code ec;
        auto there = fs::symlink_status(dest, ec);
        bool copy = true;
        if (!ec && fs::exists(there) && !fs::is_symlink(there)) {
            // A real file that the manifest does not name was put there by something else, such as
            // a job, and wins over the project's file. It stays out of `now` as well, so later
            // syncs do not claim it.
            if (!old.count(f.rel)) continue;  // not the image's: left alone
            std::error_code sec;
            auto dsize = fs::is_regular_file(there) ? fs::file_size(dest, sec) : 0;
            bool same_size = !sec && dsize == f.size;
            auto dtime = fs::last_write_time(dest, sec);
            // Both size and time must agree to spare the copy, which works because copy_into_image
            // carries the source's time over. If either cannot be read, the file is copied again.
            if (same_size && !sec && f.mtime && *f.mtime == dtime) copy = false;
        } else if (!ec && fs::is_symlink(there)) {
            // A link at the name gives way to the copy whether or not the manifest lists it.
            links.remove(dest);
        }
        if (copy)
            if (auto r = copy_into_image(src, dest, f.mtime, *own); !r) return r;
        // Unchanged files are entered too; without this the loop below would delete them as no
        // longer wanted.
        now.insert(f.rel);
    }
    for (const auto& rel : old)
        if (!now.count(rel)) remove_regular_beneath(build, rel);
    // One relative path per line, the form read_manifest expects. `now` is a set, so the lines are
    // sorted and free of duplicates.
    std::string manifest;
    for (const auto& rel : now) manifest += rel + "\n";
    return pathx::write_whole(image_manifest(build), manifest);
}

}  // namespace sync_project_image

// ---- fingerprint ------------------------------------------------------------------------

namespace {

// One file for the fingerprint: `rel` is the name that is hashed and sorted by, `full` the path it
// is read through. `text` decides whether its content counts or only its size.
struct FpEntry {
    std::string rel;
    bool text = false;
    fs::path full;
};

// The ending is lowered before the comparison, so "A.TeX" counts as text. A name without an
// extension does not.
bool fingerprint_text_ext(const fs::path& p) {
    std::string ext = p.extension().string();
    if (ext.empty()) return false;
    ext.erase(0, 1);
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* t : {"tex", "sty", "cls", "bib", "bst", "def", "ldf", "cfg", "clo", "bbl", "ind"})
        if (ext == t) return true;
    return false;
}

// Every entry below `root` but hidden ones, to the depth a name reaches. Links to folders
// are followed, each real folder walked once: the mirror's own folders first, then those
// its links lead to, so a link that points back up the tree adds nothing.
void fingerprint_walk(const fs::path& root, std::vector<FpEntry>& out) {
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<std::pair<fs::path, std::string>> linked{{root, ""}};  // folder, relative name
    while (!linked.empty()) {
        // The pair is moved out before pop_back, since the callback below appends to `linked` and
        // could otherwise invalidate what `dir` and `rel` refer to.
        const auto [dir, rel] = std::move(linked.back());
        linked.pop_back();
        struct stat ds;
        // A folder is known by device and inode, not by path. A linked folder may have been walked
        // since it was queued, and it is then dropped here.
        if (::stat(dir.c_str(), &ds) != 0 || !seen.insert({ds.st_dev, ds.st_ino}).second) continue;
        treewalk::walk_below(dir, [&](const treewalk::Place& e) {
            if (e.name[0] == '.' || !treewalk::reachable(e.path)) return false;
            const std::string r = child_rel(rel, text::lossy_utf8(e.rel()));
            struct stat st = e.st;
            const bool link = S_ISLNK(st.st_mode);
            // A link is judged by its target. If the target cannot be reached, the link's own
            // status is restored and it is listed like a file, so at least its name counts in the
            // hash.
            if (link && ::fstatat(e.dir, e.name, &st, 0) != 0) st = e.st;
            if (!S_ISDIR(st.st_mode)) {
                out.push_back({r, fingerprint_text_ext(fs::path(e.name)), fs::path(e.path)});
                return false;
            }
            if (link) {
                // Linked folders wait until the current walk is over, so a real folder is listed
                // under its own path rather than the link's. Their files get the link's name in
                // front: "fig" leading to a folder with "a.png" gives "fig/a.png".
                linked.emplace_back(fs::path(e.path), r);
                return false;
            }
            return seen.insert({st.st_dev, st.st_ino}).second;
        });
    }
}

}  // namespace

std::uint64_t mirror_fingerprint(const fs::path& project_root) {
    std::vector<FpEntry> entries;
    fingerprint_walk(project_root, entries);
    // The order of a directory listing is not fixed, so the entries are sorted to give the same
    // tree the same hash.
    std::sort(entries.begin(), entries.end(), [](const FpEntry& a, const FpEntry& b) { return a.rel < b.rel; });
    SipHash13 h;
    for (const auto& e : entries) {
        h.update(e.rel);
        // UTF-8 text never contains the byte 0xff, so it marks where the name ends and keeps it
        // from running into the data that follows.
        h.update(std::string_view("\xff", 1));
        if (e.text) {
            if (auto bytes = sys::read_file(e.full)) {
                // The length goes in before the content, so the end of one file and the name of
                // the next cannot be shifted against each other and give the same input.
                h.update_u64le(bytes->size());
                h.update(*bytes);
            }
        } else {
            // Other files add only their size and are not read. stat follows links, so for a
            // linked asset it is the size of the target.
            struct stat st;
            if (::stat(e.full.c_str(), &st) == 0) h.update_u64le(static_cast<std::uint64_t>(st.st_size));
        }
    }
    return h.finish();
}

// ---- the last good family ----------------------------------------------------------------

void put_back_last_good_family(const fs::path& published, const fs::path& build) {
    // `changed` holds the files to copy again from the published folder, `stale` those that only
    // the build folder has. Without a real published folder there is nothing to copy, and the
    // whole family in the build folder is stale.
    std::vector<fs::path> changed, stale;
    // A link a document planted at the published folder leads to no family of the session's.
    std::error_code ec;
    if (published.empty() || fs::symlink_status(published, ec).type() != fs::file_type::directory) {
        stale = publish::family_files(build);
    } else {
        changed = publish::diff_family(published, build);
        stale = publish::dst_only_family(published, build);
    }
    if (changed.empty() && stale.empty()) return;
    // O_NOFOLLOW refuses a link in place of the build folder. The removals and copies below are
    // given this descriptor; if it could not be opened, the function only warns and returns.
    pathx::Dir dir{build, UniqueFd(::open(build.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
    // What differs goes first: a volume that a run filled has the room of those files back
    // for their copies.
    std::vector<fs::path> going = changed;
    going.insert(going.end(), stale.begin(), stale.end());
    Status put = dir.fd ? publish::remove_files(dir, going) : Status(Error::os(errno).context("opening the folder"));
    // Nothing reads the copies after a crash that the next job could not make again.
    if (put) put = publish::publish_files(published, dir, changed, pathx::Flush::no);
    if (put) {
        spdlog::info("the build folder's auxiliary files are the last good job's again (put back {}, removed {})",
                     text::list_text(rels_text(changed)), text::list_text(rels_text(stale)));
        return;
    }
    spdlog::warn(
        "could not put back the auxiliary files the last good job left in the build folder {} ({}): its "
        "auxiliary files are removed, and the next job builds them afresh",
        text::quoted(pathx::slash(build)), put.error().chain_text());
    if (!dir.fd) return;
    // A partly restored family would mix files of two jobs, so all of it goes. The files are
    // listed anew because the steps above may have removed some and copied others.
    if (auto removed = publish::remove_files(dir, publish::family_files(build)); !removed)
        spdlog::warn("could not remove the build folder's auxiliary files: {}", removed.error().chain_text());
}

// ---- warm seed --------------------------------------------------------------------------

std::optional<std::string> maybe_warm_seed(const CiteSeed& seed, const fs::path& project_root, const std::string& root,
                                           const fs::path& build) {
    // Returns the key of the stored entry that was restored. In every other case the result is
    // empty and the job goes on without a seed, so no failure here ends it.
    auto inputs = citecache::gather_key_inputs(seed.published_dir, project_root, root, seed.engine_id);
    // Without citations there is nothing to look up, and the store is not asked.
    if (inputs.citations.empty()) return std::nullopt;
    const std::string key = citecache::compute_key(inputs);
    auto entry = citecache::lookup(seed.store_dir, key);
    if (!entry) return std::nullopt;
    // The build folder is resolved only after the store had a match, so a miss does not touch it.
    // The restore then uses the resolved path, not `build` as it was passed in.
    auto made = pathx::real_dir_below(build.parent_path(), build);
    if (!made) {
        spdlog::warn("warm-seed skipped: cannot create {}: {}", text::quoted(build), made.error().message());
        return std::nullopt;
    }
    auto restored = citecache::restore(entry->family, *made);
    if (!restored) {
        spdlog::warn("warm-seed restore failed ({}); job runs cold", restored.error().message());
        return std::nullopt;
    }
    spdlog::info("warm-seeded build.tmp from the cite store (key {}, from job {}, changed {}, removed {})", key,
                 entry->auth_id, text::list_text(rels_text(restored->first)),
                 text::list_text(rels_text(restored->second)));
    return key;
}

}  // namespace vornd::auth
